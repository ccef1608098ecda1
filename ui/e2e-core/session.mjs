// What the flows against the real core share: speech for the simulated microphone, the program
// with a fresh browser page on it, and the guide's microphone step on to a running main screen.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { speakingDevices, startProgram } from "./program.mjs";

export const kMicrophone = "{0.0.1.00000000}.{e2e-microphone}";

// Local storage of a page whose guide was finished and whose driver check passed.
export const kSetUp = {
  "nyra-nc.setup-complete-v1": "true",
  "nyra-nc.driver-verified-v1": "true",
};

export const shots =
  process.env.NYRA_SCREENSHOTS ??
  fileURLToPath(new URL("../../build/ui-screenshots", import.meta.url));
mkdirSync(shots, { recursive: true });

// Speech made here with espeak-ng, and device descriptions in `folder` whose microphone plays it:
// `withCable` has the virtual cable, `withoutCable` leaves it to a simulated machine, and
// `withoutMicrophone` has the cable but no microphone.
export function speechDevices(folder) {
  const speech = join(folder, "speech.wav");
  execFileSync("espeak-ng", [
    "-w",
    speech,
    "Hello, this is a short sentence at a normal volume for the microphone check.",
  ]);
  const withCable = join(folder, "devices.json");
  const withoutCable = join(folder, "devices-without-cable.json");
  writeFileSync(withCable, JSON.stringify(speakingDevices(speech)));
  const withoutMicrophone = join(folder, "devices-without-microphone.json");
  writeFileSync(withoutCable, JSON.stringify(speakingDevices(speech, { cable: false })));
  writeFileSync(withoutMicrophone, JSON.stringify(speakingDevices(speech, { microphone: false })));
  return { withCable, withoutCable, withoutMicrophone };
}

// The program on `devices` (none: its built-in devices) and a page of its own, 432 pixels wide. `storage` is written to the
// page's local storage before its script runs; `clock` gives the page a clock the test can pause.
export async function openSession(
  browser,
  program,
  { devices, locale = "en-US", machine = false, env = {}, storage, clock = false } = {},
) {
  const args = devices ? ["--devices", devices] : [];
  const core = await startProgram(program, args, { machine, env });
  const context = await browser.newContext({ viewport: { width: 432, height: 700 }, locale });
  if (storage) {
    await context.addInitScript((items) => {
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, storage);
  }
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.goto(core.address);
  return {
    core,
    page,
    primary: page.locator(".setup-footer .primary-button"),
    bridge: async () => (await core.ipc("get_bridge_status")).result,
    driver: async () => (await core.ipc("get_driver_install_status")).result,
    async close() {
      await context.close();
      await core.stop();
    },
  };
}

// From the guide's third step: the microphone check hears the speech and its cleaned output, the
// fourth step is confirmed, and finishing leaves processing running on the main screen.
export async function proveMicrophoneAndFinish(s, shot) {
  const { page, primary } = s;
  await page.getByRole("button", { name: "Start microphone check" }).click();
  await page.getByText("✓ Microphone signal received").waitFor({ timeout: 20_000 });
  await page.getByText("✓ Processed signal produced").waitFor({ timeout: 20_000 });
  await page.screenshot({ path: join(shots, `${shot}-guide-3-proved-432-en.png`) });
  await primary.click();
  await page.getByText("4 / 4 · Your app").waitFor();
  await page.locator(".setup-confirm input").check();
  await primary.click();

  await page.locator(".main-screen").waitFor();
  await page.getByText(/^Running · \d+s$/).waitFor();
  // The speech has pauses, so the meters light while it is spoken, not at every moment.
  for (const name of ["Microphone level", "Cleaned microphone level"]) {
    await page.getByRole("meter", { name, exact: true }).locator(".active").first().waitFor();
  }
  await page.screenshot({ path: join(shots, `${shot}-main-running-432-en.png`) });
}
