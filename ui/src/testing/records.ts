// Small records for tests: devices, modes and application information like the core's.
import {
  initialBridgeStatus,
  type AppInfo,
  type AudioDevice,
  type BridgeStatus,
  type NoiseModeInfo,
} from "../state/types";

export function mic(id: string, name: string, isDefault = false): AudioDevice {
  return { id, name, direction: "capture", isDefault, isVirtual: false };
}

export const cableInput: AudioDevice = {
  id: "cable-in",
  name: "CABLE Input (VB-Audio Virtual Cable)",
  direction: "render",
  isDefault: false,
  isVirtual: true,
};

export const cableOutput: AudioDevice = {
  id: "cable-out",
  name: "CABLE Output (VB-Audio Virtual Cable)",
  direction: "capture",
  isDefault: false,
  isVirtual: true,
};

const kModes: [string, string][] = [
  ["balanced", "Balanced"],
  ["proven", "Balanced · proven"],
  ["strongest", "Strongest"],
  ["basic", "Basic"],
  ["passthrough", "No processing"],
];

export function modes(unavailable: string[] = []): NoiseModeInfo[] {
  return kModes.map(([id, label]) => ({
    id,
    label,
    description: "",
    available: !unavailable.includes(id),
  }));
}

export function appInfo(overrides: Partial<AppInfo> = {}): AppInfo {
  return {
    version: "0.1.11",
    driverDev: false,
    noiseModes: modes(),
    defaultNoiseMode: "balanced",
    updatesConfigured: true,
    buildFingerprint: "test-build",
    trayIcon: true,
    ...overrides,
  };
}

export function status(overrides: Partial<BridgeStatus> = {}): BridgeStatus {
  return { ...initialBridgeStatus, ...overrides };
}
