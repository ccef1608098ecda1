// Runs the browser-shell test program with a private home and state folder, and talks to its
// control route.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmod, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

// `machine`: the program runs on a simulated computer kept in the home folder, whose driver the
// control route's "machine-…" operations steer. `env`: more variables for the program.
export async function startProgram(program, args = [], { machine = false, env = {} } = {}) {
  const home = await mkdtemp(join(tmpdir(), "nyra-ui-core-"));
  // The single-instance objects refuse a folder that others can open.
  await chmod(home, 0o700);
  const child = spawn(program, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: home,
      XDG_RUNTIME_DIR: home,
      ...(machine ? { NYRA_SIM_MACHINE: join(home, "machine") } : {}),
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const address = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) =>
      reject(new Error(`${program} ended with ${code} before its address`)),
    );
  });
  const url = new URL(address);
  const token = /token=([0-9a-f]+)/.exec(url.hash)?.[1];
  if (!token) throw new Error(`no token in ${address}`);
  const post = async (path, body) => {
    const response = await fetch(`${url.origin}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Nyra-Token": token },
      body: JSON.stringify(body),
    });
    return { status: response.status, body: await response.json() };
  };
  return {
    address,
    home,
    origin: url.origin,
    token,
    alive: () => child.exitCode === null && child.signalCode === null,
    async control(request) {
      const { body } = await post("/control", request);
      if (!body.ok) throw new Error(`control ${request.op}: ${body.error}`);
      return body.result;
    },
    ipc: async (cmd, args = {}) => (await post("/ipc", { id: 1, cmd, args })).body,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((resolve) => child.once("exit", resolve));
      }
      await rm(home, { recursive: true, force: true });
    },
  };
}

// Polls `check` until it holds (the core answers asynchronously), for at most `seconds`.
export async function eventually(check, seconds = 5) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(await check(), `never held: ${check}`);
}

// A devices description for the simulated audio system: a microphone that plays `wav` (looped),
// the virtual cable's two ends and speakers, as the real driver names them. Without `cable` the
// computer has no cable until a simulated machine installs it; without `microphone` it has none.
export function speakingDevices(wav, { cable = true, microphone = true } = {}) {
  const kept = (endpoint) =>
    endpoint.name.startsWith("CABLE") ? cable : microphone || endpoint.flow !== "capture";
  return {
    endpoints: [
      {
        id: "{0.0.1.00000000}.{e2e-microphone}",
        name: "Microphone (USB Audio)",
        flow: "capture",
        default: true,
        source: { kind: "wav", path: wav },
      },
      {
        id: "{0.0.1.00000000}.{e2e-cable-output}",
        name: "CABLE Output (VB-Audio Virtual Cable)",
        flow: "capture",
        fed_by: "{0.0.0.00000000}.{e2e-cable-input}",
      },
      {
        id: "{0.0.0.00000000}.{e2e-speakers}",
        name: "Speakers (USB Audio)",
        flow: "render",
        default: true,
      },
      {
        id: "{0.0.0.00000000}.{e2e-cable-input}",
        name: "CABLE Input (VB-Audio Virtual Cable)",
        flow: "render",
      },
    ].filter(kept),
  };
}
