// Runs the classic RNNoise build frame by frame over raw 32-bit float samples (16-bit sample
// scale): node rnnoise_reference.mjs MODULE INPUT OUTPUT PROBABILITIES
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const FRAME = 480;
const [modulePath, inputPath, outputPath, probabilityPath] = process.argv.slice(2);
const factory = (await import(pathToFileURL(path.resolve(modulePath)).href)).default;
const rnnoise = await factory();
if (rnnoise.ready) await rnnoise.ready;

const bytes = fs.readFileSync(inputPath);
const input = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
const frames = Math.floor(input.length / FRAME);
const state = rnnoise._rnnoise_create(0);
const inPtr = rnnoise._malloc(FRAME * 4);
const outPtr = rnnoise._malloc(FRAME * 4);
const output = new Float32Array(frames * FRAME);
const probabilities = new Float32Array(frames);
for (let f = 0; f < frames; ++f) {
  // The heap view can be replaced when memory grows: take it afresh around every call.
  rnnoise.HEAPF32.set(input.subarray(f * FRAME, (f + 1) * FRAME), inPtr >> 2);
  probabilities[f] = rnnoise._rnnoise_process_frame(state, outPtr, inPtr);
  output.set(rnnoise.HEAPF32.subarray(outPtr >> 2, (outPtr >> 2) + FRAME), f * FRAME);
}
rnnoise._rnnoise_destroy(state);
rnnoise._free(inPtr);
rnnoise._free(outPtr);
fs.writeFileSync(outputPath, Buffer.from(output.buffer));
fs.writeFileSync(probabilityPath, Buffer.from(probabilities.buffer));
