// Records exchanged with the core.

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

export interface AppInfo {
  version: string;
  driverDev: boolean;
  noiseModes: NoiseModeInfo[];
  defaultNoiseMode: string;
  updatesConfigured: boolean;
  buildFingerprint: string;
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

export const initialBridgeStatus: BridgeStatus = {
  enabled: false,
  waitingForApp: false,
  running: false,
  inputName: null,
  outputName: null,
  internalOutputName: null,
  virtualMicrophoneBackend: null,
  virtualMicrophoneName: null,
  mirrorEnabled: false,
  virtualMicrophoneAvailable: false,
  inputLevelDb: -120,
  outputLevelDb: -120,
  localSnrDb: null,
  speechActive: false,
  speechControlActive: false,
  vadProbability: 0,
  ncProcessedFrames: 0,
  ncSkippedFrames: 0,
  preRollFrames: 0,
  speechDetectionWarning: false,
  ncMissingFrames: 0,
  ncAdmissionSkippedFrames: 0,
  processedFrames: 0,
  underrunFrames: 0,
  startupSilenceFrames: 0,
  captureDiscontinuityFrames: 0,
  maxProcessingMs: 0,
  droppedFrames: 0,
  queuedFrames: 0,
  lastError: null,
};

export const initialDriverInstall: DriverInstallStatus = {
  busy: false,
  packaged: false,
  phase: "none",
};
