// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Monitor, Size } from "../shell";
import { fitWindow, sizeOnStart, type SizingWindow } from "./sizing";

const monitor = (width: number, height: number, scaleFactor: number): Monitor => ({
  scaleFactor,
  workArea: { position: { x: 0, y: 0 }, size: { width, height } },
});

describe("fitWindow", () => {
  it.each([
    ["1366×728 at 1.25", monitor(1366, 728, 1.25), [432, 566], [400, 440], true],
    ["300×300 logical", monitor(300, 300, 1), [284, 284], [284, 284], true],
    ["600×600 at 2", monitor(600, 600, 2), [284, 284], [284, 284], true],
    ["large", monitor(2560, 1400, 1), [432, 700], [400, 440], false],
    // Width fits, height does not.
    ["short", monitor(1920, 700, 1), [432, 684], [400, 440], true],
    ["no monitor", null, [432, 700], [400, 440], false],
    ["scale 0", monitor(1000, 1000, 0), [432, 700], [400, 440], false],
    ["a degenerate work area", monitor(0, 10, 1), [1, 1], [1, 1], true],
  ] as const)("%s", (_, m, size, minSize, center) => {
    expect(fitWindow(m)).toEqual({
      size: { width: size[0], height: size[1] },
      minSize: { width: minSize[0], height: minSize[1] },
      center,
    });
  });
});

// A window that records the operations in order.
function recordingWindow(state: {
  maximized?: boolean;
  fullscreen?: boolean;
  monitor?: Monitor | null;
  fail?: string;
}) {
  const log: string[] = [];
  const step = (name: string, value: unknown = null) => {
    log.push(name);
    return state.fail === name ? Promise.reject(`${name} failed`) : Promise.resolve(value);
  };
  const win: SizingWindow = {
    setTitle: (title: string) => step(`title ${title}`),
    isMaximized: () => step("isMaximized", state.maximized ?? false) as Promise<boolean>,
    isFullscreen: () => step("isFullscreen", state.fullscreen ?? false) as Promise<boolean>,
    currentMonitor: () => step("currentMonitor", state.monitor ?? null) as Promise<Monitor | null>,
    setMinSize: (s: Size) => step(`min ${s.width}x${s.height}`),
    setSize: (s: Size) => step(`size ${s.width}x${s.height}`),
    center: () => step("center"),
  };
  return { win, log };
}

describe("sizeOnStart", () => {
  it("fits and centres a small work area", async () => {
    const { win, log } = recordingWindow({ monitor: monitor(1366, 728, 1.25) });
    await sizeOnStart(win, () => true);
    expect(log).toEqual([
      "title Nyra NC",
      "isMaximized",
      "isFullscreen",
      "currentMonitor",
      "min 400x440",
      "size 432x566",
      "center",
    ]);
  });

  it("does not centre without a monitor", async () => {
    const { win, log } = recordingWindow({ monitor: null });
    await sizeOnStart(win, () => true);
    expect(log.slice(-2)).toEqual(["min 400x440", "size 432x700"]);
  });

  it.each([{ maximized: true }, { fullscreen: true }])("only sets the title when %j", async (s) => {
    const { win, log } = recordingWindow(s);
    await sizeOnStart(win, () => true);
    expect(log).toEqual(["title Nyra NC", "isMaximized", "isFullscreen"]);
  });

  it("stops at the first failure and reports it", async () => {
    const { win, log } = recordingWindow({ monitor: monitor(300, 300, 1), fail: "min 284x284" });
    await expect(sizeOnStart(win, () => true)).rejects.toBe("min 284x284 failed");
    expect(log.at(-1)).toBe("min 284x284");
  });

  it("stops once the page is gone", async () => {
    const { win, log } = recordingWindow({ monitor: monitor(300, 300, 1) });
    let alive = true;
    const done = sizeOnStart(win, () => alive);
    alive = false;
    await done;
    expect(log).toEqual(["title Nyra NC"]);
  });
});
