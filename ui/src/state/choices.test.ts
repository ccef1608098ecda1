// @vitest-environment node
import { describe, expect, it } from "vitest";
import { appInfo, cableOutput, mic, modes } from "../testing/records";
import {
  chooseInputId,
  chooseNoiseMode,
  kChooseMicrophone,
  kModeFilesMissing,
  startRefusal,
  type StartConditions,
} from "./choices";

describe("chooseNoiseMode", () => {
  it.each([
    ["strongest", [], "strongest"],
    // Listed but unavailable stays: Start then refuses with its sentence.
    ["strongest", ["strongest"], "strongest"],
    // Not listed at all becomes the core's default.
    ["turbo", [], "balanced"],
    ["", [], "balanced"],
  ])("%j with unavailable %j → %s", (current, unavailable, expected) => {
    expect(chooseNoiseMode(current, appInfo({ noiseModes: modes(unavailable) }))).toBe(expected);
  });
});

describe("chooseInputId", () => {
  const a = mic("a", "A");
  const b = mic("b", "B", true);
  const c = mic("c", "C");
  it.each([
    ["keeps a listed choice", "c", [a, b, c], "c"],
    ["takes the default when the choice vanished", "gone", [a, b, c], "b"],
    ["takes the first without a default", "gone", [a, c], "a"],
    ["takes the default when nothing was chosen", "", [a, b], "b"],
    ["never a virtual capture device", "cable-out", [cableOutput, a], "a"],
    ["none without microphones", "a", [cableOutput], ""],
    ["none with an empty list", "a", [], ""],
  ])("%s", (_, current, devices, expected) => {
    expect(chooseInputId(current, devices)).toBe(expected);
  });
});

describe("startRefusal", () => {
  const ready: StartConditions = {
    loading: false,
    bridgeBusy: false,
    updateBusy: false,
    needsSetup: false,
    driverBusy: false,
    driverCheckPassed: true,
    driverInstall: { busy: false, packaged: true, phase: "none" },
    inputId: "mic",
    appInfo: appInfo(),
    noiseMode: "balanced",
  };

  it.each<[string, Partial<StartConditions>, string]>([
    ["ready", {}, "go"],
    ["loading", { loading: true }, "silent"],
    ["bridge busy", { bridgeBusy: true }, "silent"],
    ["update installing", { updateBusy: true }, "silent"],
    ["needs setup", { needsSetup: true }, "silent"],
    ["driver busy", { driverBusy: true }, "silent"],
    ["driver not checked", { driverCheckPassed: false }, "silent"],
    [
      "restart pending",
      { driverInstall: { busy: false, packaged: true, phase: "restartRequired" } },
      "silent",
    ],
    // After a restart the check is still due, but the start itself is not held back here.
    ["needs check", { driverInstall: { busy: false, packaged: true, phase: "needsCheck" } }, "go"],
    ["no microphone", { inputId: "" }, kChooseMicrophone],
    // The microphone sentence wins over the mode's.
    ["no microphone and no mode", { inputId: "", appInfo: null }, kChooseMicrophone],
    ["no application information", { appInfo: null }, kModeFilesMissing],
    ["mode not listed", { noiseMode: "turbo" }, kModeFilesMissing],
    [
      "mode unavailable",
      { appInfo: appInfo({ noiseModes: modes(["balanced"]) }) },
      kModeFilesMissing,
    ],
  ])("%s", (_, change, expected) => {
    expect(startRefusal({ ...ready, ...change })).toBe(expected);
  });
});
