// The user's road through the real core: the browser-shell test program on simulated devices
// whose microphone plays speech made here with espeak-ng. Needs NYRA_HTTP_PROGRAM.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchChromium } from "../e2e/browser.mjs";
import {
  kMicrophone,
  kSetUp,
  openSession,
  proveMicrophoneAndFinish,
  shots,
  speechDevices,
} from "./session.mjs";

const program = process.env.NYRA_HTTP_PROGRAM;

let browser;
let scratch;
let devices;
let noMicrophone;
before(async () => {
  assert.ok(program, "NYRA_HTTP_PROGRAM names the browser-shell test program");
  scratch = mkdtempSync(join(tmpdir(), "nyra-ui-flow-"));
  ({ withCable: devices, withoutMicrophone: noMicrophone } = speechDevices(scratch));
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

const session = (locale = "en-US") => openSession(browser, program, { devices, locale });

describe("with the real core", () => {
  it("opens the guide in Russian for a Russian browser", async () => {
    const s = await session("ru-RU");
    try {
      await s.page.getByText("1 / 4 · Знакомство").waitFor();
      const linux = (await s.core.ipc("get_app_info")).result.platform === "linux";
      await s.page
        .getByText(
          linux
            ? "Перед использованием Nyra NC обязательно проверьте виртуальный микрофон."
            : "Перед использованием Nyra NC обязательно проверьте драйвер.",
        )
        .waitFor();
    } finally {
      await s.close();
    }
  });

  it("goes from the first launch through the guide to a running main screen", async () => {
    const s = await session();
    const { page, primary } = s;
    try {
      await page.getByText("1 / 4 · Welcome").waitFor();
      // The guide holds the shortcut back.
      await page.keyboard.press("Control+Alt+KeyN");
      await primary.click();
      // The guide speaks of the virtual microphone the core sets up.
      const linux = (await s.core.ipc("get_app_info")).result.platform === "linux";
      await page
        .getByText(linux ? "Both virtual microphone devices found" : "Both VB-CABLE devices found")
        .waitFor();
      await page.locator(".setup-footer .primary-button:enabled").waitFor();
      await primary.click();
      await page.getByText("3 / 4 · Your microphone").waitFor();
      assert.equal((await s.bridge()).enabled, false);
      assert.equal(
        await page.getByRole("combobox", { name: "Choose a microphone" }).inputValue(),
        kMicrophone,
      );

      // Finishing leaves processing running.
      await proveMicrophoneAndFinish(s, "core");
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("button", { name: "Start" }).waitFor();
      assert.equal((await s.bridge()).enabled, false);

      // On the main screen the shortcut starts and stops.
      await page.keyboard.press("Control+Alt+KeyN");
      await page.getByText(/^Running · /).waitFor({ timeout: 20_000 });
      await page.keyboard.press("Control+Alt+KeyN");
      await page.getByRole("button", { name: "Start" }).waitFor();

      await page.keyboard.press("Control+Comma");
      await page.getByRole("navigation", { name: "Settings sections" }).waitFor();
      await page.keyboard.press("Home");
      await page.locator(".main-screen").waitFor();
    } finally {
      await s.close();
    }
  });

  it("shows the bridge's sentence when the microphone is unplugged while running", async () => {
    const s = await session();
    const { page, primary } = s;
    try {
      await primary.click();
      await page.locator(".setup-footer .primary-button:enabled").waitFor();
      await primary.click();
      await page.getByRole("button", { name: "Start microphone check" }).click();
      await page
        .getByRole("button", { name: "Stop microphone check" })
        .waitFor({ timeout: 20_000 });
      await s.core.control({ op: "audio-endpoint-state", id: kMicrophone, state: "unplugged" });
      const notice = page.locator(".setup-pane .notice.error");
      await notice.waitFor({ timeout: 20_000 });
      const text = await notice.innerText();
      assert.match(text, /[А-Яа-яЁё]/, `expected the bridge's Russian sentence, got ${text}`);
      assert.equal(text, (await s.bridge()).lastError);
      await page.screenshot({ path: join(shots, "core-guide-3-unplugged-432-en.png") });
    } finally {
      await s.close();
    }
  });

  it("refuses the shortcut's start without a microphone, outside the settings page", async () => {
    const s = await openSession(browser, program, { devices: noMicrophone, storage: kSetUp });
    const { page } = s;
    try {
      await page.getByText("In Zoom, Meet or OBS, select").waitFor();
      await page.keyboard.press("Control+Alt+KeyN");
      const notice = page.locator(".main-screen .notice.error");
      await notice.waitFor();
      assert.equal(await notice.innerText(), "Choose a microphone before starting.");
      assert.equal((await s.bridge()).enabled, false);
      await page.screenshot({ path: join(shots, "core-main-no-microphone-432-en.png") });

      // The settings page never shows the error slot; back on the main screen it is there again.
      await page.keyboard.press("Control+Comma");
      await page.getByRole("navigation", { name: "Settings sections" }).waitFor();
      assert.equal(await page.locator(".notice.error").count(), 0);
      await page.keyboard.press("Home");
      await notice.waitFor();
    } finally {
      await s.close();
    }
  });

  it("shows the update check's failure in the Updates pane only", async () => {
    const s = await session();
    const { page } = s;
    try {
      await page.getByText("1 / 4 · Welcome").waitFor();
      await page.keyboard.press("Control+Comma");
      await page.getByRole("button", { name: "About" }).click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      const message = page.locator(".settings-pane .notice[role=status]");
      await message.waitFor();
      // Whatever the core answers (no update server is configured here), it stays in the pane.
      const text = await message.innerText();
      assert.ok(text.length > 0);
      assert.equal(await page.locator(".notice.error").count(), 0);
    } finally {
      await s.close();
    }
  });
});
