// The built page in Chromium against the browser-shell test program: the program's embedded
// files, the window operations of sizing, the title bar and drag regions, the access check and
// the tray's navigation. Needs NYRA_HTTP_PROGRAM (CTest sets it).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../e2e/browser.mjs";
import { eventually, startProgram } from "./program.mjs";

const program = process.env.NYRA_HTTP_PROGRAM;
const dist = fileURLToPath(new URL("../../dist", import.meta.url));
const shots =
  process.env.NYRA_SCREENSHOTS ??
  fileURLToPath(new URL("../../build/ui-screenshots", import.meta.url));
mkdirSync(shots, { recursive: true });

let browser;
const requests = [];
before(async () => {
  assert.ok(program, "NYRA_HTTP_PROGRAM names the browser-shell test program");
  browser = await launchChromium();
});
after(() => browser?.close());

async function session() {
  const core = await startProgram(program);
  const context = await browser.newContext({ viewport: { width: 432, height: 700 } });
  context.on("request", (request) => requests.push([core.origin, request.url()]));
  const page = await context.newPage();
  await page.goto(core.address);
  await page.locator(".app-shell").waitFor();
  return {
    core,
    page,
    window: () => core.control({ op: "window-state", label: "main" }),
    async close() {
      await context.close();
      await core.stop();
    },
  };
}

function distFiles(dir = dist) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? distFiles(path) : [relative(dist, path)];
  });
}

describe("the browser-shell program", () => {
  it("serves its embedded files byte for byte as dist/ holds them", async () => {
    const core = await startProgram(program);
    try {
      const files = distFiles();
      assert.equal(files.length, 14);
      for (const file of files) {
        const served = Buffer.from(await (await fetch(`${core.origin}/${file}`)).arrayBuffer());
        assert.ok(served.equals(readFileSync(join(dist, file))), `${file} differs`);
      }
      const page = readFileSync(join(dist, "index.html"));
      for (const path of ["/", "/no/such/file"]) {
        const served = Buffer.from(await (await fetch(`${core.origin}${path}`)).arrayBuffer());
        assert.ok(served.equals(page), `${path} is not the page`);
      }
    } finally {
      await core.stop();
    }
  });

  it("opened without the token, says only that the core is not connected", async () => {
    const core = await startProgram(program);
    const context = await browser.newContext({ viewport: { width: 432, height: 700 } });
    try {
      const page = await context.newPage();
      await page.goto(`${core.origin}/`);
      await page.getByRole("alert").waitFor();
      assert.equal(
        (await page.evaluate(() => document.body.innerText)).trim(),
        "Nyra NC's core is not connected.",
      );
      await page.screenshot({ path: join(shots, "core-without-token-432-en.png") });
    } finally {
      await context.close();
      await core.stop();
    }
  });

  it("titles and sizes the window when the page starts", async () => {
    const s = await session();
    try {
      await s.page.waitForFunction(() => document.title === "Nyra NC");
      await eventually(async () => (await s.window()).minSize);
      const state = await s.window();
      assert.equal(state.title, "Nyra NC");
      assert.deepEqual(state.size, { width: 432, height: 700 });
      assert.deepEqual(state.minSize, { width: 400, height: 440 });
      await s.page.screenshot({ path: join(shots, "core-first-launch-432-en.png") });
    } finally {
      await s.close();
    }
  });

  it("moves from the title, never from a button, maximises on a double click", async () => {
    const s = await session();
    try {
      await s.page.locator(".window-title").click();
      await s.page.getByRole("button", { name: "App menu" }).click();
      await s.page.keyboard.press("Escape");
      await eventually(async () => (await s.window()).drags === 1);
      assert.equal((await s.window()).drags, 1);
      await s.page.locator(".titlebar-drag-area").dblclick({ position: { x: 200, y: 20 } });
      await s.page.getByRole("button", { name: "Restore window" }).waitFor();
      assert.equal((await s.window()).maximized, true);
      // The double click's first press drags, its second toggles; the button never dragged.
      assert.equal((await s.window()).drags, 2);
    } finally {
      await s.close();
    }
  });

  it("minimises, and closing hides the window while the program runs on", async () => {
    const s = await session();
    try {
      await s.page.getByRole("button", { name: "Minimize" }).click();
      await eventually(async () => (await s.window()).minimized);
      await s.page.getByRole("button", { name: "Close to notification area" }).click();
      await eventually(async () => !(await s.window()).visible);
      assert.ok(s.core.alive());
    } finally {
      await s.close();
    }
  });

  it("refuses a window operation the page is not granted", async () => {
    const s = await session();
    try {
      const answer = await s.page.evaluate(async (token) => {
        const response = await fetch("/ipc", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Nyra-Token": token },
          body: JSON.stringify({ id: 7, cmd: "plugin:window|maximize", args: { label: "main" } }),
        });
        return response.json();
      }, s.core.token);
      assert.deepEqual(answer, {
        id: 7,
        ok: false,
        error: "Command plugin:window|maximize not allowed by ACL",
      });
    } finally {
      await s.close();
    }
  });

  it("opens the settings from the tray menu", async () => {
    const s = await session();
    try {
      const tray = await s.core.control({ op: "tray" });
      const item = tray.menu.find((entry) => entry.text === "Settings");
      assert.ok(item, "the tray menu has Settings");
      // The page subscribes to "navigate" as it starts; choose the entry until it has.
      const settings = s.page.getByRole("navigation", { name: "Settings sections" });
      await eventually(async () => {
        await s.core.control({ op: "tray-menu", id: item.id });
        return settings.isVisible();
      });
    } finally {
      await s.close();
    }
  });

  it("requested nothing outside the program's own origin", () => {
    assert.ok(requests.length > 0);
    assert.deepEqual(
      requests.filter(([origin, url]) => !url.startsWith(`${origin}/`)),
      [],
    );
  });
});
