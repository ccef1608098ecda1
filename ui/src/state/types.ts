// Records exchanged with the core.
import initialBridgeStatusJson from "./initialBridgeStatus.json";

export type NoiseMode = "balanced" | "proven" | "strongest" | "basic" | "passthrough";
export type DriverSetupPhase = "none" | "restartRequired" | "needsCheck";
export type InstallOutcome =
  "alreadyReady" | "alreadyInstalled" | "cancelled" | "notInstalled" | "closed" | "failed";

export interface AudioDevice {
  id: string;
  name: string;
  direction: "capture" | "render";
  isDefault: boolean;
  isVirtual: boolean;
}

export interface NoiseModeInfo {
  id: string;
  label: string;
  description: string;
  available: boolean;
}

// Whose virtual microphone the core sets up: VB-Audio's driver through its installer ("windows"),
// or a pair of devices the program creates in the sound server ("linux").
export type Platform = "windows" | "linux";

export interface AppInfo {
  version: string;
  driverDev: boolean;
  noiseModes: NoiseModeInfo[];
  defaultNoiseMode: string;
  updatesConfigured: boolean;
  buildFingerprint: string;
  // Absent from cores that predate it, which are Windows ones.
  platform?: Platform;
}

// The platform whose wording the page uses; Windows until a core says otherwise.
export function platformOf(info: AppInfo | null): Platform {
  return info?.platform === "linux" ? "linux" : "windows";
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
}

export interface DriverInstallStatus {
  busy: boolean;
  packaged: boolean;
  phase: DriverSetupPhase;
}

export interface BridgeStatus {
  enabled: boolean;
  waitingForApp: boolean;
  running: boolean;
  inputName: string | null;
  outputName: string | null;
  internalOutputName: string | null;
  virtualMicrophoneBackend: string | null;
  virtualMicrophoneName: string | null;
  mirrorEnabled: boolean;
  virtualMicrophoneAvailable: boolean;
  inputLevelDb: number;
  outputLevelDb: number;
  localSnrDb: number | null;
  speechActive: boolean;
  speechControlActive: boolean;
  vadProbability: number;
  ncProcessedFrames: number;
  ncSkippedFrames: number;
  preRollFrames: number;
  speechDetectionWarning: boolean;
  ncMissingFrames: number;
  ncAdmissionSkippedFrames: number;
  processedFrames: number;
  underrunFrames: number;
  startupSilenceFrames: number;
  captureDiscontinuityFrames: number;
  maxProcessingMs: number;
  droppedFrames: number;
  queuedFrames: number;
  lastError: string | null;
}

// The status shown until the first poll answers: every key of the record, in the core's order.
export const initialBridgeStatus: BridgeStatus = initialBridgeStatusJson;

export const initialDriverInstall: DriverInstallStatus = {
  busy: false,
  packaged: false,
  phase: "none",
};
