// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { AudioDevice } from "./types";
import {
  chooseVirtualMicrophoneBackend,
  findVbCablePair,
  hasVbCablePair,
  isVbCableEndpoint,
} from "./vbcable";

const device = (name: string, direction: "capture" | "render", id = name): AudioDevice => ({
  id,
  name,
  direction,
  isDefault: false,
  isVirtual: true,
});

describe("isVbCableEndpoint", () => {
  it.each([
    // The names the driver gives its two ends, in any case.
    ["CABLE Input (VB-Audio Virtual Cable)", "render", true],
    ["CABLE Output (VB-Audio Virtual Cable)", "capture", true],
    ["cable input (virtual cable)", "render", true],
    ["CABLE INPUT VB-AUDIO", "render", true],
    // The right end but the wrong direction.
    ["CABLE Input (VB-Audio Virtual Cable)", "capture", false],
    ["CABLE Output (VB-Audio Virtual Cable)", "render", false],
    // Neither vendor nor "virtual cable" in the name.
    ["CABLE Input (Other Vendor)", "render", false],
    // The other end's words do not count.
    ["CABLE Output (VB-Audio Virtual Cable)", "render", false],
    ["Speakers (Realtek)", "render", false],
  ] as const)("%s as %s → %s", (name, direction, expected) => {
    expect(isVbCableEndpoint(device(name, direction), direction)).toBe(expected);
  });
});

describe("findVbCablePair", () => {
  const input = device("CABLE Input (VB-Audio Virtual Cable)", "render", "in");
  const output = device("CABLE Output (VB-Audio Virtual Cable)", "capture", "out");
  const mic = device("Microphone (USB)", "capture", "mic");

  it("takes the first of each end in list order", () => {
    const second = device("CABLE Input (VB-Audio Virtual Cable)", "render", "in2");
    expect(findVbCablePair([mic, output, input, second])).toEqual({ input, output });
  });

  it.each([
    ["both ends", [input, output], true],
    ["render end only", [input, mic], false],
    ["capture end only", [output], false],
    ["nothing", [], false],
  ] as const)("%s → pair %s", (_, list, present) => {
    expect(hasVbCablePair([...list])).toBe(present);
  });

  it.each([
    [false, [], "vbCable"],
    [true, [], "orvalisDriver"],
    [true, [input, output], "vbCable"],
    [false, [input, output], "vbCable"],
  ] as const)("driverDev %s with %j devices → %s", (driverDev, list, backend) => {
    expect(chooseVirtualMicrophoneBackend([...list], driverDev)).toBe(backend);
  });
});
