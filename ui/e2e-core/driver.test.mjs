// Installing VB-CABLE through the guide against the real core on a simulated computer: the
// installer stand-in, the elevation prompt and the Windows restart are the machine's, steered
// through the control route. Needs NYRA_HTTP_PROGRAM.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchChromium } from "../e2e/browser.mjs";
import { eventually } from "./program.mjs";
import { openSession, proveMicrophoneAndFinish, shots, speechDevices } from "./session.mjs";

const program = process.env.NYRA_HTTP_PROGRAM;

const kRestart =
  "Restart Windows, then reopen Nyra NC. We will return to this step; verification and microphone capture remain blocked until the restart.";
const kClosed =
  "The installer closed. If you chose Install Driver, restart Windows to finish installation. Closing the installer alone does not prove it succeeded.";
const kRecheck = "Windows has restarted. Check both devices and verify the driver to continue.";
const kActive =
  "Finish the VB-Audio installer window. Choose Install Driver, follow its dialogs, then close it. Nyra NC will not start your microphone.";
const kQuitRefused = "Close the VB-Audio installer before quitting Nyra NC.";

let browser;
let scratch;
let devices;
before(async () => {
  assert.ok(program, "NYRA_HTTP_PROGRAM names the browser-shell test program");
  scratch = mkdtempSync(join(tmpdir(), "nyra-ui-driver-"));
  devices = speechDevices(scratch).withoutCable;
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// A first launch on a computer without the cable, whose installer stand-in installs the driver.
async function session() {
  const s = await openSession(browser, program, { devices, machine: true });
  await s.core.control({ op: "machine-installer", installs: true });
  // The simulated computer is a Windows one, and the guide speaks of VB-Audio's installer.
  assert.equal((await s.core.ipc("get_app_info")).result.platform, "windows");
  await s.page.getByText("1 / 4 · Welcome").waitFor();
  await s.primary.click();
  await s.page.getByText("VB-CABLE is not ready").waitFor();
  return s;
}

async function consentAndInstall(page) {
  const install = page.getByRole("button", { name: "Install virtual microphone" });
  assert.equal(await install.isDisabled(), true, "installing waits for consent");
  await page.getByRole("checkbox", { name: /I accept VB-Audio's license/ }).check();
  await install.click();
}

describe("installing the driver with the real core", () => {
  it("installs, waits for the restart, verifies and goes on to a running main screen", async () => {
    const s = await session();
    const { page, primary } = s;
    try {
      const endpoints = page.getByRole("list", { name: "Virtual microphone" });
      assert.deepEqual(await endpoints.getByRole("listitem").allInnerTexts(), [
        "○ CABLE Input — Not found or disabled",
        "○ CABLE Output — Not found or disabled",
      ]);
      await consentAndInstall(page);

      // The outcome stands under the restart warning, and verifying waits for the restart.
      const panel = page.getByRole("region", { name: "VB-CABLE installation" });
      await panel.getByText(kClosed).waitFor({ timeout: 20_000 });
      assert.deepEqual(await panel.getByRole("status").allInnerTexts(), [kRestart, kClosed]);
      assert.equal(await primary.innerText(), "Verify driver and continue");
      assert.equal(await primary.isDisabled(), true);
      assert.equal((await s.driver()).phase, "restartRequired");
      const run = (await s.core.control({ op: "machine-state" })).installerRun;
      assert.deepEqual(run.arguments, []);
      assert.match(basename(run.workingFolder), /^NyraNC-VBCABLE-[A-Za-z0-9]{6}$/);
      await page.getByText("✓ CABLE Output — Found").waitFor();
      await page.screenshot({ path: join(shots, "core-guide-2-installed-432-en.png") });
      // Until Windows restarts, the core holds the microphone back.
      assert.equal(
        (await s.core.ipc("verify_vb_cable")).error,
        "Restart Windows to finish driver setup before starting the microphone.",
      );

      await s.core.control({ op: "machine-restart" });
      await panel.getByText(kRecheck).waitFor();
      assert.equal(await panel.getByText(kClosed).count(), 1, "the outcome stays after restart");
      await page.screenshot({ path: join(shots, "core-guide-2-restarted-432-en.png") });
      // The same state in Russian: the panel's texts follow the guide's language.
      await page.getByRole("button", { name: "Русский" }).click();
      const ruPanel = page.getByRole("region", { name: "Установка VB-CABLE" });
      assert.deepEqual(await ruPanel.getByRole("status").allInnerTexts(), [
        "Windows перезагружена. Проверьте оба устройства и подтвердите проверку драйвера.",
        "Установщик закрыт. Если вы нажали Install Driver, перезагрузите Windows для завершения установки. Само закрытие установщика не подтверждает успех.",
      ]);
      await page.screenshot({ path: join(shots, "core-guide-2-restarted-432-ru.png") });
      await page.getByRole("button", { name: "English" }).click();
      await page.locator(".setup-footer .primary-button:enabled").waitFor();
      await primary.click();
      await page.getByText("3 / 4 · Your microphone").waitFor();
      assert.equal((await s.driver()).phase, "none");
      assert.equal(await page.evaluate(() => localStorage["nyra-nc.driver-verified-v1"]), "true");

      await proveMicrophoneAndFinish(s, "core-installed");
    } finally {
      await s.close();
    }
  });

  it("refuses to quit while the installer runs and finishes the install when it closes", async () => {
    const s = await session();
    const { page, core } = s;
    try {
      await core.control({ op: "machine-hold", hold: true });
      await consentAndInstall(page);
      // The pending restart is recorded before the installer starts.
      const panel = page.getByRole("region", { name: "VB-CABLE installation" });
      await panel.getByText(kRestart).waitFor();
      assert.deepEqual(await panel.getByRole("status").allInnerTexts(), [kRestart, kActive]);
      assert.deepEqual(await s.driver(), { busy: true, packaged: true, phase: "restartRequired" });

      // The tray's quit brings the window back instead of quitting.
      assert.equal(await core.control({ op: "window-close", label: "main" }), true);
      await eventually(async () => !(await core.control({ op: "window-state" })).visible);
      const quit = (await core.control({ op: "tray" })).menu.find((item) => item.id === "quit");
      await core.control({ op: "tray-menu", id: quit.id });
      await eventually(async () => (await core.control({ op: "window-state" })).visible);
      assert.ok(core.alive());

      // The page's quit shows the core's refusal in the guide.
      await page.getByRole("button", { name: "App menu" }).click();
      await page.getByRole("menuitem", { name: "Quit Nyra NC" }).click();
      const refusal = page.locator(".setup-pane .notice.error");
      await refusal.waitFor();
      assert.equal(await refusal.innerText(), kQuitRefused);
      await page.keyboard.press("Escape");
      await refusal.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, "core-guide-2-quit-refused-432-en.png") });
      assert.ok(core.alive());

      await core.control({ op: "machine-hold", hold: false });
      await panel.getByText(kClosed).waitFor({ timeout: 20_000 });
      assert.equal((await s.driver()).busy, false);
      assert.ok(core.alive());
    } finally {
      await s.close();
    }
  });
});
