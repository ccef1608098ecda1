// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cableInput, cableOutput, mic, status } from "../testing/records";
import {
  correctedStep,
  initialProofs,
  mayContinue,
  mayFinish,
  updateProofs,
  type StepInputs,
} from "./guideRules";

describe("updateProofs", () => {
  const live = { running: true, enabled: true };
  it.each([
    ["input at exactly -60 dB", status({ ...live, inputLevelDb: -60 }), true, initialProofs],
    [
      "input at -59.9 dB",
      status({ ...live, inputLevelDb: -59.9 }),
      true,
      { inputSeen: true, processedSeen: false },
    ],
    [
      "output at -59.9 dB without speech control",
      status({ ...live, outputLevelDb: -59.9 }),
      true,
      { inputSeen: false, processedSeen: true },
    ],
    [
      "output loud but no speech detected",
      status({ ...live, outputLevelDb: -20, speechControlActive: true }),
      true,
      initialProofs,
    ],
    [
      "output loud with speech",
      status({ ...live, outputLevelDb: -20, speechControlActive: true, speechActive: true }),
      true,
      { inputSeen: false, processedSeen: true },
    ],
    [
      "passthrough never proves processing",
      status({ ...live, inputLevelDb: -10, outputLevelDb: -10 }),
      false,
      { inputSeen: true, processedSeen: false },
    ],
    ["not running", status({ inputLevelDb: -10, outputLevelDb: -10 }), true, initialProofs],
    [
      "a bridge error",
      status({ ...live, inputLevelDb: -10, outputLevelDb: -10, lastError: "Сбой" }),
      true,
      initialProofs,
    ],
  ])("%s", (_, s, processing, expected) => {
    expect(updateProofs(initialProofs, s, processing)).toEqual(expected);
  });

  it("keeps a proof once set", () => {
    const seen = { inputSeen: true, processedSeen: true };
    expect(updateProofs(seen, status({ running: true }), true)).toBe(seen);
  });
});

describe("step conditions", () => {
  const mics = [mic("m", "Mic"), cableInput, cableOutput];
  const base: StepInputs = {
    step: 2,
    loading: false,
    error: null,
    lastError: null,
    pairPresent: true,
    driverVerified: true,
    driverInstall: { busy: false, packaged: true, phase: "none" },
    proofs: { inputSeen: true, processedSeen: true },
    inputId: "m",
    devices: mics,
    confirmed: true,
  };

  it.each<[string, Partial<StepInputs>, boolean]>([
    ["step 1 always", { step: 1, pairPresent: false, error: "x", loading: true }, true],
    ["step 2 ready", {}, true],
    [
      "step 2 restart pending",
      { driverInstall: { busy: false, packaged: true, phase: "restartRequired" } },
      false,
    ],
    ["step 2 loading", { loading: true }, false],
    ["step 2 with an error", { error: "x" }, false],
    ["step 2 without the pair", { pairPresent: false }, false],
    // The driver check is what the verify button does; it is not needed before.
    ["step 2 unverified", { driverVerified: false }, true],
    ["step 3 ready", { step: 3 }, true],
    ["step 3 unverified", { step: 3, driverVerified: false }, false],
    ["step 3 one proof", { step: 3, proofs: { inputSeen: true, processedSeen: false } }, false],
    ["step 3 bridge error", { step: 3, lastError: "x" }, false],
    ["step 3 error slot", { step: 3, error: "x" }, false],
  ])("may continue: %s", (_, change, expected) => {
    expect(mayContinue({ ...base, ...change })).toBe(expected);
  });

  it.each<[string, Partial<StepInputs>, boolean]>([
    ["all set", {}, true],
    ["not confirmed", { confirmed: false }, false],
    ["a virtual microphone chosen", { inputId: "cable-out" }, false],
    ["a vanished microphone", { inputId: "gone" }, false],
    ["no pair", { pairPresent: false }, false],
    ["one proof", { proofs: { inputSeen: false, processedSeen: true } }, false],
    ["bridge error", { lastError: "x" }, false],
    ["error slot", { error: "x" }, false],
    ["unverified", { driverVerified: false }, false],
  ])("may finish: %s", (_, change, expected) => {
    expect(mayFinish({ ...base, step: 4, ...change })).toBe(expected);
  });

  it.each([
    [4, false, false, true, "none", 2],
    [3, false, true, false, "none", 2],
    // While a refresh runs the step stays; it falls back once the refresh has finished.
    [4, true, false, false, "none", 4],
    [2, false, false, false, "none", 2],
    [4, false, true, true, "none", 4],
    [1, false, true, true, "restartRequired", 2],
    [1, true, true, true, "needsCheck", 2],
    [1, false, true, true, "none", 1],
  ] as const)(
    "step %s, loading %s, pair %s, verified %s, phase %s → %s",
    (step, loading, pair, verified, phase, expected) => {
      expect(correctedStep(step, loading, pair, verified, phase)).toBe(expected);
    },
  );
});
