// Preferences kept in the web view's local storage, all as text ("true"/"false" for booleans).

export const kKeys = {
  setupComplete: "nyra-nc.setup-complete-v1",
  driverVerified: "nyra-nc.driver-verified-v1",
  setupLanguage: "nyra-nc.setup-language",
  noiseMode: "nyra-nc.noise-mode",
  lowLatency: "nyra-nc.low-latency",
  speechControl: "nyra-nc.speech-control",
  autoPause: "nyra-nc.pause-without-app",
  showInTaskbar: "nyra-nc.show-in-taskbar",
} as const;

export interface Preferences {
  noiseMode: string;
  lowLatency: boolean;
  speechControl: boolean;
  autoPause: boolean;
  showInTaskbar: boolean;
}

export type PreferenceName = keyof Preferences;

export interface StoredStart {
  preferences: Preferences;
  driverCheckPassed: boolean;
  setupComplete: boolean;
}

// Storage that may be missing or refuse access (private modes): reads give null, writes nothing.
export function readKey(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(storage: Storage | null, key: string, value: string) {
  try {
    storage?.setItem(key, value);
  } catch {
    // Storage full or refused: the preference lives on in memory for this run.
  }
}

export function removeKey(storage: Storage | null, key: string) {
  try {
    storage?.removeItem(key);
  } catch {
    // As above.
  }
}

export function readStart(storage: Storage | null): StoredStart {
  const get = (key: string) => readKey(storage, key);
  return {
    preferences: {
      noiseMode: get(kKeys.noiseMode) ?? "balanced",
      lowLatency: get(kKeys.lowLatency) === "true",
      speechControl: get(kKeys.speechControl) !== "false",
      autoPause: get(kKeys.autoPause) === "true",
      showInTaskbar: get(kKeys.showInTaskbar) !== "false",
    },
    driverCheckPassed: get(kKeys.driverVerified) === "true",
    setupComplete: get(kKeys.setupComplete) === "true",
  };
}

export function storedText(value: string | boolean): string {
  return typeof value === "boolean" ? (value ? "true" : "false") : value;
}

export function writePreference<K extends PreferenceName>(
  storage: Storage | null,
  name: K,
  value: Preferences[K],
) {
  writeKey(storage, kKeys[name], storedText(value));
}

export type Language = "en" | "ru";

export function readLanguage(storage: Storage | null, browserLanguage: string): Language {
  const stored = readKey(storage, kKeys.setupLanguage);
  if (stored === "en" || stored === "ru") return stored;
  return browserLanguage.toLowerCase().startsWith("ru") ? "ru" : "en";
}

export function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
