// Choices the root makes after a refresh and before a start.
import type { AppInfo, AudioDevice, BridgeStatus, DriverInstallStatus } from "./types";
import { physicalInputs } from "./vbcable";

export function chooseNoiseMode(current: string, appInfo: AppInfo): string {
  return appInfo.noiseModes.some((m) => m.id === current) ? current : appInfo.defaultNoiseMode;
}

export function chooseInputId(current: string, devices: AudioDevice[]): string {
  const inputs = physicalInputs(devices);
  if (inputs.some((d) => d.id === current)) return current;
  return (inputs.find((d) => d.isDefault) ?? inputs[0])?.id ?? "";
}

export function modeAvailable(appInfo: AppInfo | null, noiseMode: string): boolean {
  return appInfo?.noiseModes.some((m) => m.id === noiseMode && m.available) ?? false;
}

export const kChooseMicrophone = "Choose a microphone before starting.";
export const kModeFilesMissing =
  "This mode's processing files are missing. Choose an available mode or reinstall the complete app.";

export interface StartConditions {
  loading: boolean;
  bridgeBusy: boolean;
  updateBusy: boolean;
  needsSetup: boolean;
  driverBusy: boolean;
  driverCheckPassed: boolean;
  driverInstall: DriverInstallStatus;
  inputId: string;
  appInfo: AppInfo | null;
  noiseMode: string;
}

// What a start request meets: "silent" (does nothing), a sentence for the error slot, or "go".
export function startRefusal(c: StartConditions): "silent" | "go" | string {
  if (
    c.loading ||
    c.bridgeBusy ||
    c.updateBusy ||
    c.needsSetup ||
    c.driverBusy ||
    !c.driverCheckPassed ||
    c.driverInstall.phase === "restartRequired"
  ) {
    return "silent";
  }
  if (c.inputId === "") return kChooseMicrophone;
  if (!modeAvailable(c.appInfo, c.noiseMode)) return kModeFilesMissing;
  return "go";
}

export function isBridgeActive(status: BridgeStatus): boolean {
  return status.enabled || status.running;
}

export function virtualMicrophoneLabel(status: BridgeStatus, backend: string): string {
  if (status.virtualMicrophoneName !== null) return status.virtualMicrophoneName;
  return backend === "vbCable" ? "CABLE Output" : "Orvalis Microphone";
}
