// Pure rules of the setup guide: the voice proofs and when a step may go on.
import type { AudioDevice, BridgeStatus, DriverInstallStatus } from "../state/types";

export interface Proofs {
  inputSeen: boolean;
  processedSeen: boolean;
}

export const initialProofs: Proofs = { inputSeen: false, processedSeen: false };

const kSilenceDb = -60;

export function updateProofs(proofs: Proofs, status: BridgeStatus, processingEnabled: boolean) {
  if (!status.running || status.lastError !== null) return proofs;
  const inputSeen = proofs.inputSeen || status.inputLevelDb > kSilenceDb;
  const processedSeen =
    proofs.processedSeen ||
    (processingEnabled &&
      status.outputLevelDb > kSilenceDb &&
      (!status.speechControlActive || status.speechActive));
  return inputSeen === proofs.inputSeen && processedSeen === proofs.processedSeen
    ? proofs
    : { inputSeen, processedSeen };
}

export type Step = 1 | 2 | 3 | 4;

export interface StepInputs {
  step: Step;
  loading: boolean;
  error: string | null;
  lastError: string | null;
  pairPresent: boolean;
  driverVerified: boolean;
  driverInstall: DriverInstallStatus;
  proofs: Proofs;
  inputId: string;
  devices: AudioDevice[];
  confirmed: boolean;
}

export function mayContinue(s: StepInputs): boolean {
  const bothProofs = s.proofs.inputSeen && s.proofs.processedSeen;
  switch (s.step) {
    case 1:
      return true;
    case 2:
      return (
        s.driverInstall.phase !== "restartRequired" &&
        !s.loading &&
        s.error === null &&
        s.pairPresent
      );
    case 3:
      return (
        s.driverVerified && bothProofs && s.pairPresent && s.lastError === null && s.error === null
      );
    case 4:
      return false;
  }
}

export function mayFinish(s: StepInputs): boolean {
  const physical = s.devices.some(
    (d) => d.id === s.inputId && d.direction === "capture" && !d.isVirtual,
  );
  return (
    s.driverVerified &&
    s.pairPresent &&
    physical &&
    s.proofs.inputSeen &&
    s.proofs.processedSeen &&
    s.confirmed &&
    s.lastError === null &&
    s.error === null
  );
}

// Steps above 2 need the pair and a verified driver; a pending driver phase skips the welcome.
export function correctedStep(
  step: Step,
  loading: boolean,
  pairPresent: boolean,
  driverVerified: boolean,
  phase: DriverInstallStatus["phase"],
): Step {
  if (!loading && (!pairPresent || !driverVerified) && step > 2) return 2;
  if (phase !== "none" && step === 1) return 2;
  return step;
}
