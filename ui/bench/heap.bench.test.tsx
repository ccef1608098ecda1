// The heap over ten minutes of status polls stays steady within ±5 MB; fake timers compress the
// ten minutes. (The re-render time is measured in Chromium: status-poll-browser.mjs.)
import { act, render } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { setTransport } from "../src/shell";
import { kKeys } from "../src/state/preferences";
import { FakeCore, kWindowHandlers } from "../src/testing/fakeCore";
import { appInfo, cableInput, cableOutput, mic, status } from "../src/testing/records";

const kHeapBudgetBytes = 5 * 1024 * 1024;

function runningCore() {
  let polls = 0;
  const core = new FakeCore({
    ...kWindowHandlers,
    list_audio_devices: () => [mic("usb", "USB Microphone", true), cableInput, cableOutput],
    get_app_info: () => appInfo(),
    get_driver_install_status: () => ({ busy: false, packaged: true, phase: "none" }),
    set_taskbar_visible: () => null,
    // Every answer is a new record with moving levels, as from a running bridge.
    get_bridge_status: () => {
      polls += 1;
      return status({
        enabled: true,
        running: true,
        inputLevelDb: -60 + (polls % 60),
        outputLevelDb: -70 + (polls % 70),
        processedFrames: polls * 16_800,
      });
    },
  });
  // The call log would grow by design; the page's own memory is what is measured.
  core.calls.push = () => 0;
  return { core, polls: () => polls };
}

function heapUsed() {
  (globalThis as { gc?: () => void }).gc?.();
  return process.memoryUsage().heapUsed;
}

afterEach(() => {
  vi.useRealTimers();
  setTransport(null);
  localStorage.clear();
});

it("keeps the heap steady over ten minutes of polling", async () => {
  localStorage.setItem(kKeys.setupComplete, "true");
  localStorage.setItem(kKeys.driverVerified, "true");
  vi.useFakeTimers();
  const { core, polls } = runningCore();
  setTransport(core);
  render(<App />);
  await act(() => vi.advanceTimersByTimeAsync(60_000));
  const before = heapUsed();
  for (let minute = 0; minute < 10; minute++) {
    await act(() => vi.advanceTimersByTimeAsync(60_000));
  }
  const growth = heapUsed() - before;
  console.log(
    `heap over 10 minutes (${polls()} status polls): ${(growth / 1024 / 1024).toFixed(2)} MB`,
  );
  expect(Math.abs(growth)).toBeLessThanOrEqual(kHeapBudgetBytes);
});
