// Which listed endpoints are the VB-CABLE pair, and which virtual microphone the page asks for.
import type { AudioDevice } from "./types";

export function isVbCableEndpoint(device: AudioDevice, direction: "capture" | "render"): boolean {
  if (device.direction !== direction) return false;
  const name = device.name.toLowerCase();
  const end = direction === "render" ? "cable input" : "cable output";
  return name.includes(end) && (name.includes("vb-audio") || name.includes("virtual cable"));
}

export interface VbCablePair {
  input?: AudioDevice;
  output?: AudioDevice;
}

export function findVbCablePair(devices: AudioDevice[]): VbCablePair {
  return {
    input: devices.find((d) => isVbCableEndpoint(d, "render")),
    output: devices.find((d) => isVbCableEndpoint(d, "capture")),
  };
}

export function hasVbCablePair(devices: AudioDevice[]): boolean {
  const pair = findVbCablePair(devices);
  return pair.input !== undefined && pair.output !== undefined;
}

export function chooseVirtualMicrophoneBackend(devices: AudioDevice[], driverDev: boolean): string {
  return driverDev && !hasVbCablePair(devices) ? "orvalisDriver" : "vbCable";
}

// The microphones the user may choose: physical capture devices, in list order.
export function physicalInputs(devices: AudioDevice[]): AudioDevice[] {
  return devices.filter((d) => d.direction === "capture" && !d.isVirtual);
}
