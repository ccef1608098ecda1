// The Updates pane against the real core and an update stand-in. Needs NYRA_HTTP_PROGRAM.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchChromium } from "../e2e/browser.mjs";
import { eventually } from "./program.mjs";
import { kSetUp, openSession, shots } from "./session.mjs";
import { startUpdateSite } from "./updateSite.mjs";

const program = process.env.NYRA_HTTP_PROGRAM;
const kNotes = "Faster start.\n<b>Not bold</b> <img src=x>";

let browser;
let scratch;
let site;
before(async () => {
  assert.ok(program, "NYRA_HTTP_PROGRAM names the browser-shell test program");
  scratch = mkdtempSync(join(tmpdir(), "nyra-ui-update-"));
  site = await startUpdateSite(scratch, { version: "0.2.0", notes: kNotes });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await site?.close();
  rmSync(scratch, { recursive: true, force: true });
});

describe("updates with the real core", () => {
  it("offers the stand-in's version and refuses to install it while processing runs", async () => {
    const s = await openSession(browser, program, {
      env: site.env,
      storage: kSetUp,
      clock: true,
    });
    const { page, core } = s;
    // The page's calls still on their way: none may answer after processing has started.
    const pending = new Set();
    page.on("request", (r) => r.url().endsWith("/ipc") && pending.add(r));
    page.on("requestfinished", (r) => pending.delete(r));
    page.on("requestfailed", (r) => pending.delete(r));
    try {
      await page.getByRole("button", { name: "Start" }).waitFor();
      await page.keyboard.press("Control+Comma");
      await page
        .getByRole("navigation", { name: "Settings sections" })
        .getByRole("button", { name: "About" })
        .click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      const message = page.locator(".settings-pane .notice[role=status]");
      await message.getByText("Version 0.2.0 is available.").waitFor();
      // The notes are the site's text, markup included, never markup of the page.
      assert.equal(await page.locator(".update-notes").innerText(), kNotes);
      assert.equal(await page.locator(".update-notes *").count(), 0);
      const install = page.getByRole("button", { name: "Install 0.2.0" });
      assert.equal(await install.isEnabled(), true);

      // Processing starts before the page's next status poll: the page still offers the install,
      // and the core refuses it.
      await page.clock.pauseAt(Date.now() + 1000);
      await eventually(() => pending.size === 0);
      const started = await core.ipc("start_bridge", {
        inputDeviceId: "{0.0.1.00000000}.{sim-microphone-1}",
        virtualMicrophoneBackend: "vbCable",
      });
      assert.equal(started.result?.enabled, true, JSON.stringify(started));
      await install.click();
      await message
        .getByText("Stop microphone processing before installing an update.")
        .waitFor({ timeout: 20_000 });
      assert.equal(await page.locator(".notice.error").count(), 0);
      assert.ok(!site.requests.includes("/package"), "nothing is downloaded");

      // With the next poll the page knows: the install is no longer offered.
      await page.clock.resume();
      await page
        .getByText("Stop microphone processing before installing. Installation is never automatic.")
        .waitFor();
      assert.equal(await install.isDisabled(), true);
      await page.screenshot({ path: join(shots, "core-settings-update-refused-432-en.png") });
      assert.ok(core.alive());
      assert.equal((await s.bridge()).enabled, true);
    } finally {
      await s.close();
    }
  });
});
