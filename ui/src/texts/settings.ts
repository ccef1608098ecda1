// The settings page's texts (English only).
import type { Platform } from "../state/types";

export const settingsTexts = {
  sections: "Settings sections",
  general: "General",
  audio: "Audio",
  about: "About",
  windowHeading: "Window and notification area",
  trayIcon: "Notification-area icon",
  active: "Active",
  showInTaskbar: "Show in taskbar",
  showInTaskbarNote: "The notification-area icon stays available",
  closing: "Closing the window",
  closingNote: "Nyra NC stays available in the background",
  hide: "Hide",
  shortcut: "Toggle shortcut",
  shortcutKeys: "Ctrl Alt N",
  ncHeading: "Noise cancellation",
  speechControl: "Smart noise cancellation",
  speechControlNote: "Preserve word beginnings through speech pauses",
  autoPause: "Pause when no app is connected",
  autoPauseNote: "Also stop microphone capture while waiting",
  pausesNote:
    "Your microphone stays active during speech pauses. Recent audio is kept briefly in memory so noise cancellation can process the beginning of a word when speech is detected. Nothing is recorded to disk.",
  autoPauseHelp:
    "The separate app-connection option pauses microphone capture 3 seconds after the last app disconnects. Leave it off to keep listening continuously.",
  trayHelp:
    "Right-click the Nyra NC icon in the notification area to open the window or quit the app.",
  setupGuide: "Setup guide",
  audioHeading: "Audio path",
  microphone: "Microphone",
  microphoneNote: "Physical input processed by Nyra NC",
  response: "Response",
  preserveSpeech: "Preserve speech",
  lowerDelay: "Lower delay",
  responseNote:
    "Preserve speech gives detection more time to keep quiet word beginnings. Lower delay responds faster, but late detection can cut into the start of a word. Wireless microphones use the safer response.",
  name: "Nyra NC",
  version: "Version ",
  platform: " · Windows",
  processing: "Processing",
  onThisPc: "On this PC",
  privacy: "Privacy",
  audioStays: "Audio stays on this PC",
  localNote: "Nyra NC processes microphone audio locally.",
  build: "Build ",
  updates: "Updates",
  check: "Check for updates",
  install: "Install ",
  stopFirst: "Stop microphone processing before installing. Installation is never automatic.",
  manual:
    "Updates for this preview are installed manually. Published releases will use signed updates.",
  available: " is available.",
  upToDate: "You're up to date.",
  downloading:
    "Downloading and verifying the update. Windows may ask for administrator permission.",
  backToSetup: "Back to setup guide",
  runWaiting: "Waiting for an app",
  runRunning: "Microphone processing running",
  runStopped: "Noise cancellation stopped",
  local: "Local processing",
};

// What differs on Linux: the platform's name, and an update that asks for no administrator
// permission (its installer runs as the user).
export const linuxSettingsTexts: typeof settingsTexts = {
  ...settingsTexts,
  platform: " · Linux",
  downloading: "Downloading and verifying the update.",
};

export function settingsTextsFor(platform: Platform): typeof settingsTexts {
  return platform === "linux" ? linuxSettingsTexts : settingsTexts;
}
