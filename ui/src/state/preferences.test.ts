import { beforeEach, describe, expect, it } from "vitest";
import { kKeys, readLanguage, readStart, writePreference } from "./preferences";

beforeEach(() => localStorage.clear());

describe("readStart", () => {
  it("gives the defaults when nothing is stored", () => {
    expect(readStart(localStorage)).toEqual({
      preferences: {
        noiseMode: "balanced",
        lowLatency: false,
        speechControl: true,
        autoPause: false,
        showInTaskbar: true,
      },
      driverCheckPassed: false,
      setupComplete: false,
    });
  });

  it.each([
    // Only the exact text "true" switches the off-by-default ones on.
    [kKeys.lowLatency, "true", "lowLatency", true],
    [kKeys.lowLatency, "TRUE", "lowLatency", false],
    [kKeys.lowLatency, "1", "lowLatency", false],
    [kKeys.autoPause, "true", "autoPause", true],
    [kKeys.autoPause, "yes", "autoPause", false],
    // Only the exact text "false" switches the on-by-default ones off.
    [kKeys.speechControl, "false", "speechControl", false],
    [kKeys.speechControl, "False", "speechControl", true],
    [kKeys.speechControl, "", "speechControl", true],
    [kKeys.showInTaskbar, "false", "showInTaskbar", false],
    [kKeys.showInTaskbar, "0", "showInTaskbar", true],
    // The stored mode is taken as it is; the first refresh checks it against the core's list.
    [kKeys.noiseMode, "strongest", "noiseMode", "strongest"],
    [kKeys.noiseMode, "nonsense", "noiseMode", "nonsense"],
  ] as const)("%s = %j reads %s as %j", (key, stored, name, expected) => {
    localStorage.setItem(key, stored);
    expect(readStart(localStorage).preferences[name]).toBe(expected);
  });

  it.each([
    ["true", true],
    ["True", false],
    ["yes", false],
  ])("driver check stored as %j → %s", (stored, passed) => {
    localStorage.setItem(kKeys.driverVerified, stored);
    expect(readStart(localStorage).driverCheckPassed).toBe(passed);
  });

  it("falls back to the defaults when storage refuses access", () => {
    const refusing = {
      getItem() {
        throw new Error("denied");
      },
    } as unknown as Storage;
    expect(readStart(refusing).preferences.speechControl).toBe(true);
  });
});

describe("writePreference", () => {
  it("stores booleans as true/false and the mode as its identifier", () => {
    writePreference(localStorage, "lowLatency", false);
    writePreference(localStorage, "showInTaskbar", true);
    writePreference(localStorage, "noiseMode", "basic");
    expect(localStorage.getItem(kKeys.lowLatency)).toBe("false");
    expect(localStorage.getItem(kKeys.showInTaskbar)).toBe("true");
    expect(localStorage.getItem(kKeys.noiseMode)).toBe("basic");
  });
});

describe("readLanguage", () => {
  it.each([
    [null, "ru-RU", "ru"],
    [null, "ru", "ru"],
    [null, "en-US", "en"],
    [null, "de-DE", "en"],
    ["de", "ru-RU", "ru"],
    ["de", "en-GB", "en"],
    ["en", "ru-RU", "en"],
    ["ru", "en-US", "ru"],
  ])("stored %j with browser %s → %s", (stored, browser, expected) => {
    if (stored !== null) localStorage.setItem(kKeys.setupLanguage, stored);
    expect(readLanguage(localStorage, browser)).toBe(expected);
  });
});
