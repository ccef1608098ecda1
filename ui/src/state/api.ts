// One wrapper per core command; each returns the command's promise unchanged.
import { invoke } from "../shell";
import type {
  AppInfo,
  AudioDevice,
  BridgeStatus,
  DriverInstallStatus,
  InstallOutcome,
  UpdateInfo,
} from "./types";

export const api = {
  getAppInfo: () => invoke<AppInfo>("get_app_info"),
  openVbCablePage: () => invoke<null>("open_vb_cable_page"),
  openVbCableLicense: () => invoke<null>("open_vb_cable_license"),
  getDriverInstallStatus: () => invoke<DriverInstallStatus>("get_driver_install_status"),
  installVbCable: (consent: boolean) => invoke<InstallOutcome>("install_vb_cable", { consent }),
  verifyVbCable: () => invoke<boolean>("verify_vb_cable"),
  openSoundSettings: () => invoke<null>("open_sound_settings"),
  openMicrophoneSettings: () => invoke<null>("open_microphone_settings"),
  checkUpdate: () => invoke<UpdateInfo | null>("check_nc_update"),
  installUpdate: () => invoke<null>("install_nc_update"),
  listAudioDevices: () => invoke<AudioDevice[]>("list_audio_devices"),
  startBridge: (
    inputDeviceId: string,
    virtualMicrophoneBackend: string,
    noiseMode: string,
    autoPause: boolean,
    speechControl: boolean,
    lowLatency: boolean,
  ) =>
    invoke<BridgeStatus>("start_bridge", {
      inputDeviceId,
      virtualMicrophoneBackend,
      noiseMode,
      autoPause,
      speechControl,
      lowLatency,
    }),
  stopBridge: () => invoke<BridgeStatus>("stop_bridge"),
  getBridgeStatus: () => invoke<BridgeStatus>("get_bridge_status"),
  hideToTray: () => invoke<null>("hide_to_tray"),
  setTaskbarVisible: (visible: boolean) => invoke<null>("set_taskbar_visible", { visible }),
  quitApp: () => invoke<null>("quit_app"),
};

// A failure as one sentence: an Error's message, anything else as text.
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  return String(value);
}
