import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { appInfo, modes, status } from "../testing/records";
import { LevelMeter } from "./controls";
import {
  formatRunTime,
  headline,
  mainButton,
  runStatusText,
  type MainButtonInputs,
} from "./mainRules";

describe("LevelMeter", () => {
  it.each([
    [-120, 0, 0],
    [-60, 0, 0],
    [-59, 0, 2],
    // Bars round to the nearest: -56 dB is 1.2 bars' worth and lights one, -58.4 dB 0.48 and none.
    [-56, 1, 7],
    [-58.4, 0, 3],
    [-30, 9, 50],
    [-1, 18, 98],
    [0, 18, 100],
    [6, 18, 100],
    [Number.NaN, 0, 0],
  ])("%s dB lights %s bars, value %s", (db, lit, value) => {
    const { getByRole } = render(<LevelMeter value={db} soft={false} />);
    const meter = getByRole("meter", { name: "Microphone level" });
    expect(meter.getAttribute("aria-valuenow")).toBe(String(value));
    const bars = [...meter.children];
    expect(bars).toHaveLength(18);
    // Bars light from the left.
    expect(bars.map((b) => b.classList.contains("active"))).toEqual(bars.map((_, i) => i < lit));
  });

  it("names the cleaned meter and draws it soft", () => {
    const { getByRole } = render(<LevelMeter value={-30} soft />);
    expect(getByRole("meter", { name: "Cleaned microphone level" }).className).toBe(
      "bar-meter soft",
    );
  });
});

describe("formatRunTime", () => {
  it.each([
    [0, "0s"],
    [47_999, "0s"],
    [48_000, "1s"],
    [59 * 48_000 + 47_999, "59s"],
    [60 * 48_000, "1m 0s"],
    [(61 * 60 + 5) * 48_000, "61m 5s"],
    [3600 * 48_000, "60m 0s"],
  ])("%s frames → %s", (frames, text) => {
    expect(formatRunTime(frames)).toBe(text);
  });

  it("puts the run time after Running", () => {
    expect(runStatusText(status({ running: true, processedFrames: 60 * 48_000 }), false)).toBe(
      "Running · 1m 0s",
    );
  });
});

describe("headline", () => {
  const running = { running: true, enabled: true };
  it.each([
    // Waiting wins over everything, even while running.
    [
      "waiting",
      status({ ...running, waitingForApp: true }),
      "passthrough",
      true,
      true,
      "Waiting for an app",
    ],
    ["passthrough", status(running), "passthrough", false, false, "Microphone is live"],
    [
      "no speech",
      status({ ...running, speechControlActive: true, speechActive: false }),
      "balanced",
      false,
      false,
      "Listening for speech",
    ],
    [
      "speech",
      status({ ...running, speechControlActive: true, speechActive: true }),
      "balanced",
      false,
      false,
      "Cancelling noise",
    ],
    ["running wins over loading", status(running), "balanced", true, true, "Cancelling noise"],
    ["loading", status(), "balanced", true, true, "Finding devices…"],
    ["needs setup", status(), "balanced", false, true, "Microphone setup needed"],
    ["ready", status(), "balanced", false, false, "Ready"],
  ] as const)("%s", (_, s, mode, loading, needsSetup, text) => {
    expect(headline(s, mode, loading, needsSetup)).toBe(text);
  });
});

describe("run status", () => {
  it.each([
    [status({ waitingForApp: true, running: true }), false, "Waiting"],
    [status({ running: true, processedFrames: 48_000 * 5 }), true, "Running · 5s"],
    [status(), true, "Setup needed"],
    [status(), false, "Ready"],
  ])("%#", (s, needsSetup, text) => {
    expect(runStatusText(s, needsSetup)).toBe(text);
  });
});

describe("mainButton", () => {
  const idle: MainButtonInputs = {
    bridgeActive: false,
    bridgeBusy: false,
    driverBusy: false,
    phase: "none",
    loading: false,
    inputId: "mic",
    needsSetup: false,
    driverCheckPassed: true,
    appInfo: appInfo(),
    noiseMode: "balanced",
  };

  it.each<[string, Partial<MainButtonInputs>, string, boolean]>([
    ["ready", {}, "Start", false],
    ["busy", { bridgeBusy: true }, "Please wait…", true],
    ["driver installing", { driverBusy: true }, "Start", true],
    ["restart pending", { phase: "restartRequired" }, "Start", true],
    ["loading", { loading: true }, "Start", true],
    ["no microphone", { inputId: "" }, "Start", true],
    ["needs setup", { needsSetup: true }, "Start", true],
    ["driver not checked", { driverCheckPassed: false }, "Start", true],
    ["no application information", { appInfo: null }, "Start", true],
    ["mode unavailable", { appInfo: appInfo({ noiseModes: modes(["balanced"]) }) }, "Start", true],
    // Stop stays usable whatever blocks a start...
    [
      "running",
      {
        bridgeActive: true,
        inputId: "",
        needsSetup: true,
        loading: true,
        phase: "restartRequired",
      },
      "Stop",
      false,
    ],
    // ...unless a start or stop is in flight or a driver installation runs.
    ["running, busy", { bridgeActive: true, bridgeBusy: true }, "Please wait…", true],
    ["running, driver installing", { bridgeActive: true, driverBusy: true }, "Stop", true],
  ])("%s", (_, change, text, disabled) => {
    expect(mainButton({ ...idle, ...change })).toEqual({ text, disabled });
  });
});
