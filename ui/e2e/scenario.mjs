// Records of the fake core, as the real core would send them.
import { readFileSync } from "node:fs";

const kInitialStatus = JSON.parse(
  readFileSync(new URL("../src/state/initialBridgeStatus.json", import.meta.url), "utf8"),
);
const kModes = [
  ["balanced", "Balanced"],
  ["proven", "Balanced · proven"],
  ["strongest", "Strongest"],
  ["basic", "Basic"],
  ["passthrough", "No processing"],
];

export const cableInput = {
  id: "cable-in",
  name: "CABLE Input (VB-Audio Virtual Cable)",
  direction: "render",
  isDefault: false,
  isVirtual: true,
};
export const cableOutput = {
  id: "cable-out",
  name: "CABLE Output (VB-Audio Virtual Cable)",
  direction: "capture",
  isDefault: false,
  isVirtual: true,
};
export const microphones = [
  {
    id: "usb",
    name: "Microphone (USB Audio Device with a very long name)",
    direction: "capture",
    isDefault: true,
    isVirtual: false,
  },
  {
    id: "headset",
    name: "Headset Microphone (Bluetooth)",
    direction: "capture",
    isDefault: false,
    isVirtual: false,
  },
];
const speakers = {
  id: "spk",
  name: "Speakers (High Definition Audio)",
  direction: "render",
  isDefault: true,
  isVirtual: false,
};

export function bridgeStatus(change = {}) {
  return { ...kInitialStatus, ...change };
}

export function scenario(change = {}) {
  return {
    appInfo: {
      version: "0.1.11",
      driverDev: false,
      noiseModes: kModes.map(([id, label]) => ({
        id,
        label,
        description: "",
        available: id !== "strongest",
      })),
      defaultNoiseMode: "balanced",
      updatesConfigured: true,
      buildFingerprint: "preview-3b58ba1",
    },
    devices: [...microphones, cableOutput, speakers, cableInput],
    driver: { busy: false, packaged: true, phase: "none" },
    bridge: bridgeStatus(),
    runningBridge: {
      inputLevelDb: -24,
      outputLevelDb: -31,
      speechActive: true,
      speechControlActive: true,
      processedFrames: 48000 * 95,
      virtualMicrophoneName: "CABLE Output (VB-Audio Virtual Cable)",
    },
    ...change,
  };
}

export const kVerified = {
  "nyra-nc.setup-complete-v1": "true",
  "nyra-nc.driver-verified-v1": "true",
};

// A Linux core: the program creates the cable in the sound server when asked, at once.
export const linuxCable = [
  { ...cableInput, name: "CABLE Input (Nyra NC Virtual Cable)" },
  { ...cableOutput, name: "CABLE Output (Nyra NC Virtual Cable)" },
];
const linuxMicrophone = {
  id: "alsa_input.pci-0000_00_1f.3.analog-stereo",
  name: "Built-in Audio Analog Stereo",
  direction: "capture",
  isDefault: true,
  isVirtual: false,
};
const linuxSpeakers = {
  ...speakers,
  id: "alsa_output.pci-0000_00_1f.3.analog-stereo",
  name: "Built-in Audio Analog Stereo",
};

export function linuxScenario(change = {}) {
  const base = scenario();
  const devices = [linuxMicrophone, linuxSpeakers];
  return scenario({
    appInfo: { ...base.appInfo, platform: "linux" },
    devices,
    afterInstall: { devices: [...devices, ...linuxCable] },
    installOutcome: "alreadyReady",
    runningBridge: {
      ...base.runningBridge,
      virtualMicrophoneName: "CABLE Output (Nyra NC Virtual Cable)",
    },
    ...change,
  });
}
