// A status poll's re-render in Chromium with the production bundle: from the reply reaching the
// page to the main screen's meters changing in the DOM (scheduling, render and commit).
import { fileURLToPath } from "node:url";
import { launchChromium } from "../e2e/browser.mjs";
import { installFakeShell } from "../e2e/fakeShell.mjs";
import { bridgeStatus, kVerified, scenario } from "../e2e/scenario.mjs";
import { serveDist } from "../e2e/server.mjs";

const kBudgetMs = 2;
const server = await serveDist(fileURLToPath(new URL("../../dist", import.meta.url)));
const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 432, height: 700 } });
  await context.addInitScript(
    installFakeShell,
    scenario({ bridge: bridgeStatus({ enabled: true, running: true }) }),
  );
  await context.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, kVerified);
  const page = await context.newPage();
  await page.goto(`${server.origin}/`);
  await page.locator(".run-status.running").waitFor();
  const samples = await page.evaluate(async () => {
    const shell = window.__nyraShell;
    const meter = document.querySelector(".bar-meter");
    const results = [];
    for (let i = 0; i < 200; i++) {
      const level = -58 + (i % 2) * 40;
      window.__fake.set({
        bridge: { ...window.__fake.world.bridge, inputLevelDb: level, processedFrames: i * 16800 },
      });
      // Wait for the poll's reply to arrive, then time until the meter has changed.
      const original = shell.handler;
      const elapsed = await new Promise((resolve) => {
        let start = 0;
        const observer = new MutationObserver(() => {
          observer.disconnect();
          resolve(performance.now() - start);
        });
        shell.handler = (message) => {
          if (
            message &&
            message.ok &&
            message.result &&
            message.result.inputLevelDb === level &&
            !start
          ) {
            start = performance.now();
            observer.observe(meter, { attributes: true, subtree: true });
          }
          original(message);
        };
      });
      shell.handler = original;
      results.push(elapsed);
    }
    return results;
  });
  samples.sort((a, b) => a - b);
  const median = samples[samples.length >> 1];
  const p95 = samples[Math.floor(samples.length * 0.95)];
  console.log(
    `status poll re-render in Chromium: median ${median.toFixed(3)} ms, p95 ${p95.toFixed(3)} ms over ${samples.length} polls`,
  );
  if (median > kBudgetMs) {
    console.error(`over the ${kBudgetMs} ms budget`);
    process.exitCode = 1;
  }
} finally {
  await browser.close();
  await server.close();
}
