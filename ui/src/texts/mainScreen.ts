// The main screen's texts (English only).
import type { Platform } from "../state/types";

export const mainScreenTexts = {
  waiting: "Waiting for an app",
  live: "Microphone is live",
  listening: "Listening for speech",
  cancelling: "Cancelling noise",
  finding: "Finding devices…",
  setupNeeded: "Microphone setup needed",
  ready: "Ready",
  yourMic: "Your mic ",
  toVirtual: "→ virtual microphone",
  raw: "Raw",
  cleaned: "Cleaned",
  audio: "Audio",
  microphone: "Microphone",
  chooseMicrophone: "Choose a microphone",
  isDefault: " · default",
  virtualMicrophone: "Virtual microphone",
  virtualNote: "Select this device in OBS, Meet or Discord",
  noiseSuppression: "Noise suppression",
  unavailable: " · unavailable",
  refresh: "Refresh devices",
  input: " input",
  resumePrefix: "Nyra NC will resume when an app uses ",
  resumeSuffix: ". Your microphone is not being captured while waiting.",
  selectPrefix: "In Zoom, Meet or OBS, select ",
  selectSuffix: " as your microphone.",
  speechWarning: "Speech detection is unavailable. Noise cancellation is running continuously.",
  wait: "Please wait…",
  stop: "Stop",
  start: "Start",
  shortcut: "Ctrl Alt N",
  runWaiting: "Waiting",
  running: "Running · ",
  runSetup: "Setup needed",
  meterRaw: "Microphone level",
  meterCleaned: "Cleaned microphone level",
  cableLabel: "VB-CABLE setup",
  cableTitle: "VB-CABLE is required",
  cableIntro:
    "Nyra NC sends cleaned microphone audio through ordinary VB-CABLE by VB-Audio (donationware). The original installer is included; open the setup guide to install it with your explicit consent.",
  cableWithout:
    "Without both CABLE Input and CABLE Output, Start is disabled: Nyra NC cannot deliver cleaned sound to your apps. Your microphone is not opened.",
  cableStep1:
    "Use the setup guide to install the bundled driver, restart Windows and verify both devices. If already installed, enable the devices instead of reinstalling.",
  cableStep2Prefix: "Then select your physical microphone and click ",
  cableStep2Suffix: ".",
  cableStep3Prefix: "In Zoom, Meet or OBS, choose ",
  cableStep3Device: "CABLE Output (VB-Audio Virtual Cable)",
  cableStep3Suffix: " as the microphone.",
  openGuide: "Open setup guide",
};

// The notice shown while the virtual microphone is missing, as it reads on each platform: on
// Linux the program creates the cable itself in the sound server.
export type CableNoticeTexts = Pick<
  typeof mainScreenTexts,
  | "cableLabel"
  | "cableTitle"
  | "cableIntro"
  | "cableWithout"
  | "cableStep1"
  | "cableStep2Prefix"
  | "cableStep2Suffix"
  | "cableStep3Prefix"
  | "cableStep3Device"
  | "cableStep3Suffix"
  | "openGuide"
>;

export const linuxCableNoticeTexts: CableNoticeTexts = {
  ...mainScreenTexts,
  cableLabel: "Virtual microphone setup",
  cableTitle: "The virtual microphone is required",
  cableIntro:
    "Nyra NC sends cleaned microphone audio through a virtual microphone that it creates in your sound server. Open the setup guide to create it with your explicit consent.",
  cableStep1:
    "Use the setup guide to create the virtual microphone and verify both devices. If it already exists, enable both devices in the sound settings.",
  cableStep3Device: "CABLE Output (Nyra NC Virtual Cable)",
};

export function cableNoticeTexts(platform: Platform): CableNoticeTexts {
  return platform === "linux" ? linuxCableNoticeTexts : mainScreenTexts;
}
