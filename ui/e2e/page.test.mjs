// The built page in Chromium against a fake core: every view and state photographed at 432 and
// 420 px in English and Russian, plus what only a real browser shows (layout rules, fonts,
// requests, drag regions).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./browser.mjs";
import { installFakeShell } from "./fakeShell.mjs";
import {
  bridgeStatus,
  cableInput,
  cableOutput,
  kVerified,
  linuxScenario,
  microphones,
  scenario,
} from "./scenario.mjs";
import { serveDist } from "./server.mjs";

const dist = fileURLToPath(new URL("../../dist", import.meta.url));
const shots =
  process.env.NYRA_SCREENSHOTS ??
  fileURLToPath(new URL("../../build/ui-screenshots", import.meta.url));
mkdirSync(shots, { recursive: true });

let server;
let browser;
const requests = [];
const pageErrors = [];

before(async () => {
  server = await serveDist(dist);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// A fresh browser context (Playwright launches on a fresh temporary profile; each context has its
// own storage) showing the page with the given core and storage; with `core` false the page has
// no way to reach a core, as when opened without the token.
async function open({
  world = scenario(),
  storage = {},
  width = 432,
  lang = "en",
  core = true,
} = {}) {
  const context = await browser.newContext({
    viewport: { width, height: 700 },
    deviceScaleFactor: 1,
    locale: lang === "ru" ? "ru-RU" : "en-US",
  });
  context.on("request", (request) => requests.push(request.url()));
  if (core) await context.addInitScript(installFakeShell, world);
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  const page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await page.goto(`${server.origin}/`);
  await page.waitForFunction(() => document.fonts.status === "loaded");
  return page;
}

async function shot(page, name, width, lang) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(shots, `${name}-${width}-${lang}.png`) });
  // A pane taller than the window is photographed again scrolled to its end.
  const scrolled = await page.evaluate(() => {
    const pane = document.querySelector(".setup-pane:not([hidden] *), .settings-pane, .main-body");
    if (!pane || pane.scrollHeight <= pane.clientHeight) return false;
    pane.scrollTop = pane.scrollHeight;
    return true;
  });
  if (scrolled) {
    await page.screenshot({ path: join(shots, `${name}-end-${width}-${lang}.png`) });
    await page.evaluate(() => {
      for (const pane of document.querySelectorAll(".setup-pane, .settings-pane, .main-body"))
        pane.scrollTop = 0;
    });
  }
}

const fake = (page, change) => page.evaluate((c) => window.__fake.set(c), change);
const calls = (page, cmd) =>
  page.evaluate(
    (name) => window.__fake.calls.filter((c) => c.cmd === name).map((c) => c.args),
    cmd,
  );
const primary = (page) => page.locator(".setup-footer .primary-button");

// Whether all of the element lies inside the visible part of its scrolling pane.
const inView = (locator) =>
  locator.evaluate((element) => {
    const pane = element.closest(".setup-pane, .settings-pane, .main-body");
    const box = element.getBoundingClientRect();
    const view = pane.getBoundingClientRect();
    return box.height > 0 && box.top >= view.top && box.bottom <= view.bottom;
  });

// Sentences of Windows and VB-Audio, false where the program creates the cable itself.
const kWindowsOnly = /Windows|VB-Audio|VB-CABLE|driver|драйвер|installer|установщик/i;
const windowsOnlyLines = (page) =>
  page.evaluate(
    (pattern) =>
      document.body.innerText.split("\n").filter((line) => new RegExp(pattern, "i").test(line)),
    kWindowsOnly.source,
  );

for (const width of [432, 420]) {
  for (const lang of ["en", "ru"]) {
    describe(`setup guide at ${width} px in ${lang}`, () => {
      it("welcome, the virtual-microphone states, the microphone check and the app step", async () => {
        const noCable = scenario({ devices: [...microphones] });
        let page = await open({ world: noCable, width, lang });
        await page.getByRole("region", { name: "Setup guide" }).waitFor();
        await shot(page, "guide-1-welcome", width, lang);
        await primary(page).click();
        await page.locator(".driver-install-panel input[type=checkbox]").check();
        await shot(page, "guide-2-not-installed", width, lang);
        await page.context().close();

        page = await open({
          world: scenario({
            devices: [...microphones],
            driver: { busy: false, packaged: false, phase: "none" },
          }),
          width,
          lang,
        });
        await primary(page).click();
        await shot(page, "guide-2-package-missing", width, lang);
        await page.context().close();

        page = await open({
          world: scenario({
            devices: [...microphones, cableInput],
            driver: { busy: false, packaged: true, phase: "restartRequired" },
          }),
          width,
          lang,
        });
        await page.locator(".driver-install-panel .notice.warning").waitFor();
        await shot(page, "guide-2-restart-partial", width, lang);
        await page.context().close();

        page = await open({
          world: scenario({
            devices: [...microphones],
            afterInstall: { driver: { busy: false, packaged: true, phase: "restartRequired" } },
          }),
          width,
          lang,
        });
        await primary(page).click();
        await page.locator(".driver-install-panel input[type=checkbox]").check();
        await page.locator(".driver-install-panel .secondary-button").click();
        await page.locator(".driver-install-panel .notice:not(.warning)").last().waitFor();
        await shot(page, "guide-2-installer-closed", width, lang);
        await page.context().close();

        // A refused install on the long second step: the sentence is brought into view and
        // outlasts the step's four-second device re-check.
        const refusal =
          "The bundled VB-CABLE package is missing or damaged. Reinstall Nyra NC from a trusted source.";
        page = await open({
          world: scenario({ devices: [...microphones], installError: refusal }),
          width,
          lang,
        });
        await primary(page).click();
        await page.locator(".driver-install-panel input[type=checkbox]").check();
        await page.locator(".driver-install-panel .secondary-button").click();
        const error = page.locator(".setup-pane .notice.error");
        await error.waitFor();
        assert.equal(await error.innerText(), refusal);
        await page.waitForFunction(
          () => {
            const pane = document.querySelector(".setup-pane");
            return pane.scrollTop > 0;
          },
          null,
          { timeout: 2000 },
        );
        assert.ok(await inView(error), "the error notice is in view");
        await page.screenshot({ path: join(shots, `guide-2-install-error-${width}-${lang}.png`) });
        // Once is enough to see it in a browser too (the unit tests hold the rule).
        if (width === 432 && lang === "en") {
          const reads = (await calls(page, "list_audio_devices")).length;
          await page.waitForFunction(
            (n) => window.__fake.calls.filter((c) => c.cmd === "list_audio_devices").length > n,
            reads,
            { timeout: 6000 },
          );
          await page.locator(".setup-pane .secondary-button:enabled").first().waitFor();
          assert.equal(await error.innerText(), refusal, "the re-check keeps the sentence");
        }
        await page.context().close();

        page = await open({
          world: scenario({ driver: { busy: false, packaged: true, phase: "needsCheck" } }),
          width,
          lang,
        });
        await page.locator(".setup-endpoints").waitFor();
        await shot(page, "guide-2-found-needs-check", width, lang);
        await primary(page).click();
        await page.getByText("3 / 4", { exact: false }).waitFor();
        await shot(page, "guide-3-idle", width, lang);
        await page.locator(".setup-pane .secondary-button").click();
        await page.locator(".setup-proof .passed").nth(1).waitFor();
        await shot(page, "guide-3-proved", width, lang);
        await primary(page).click();
        await page.locator(".setup-confirm input").check();
        await page.locator("details summary").click();
        await shot(page, "guide-4-app", width, lang);
        await primary(page).click();
        await page.locator(".main-screen").waitFor();
        await page.context().close();

        // No physical microphone on the third step; then the settings opened from the guide.
        page = await open({
          world: scenario({ devices: [cableInput, cableOutput] }),
          storage: { "nyra-nc.driver-verified-v1": "true" },
          width,
          lang,
        });
        await primary(page).click();
        await primary(page).click();
        await page.locator(".setup-pane .notice.warning").waitFor();
        await shot(page, "guide-3-no-microphone", width, lang);
        await page.keyboard.press("Control+Comma");
        await page.locator(".settings-footer .text-button").waitFor();
        await shot(page, "settings-from-guide", width, lang);
        await page.locator(".settings-footer .text-button").click();
        await page.locator(".setup-pane .notice.warning").waitFor();
        await page.context().close();
      });
    });
  }

  describe(`main screen and settings at ${width} px`, () => {
    it("finding devices, ready, running, waiting, warnings and errors", async () => {
      const page = await open({
        world: scenario({ held: ["list_audio_devices"] }),
        storage: kVerified,
        width,
      });
      await page.getByText("Finding devices…").first().waitFor();
      await shot(page, "main-finding-devices", width, "en");
      await page.evaluate(() => window.__fake.release("list_audio_devices"));
      await page.getByText("Ready", { exact: true }).first().waitFor();
      await shot(page, "main-ready", width, "en");
      const badge = page.locator(".header-state");
      assert.equal(await badge.isVisible(), width > 420, "the badge hides at 420 px and below");
      await page.getByRole("button", { name: "Start" }).click();
      await page.getByRole("button", { name: "Stop" }).waitFor();
      await page.locator(".run-status.running").waitFor();
      assert.match(await page.locator(".run-status").innerText(), /^Running · 1m 35s$/);
      assert.equal(await page.locator(".bar-meter:not(.soft) .active").count(), 11);
      await shot(page, "main-running", width, "en");
      // The stopped bridge's status still carries its last levels; the meters are empty.
      await page.getByRole("button", { name: "Stop" }).click();
      await page.getByRole("button", { name: "Start" }).waitFor();
      assert.equal((await page.evaluate(() => window.__fake.world.bridge)).inputLevelDb, -24);
      await page.waitForFunction(
        () => document.querySelectorAll(".bar-meter .active").length === 0,
      );
      await shot(page, "main-stopped", width, "en");
      await fake(page, {
        bridge: bridgeStatus({ enabled: true, running: true, waitingForApp: true }),
      });
      await page.getByText("Waiting for an app").first().waitFor();
      await shot(page, "main-waiting", width, "en");
      await fake(page, {
        bridge: bridgeStatus({
          enabled: true,
          running: true,
          speechDetectionWarning: true,
          lastError: "Микрофон отключён или недоступен",
        }),
      });
      await page.locator(".notice.error").waitFor();
      await shot(page, "main-warning-error", width, "en");
      await page.getByRole("button", { name: "App menu" }).click();
      // The open menu hides what lies under it.
      assert.equal(
        await page.locator(".app-menu").evaluate((menu) => getComputedStyle(menu).backgroundColor),
        "rgb(26, 26, 30)",
      );
      await shot(page, "menu-open", width, "en");
      await page.keyboard.press("Escape");
      await page.context().close();
    });

    it("general, audio and about with an update", async () => {
      const world = scenario({
        update: { version: "0.2.0", notes: "Faster start.\n<b>Not bold</b>" },
      });
      const page = await open({ world, storage: kVerified, width });
      await page.getByText("Ready", { exact: true }).first().waitFor();
      await page.keyboard.press("Control+Comma");
      await page.getByRole("navigation", { name: "Settings sections" }).waitFor();
      await shot(page, "settings-general", width, "en");
      await page.getByRole("button", { name: "Audio" }).click();
      // "Response" looks like the other selects of the tab.
      const look = (name) =>
        page.getByRole("combobox", { name, exact: true }).evaluate((select) => {
          const style = getComputedStyle(select);
          return Object.fromEntries(
            [
              "fontFamily",
              "fontSize",
              "color",
              "backgroundColor",
              "borderTopWidth",
              "borderTopStyle",
              "borderTopColor",
              "borderRadius",
              "paddingLeft",
              "paddingRight",
              "height",
            ].map((key) => [key, style[key]]),
          );
        });
      assert.deepEqual(await look("Response"), await look("Noise suppression"));
      await shot(page, "settings-audio", width, "en");
      await page.getByRole("button", { name: "About" }).click();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByRole("button", { name: "Install 0.2.0" }).waitFor();
      assert.equal(await page.locator(".update-notes b").count(), 0);
      await shot(page, "settings-about-update", width, "en");
      await page.context().close();
    });
  });
}

for (const width of [432, 420]) {
  for (const lang of ["en", "ru"]) {
    describe(`on Linux at ${width} px in ${lang}`, () => {
      it("creates the virtual microphone without an installer or a restart", async () => {
        const page = await open({ world: linuxScenario(), width, lang });
        await page.getByRole("region", { name: "Setup guide" }).waitFor();
        const photographed = async (name) => {
          assert.deepEqual(await windowsOnlyLines(page), [], name);
          await shot(page, `guide-linux-${name}`, width, lang);
        };
        await photographed("1-welcome");
        await primary(page).click();
        await page.locator(".driver-install-panel input[type=checkbox]").check();
        await photographed("2-not-created");
        await page.locator(".driver-install-panel .secondary-button").click();
        await page.locator(".setup-endpoints .setup-ok").nth(1).waitFor();
        assert.deepEqual(
          await page.locator(".setup-endpoints li").allInnerTexts(),
          lang === "en"
            ? ["✓ CABLE Input — Found", "✓ CABLE Output — Found"]
            : ["✓ CABLE Input — Найдено", "✓ CABLE Output — Найдено"],
        );
        await page.locator(".setup-footer .primary-button:enabled").waitFor();
        await photographed("2-created");
        await primary(page).click();
        await page.getByText("3 / 4", { exact: false }).waitFor();
        await page.locator(".setup-pane .secondary-button").click();
        await page.locator(".setup-proof .passed").nth(1).waitFor();
        await photographed("3-proved");
        await primary(page).click();
        await page.locator(".setup-confirm input").check();
        await page.locator("details summary").click();
        await photographed("4-app");
        await primary(page).click();
        await page.locator(".main-screen").waitFor();
        assert.deepEqual(await windowsOnlyLines(page), []);
        await page.keyboard.press("Control+Comma");
        await page.getByRole("button", { name: "About" }).click();
        await page.getByText("Version 0.1.11 · Linux").waitFor();
        // The main screen and the settings are English only.
        if (lang === "en") await shot(page, "settings-about-linux", width, lang);
        await page.context().close();
      });
    });
  }
}

describe("without a core", () => {
  it("says only that the core is not connected", async () => {
    for (const width of [432, 420]) {
      const page = await open({ core: false, width });
      const alert = page.getByRole("alert");
      await alert.waitFor();
      assert.equal(
        (await page.evaluate(() => document.body.innerText)).trim(),
        "Nyra NC's core is not connected.",
      );
      await shot(page, "not-connected", width, "en");
      await page.context().close();
    }
  });
});

describe("in the browser", () => {
  it("names the meters, sections and controls as assistive technology reads them", async () => {
    const page = await open({ storage: kVerified });
    for (const [role, name] of [
      ["meter", "Microphone level"],
      ["meter", "Cleaned microphone level"],
      ["group", "Window controls"],
    ]) {
      await page.getByRole(role, { name, exact: true }).waitFor();
    }
    await page.keyboard.press("Control+Comma");
    await page.getByRole("navigation", { name: "Settings sections" }).waitFor();
    await page.context().close();
    const guide = await open();
    await guide.getByRole("region", { name: "Setup guide" }).waitFor();
    await guide.context().close();
  });

  it("moves the window from the title, never from a button, and maximises on a double click", async () => {
    const page = await open({ storage: kVerified });
    await page.locator(".window-title").click();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Minimize" }).click();
    await page.locator(".titlebar-drag-area").dblclick({ position: { x: 200, y: 20 } });
    // One press on the title, the first press of the double click; its second press toggles.
    assert.equal((await calls(page, "plugin:window|start_dragging")).length, 2);
    assert.equal((await calls(page, "plugin:window|internal_toggle_maximize")).length, 1);
    assert.deepEqual(await calls(page, "plugin:window|minimize"), [{ label: "main" }]);
    await page.context().close();
  });

  it("draws Russian text with the Cyrillic Geist face", async () => {
    const page = await open({ lang: "ru" });
    await page.getByText("Знакомство", { exact: false }).waitFor();
    const faces = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family),
    );
    assert.ok(faces.includes("Geist Variable"));
    assert.ok(requests.some((url) => /geist-cyrillic-wght-normal-[^/]+\.woff2$/.test(url)));
    await page.context().close();
  });

  it("renders device names with markup as text", async () => {
    const world = scenario({
      devices: [
        {
          id: "x",
          name: '<img src=x onerror="window.pwned=1">Evil',
          direction: "capture",
          isDefault: true,
          isVirtual: false,
        },
        cableInput,
        cableOutput,
      ],
    });
    const page = await open({ world, storage: kVerified });
    await page.getByText("Ready", { exact: true }).first().waitFor();
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await page.context().close();
  });

  it("requested nothing outside its own origin, and raised no script error", () => {
    assert.ok(requests.length > 0);
    const foreign = requests.filter((url) => !url.startsWith(`${server.origin}/`));
    assert.deepEqual(foreign, []);
    assert.deepEqual(pageErrors, []);
  });
});
