// Fitting the window into the monitor's work area when the page starts.
import type { Monitor, Size } from "../shell";

export const kDefaultSize: Size = { width: 432, height: 700 };
export const kMinSize: Size = { width: 400, height: 440 };
const kMargin = 16;

export interface Fit {
  size: Size;
  minSize: Size;
  center: boolean;
}

export function fitWindow(monitor: Monitor | null): Fit {
  let size = kDefaultSize;
  if (monitor && monitor.scaleFactor > 0) {
    const fit = (physical: number, limit: number) =>
      Math.min(limit, Math.max(1, Math.floor(physical / monitor.scaleFactor) - kMargin));
    size = {
      width: fit(monitor.workArea.size.width, kDefaultSize.width),
      height: fit(monitor.workArea.size.height, kDefaultSize.height),
    };
  }
  return {
    size,
    minSize: {
      width: Math.min(kMinSize.width, size.width),
      height: Math.min(kMinSize.height, size.height),
    },
    center: size.width < kDefaultSize.width || size.height < kDefaultSize.height,
  };
}

export interface SizingWindow {
  setTitle(title: string): Promise<unknown>;
  isMaximized(): Promise<boolean>;
  isFullscreen(): Promise<boolean>;
  currentMonitor(): Promise<Monitor | null>;
  setMinSize(size: Size): Promise<unknown>;
  setSize(size: Size): Promise<unknown>;
  center(): Promise<unknown>;
}

// Runs the start-up sizing; each step only while `alive()` holds. The first failure rejects.
export async function sizeOnStart(win: SizingWindow, alive: () => boolean): Promise<void> {
  await win.setTitle("Nyra NC");
  if (!alive()) return;
  const [maximized, fullscreen] = await Promise.all([win.isMaximized(), win.isFullscreen()]);
  if (!alive() || maximized || fullscreen) return;
  const fit = fitWindow(await win.currentMonitor());
  if (!alive()) return;
  await win.setMinSize(fit.minSize);
  if (!alive()) return;
  await win.setSize(fit.size);
  if (!alive() || !fit.center) return;
  await win.center();
}
