// Pure rules of the main screen: meters, run time, headline and the main button.
import type { AppInfo, BridgeStatus, DriverSetupPhase } from "../state/types";
import { modeAvailable } from "../state/choices";
import { mainScreenTexts as t } from "../texts/mainScreen";

export const meterBarHeights = [7, 10, 8, 13, 9, 15, 12, 19, 14, 11, 17, 10, 21, 13, 16, 9, 14, 8];

export function meterFill(valueDb: number): number {
  if (!Number.isFinite(valueDb)) return valueDb > 0 ? 1 : 0;
  return Math.min(1, Math.max(0, (valueDb + 60) / 60));
}

export function meterReading(valueDb: number): { lit: number; percent: number } {
  const fill = meterFill(valueDb);
  // Math.round rounds halves up, as the meter wants.
  return { lit: Math.round(fill * meterBarHeights.length), percent: Math.round(fill * 100) };
}

// The level an idle bridge reports, which lights no bar.
export const kIdleLevelDb = -120;

// The levels the meters show: a bridge that is not running captures nothing, whatever level its
// last status still carries (the core keeps the last figures after a stop).
export function meterLevels(status: BridgeStatus): { input: number; output: number } {
  if (!status.running) return { input: kIdleLevelDb, output: kIdleLevelDb };
  return { input: status.inputLevelDb, output: status.outputLevelDb };
}

export function formatRunTime(frames: number): string {
  const seconds = Math.floor(Math.max(0, frames) / 48000);
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

export function headline(
  status: BridgeStatus,
  noiseMode: string,
  loading: boolean,
  needsSetup: boolean,
): string {
  if (status.waitingForApp) return t.waiting;
  if (status.running && noiseMode === "passthrough") return t.live;
  if (status.running && status.speechControlActive && !status.speechActive) {
    return t.listening;
  }
  if (status.running) return t.cancelling;
  if (loading) return t.finding;
  if (needsSetup) return t.setupNeeded;
  return t.ready;
}

export interface MainButtonInputs {
  bridgeActive: boolean;
  bridgeBusy: boolean;
  driverBusy: boolean;
  phase: DriverSetupPhase;
  loading: boolean;
  inputId: string;
  needsSetup: boolean;
  driverCheckPassed: boolean;
  appInfo: AppInfo | null;
  noiseMode: string;
}

export function mainButton(s: MainButtonInputs): { text: string; disabled: boolean } {
  const text = s.bridgeBusy ? t.wait : s.bridgeActive ? t.stop : t.start;
  let disabled = s.bridgeBusy || s.driverBusy;
  if (!s.bridgeActive) {
    disabled ||=
      s.phase === "restartRequired" ||
      s.loading ||
      s.inputId === "" ||
      s.needsSetup ||
      !s.driverCheckPassed ||
      !modeAvailable(s.appInfo, s.noiseMode);
  }
  return { text, disabled };
}

export function runStatusText(status: BridgeStatus, needsSetup: boolean): string {
  if (status.waitingForApp) return t.runWaiting;
  if (status.running) return `${t.running}${formatRunTime(status.processedFrames)}`;
  if (needsSetup) return t.runSetup;
  return t.ready;
}

export function inputCount(count: number): string {
  return `${count}${t.input}${count === 1 ? "" : "s"}`;
}
