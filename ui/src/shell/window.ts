// Operations on the page's own window ("main"). Sizes are logical pixels; monitors in physical.
import { invoke, listen, type Unlisten } from "./core";

export const kWindowLabel = "main";
export const kResizedEvent = "window-resized";

export interface Size {
  width: number;
  height: number;
}

export interface Monitor {
  scaleFactor: number;
  workArea: { position: { x: number; y: number }; size: Size };
}

function windowCall<T = null>(op: string, extra: Record<string, unknown> = {}) {
  return invoke<T>(`plugin:window|${op}`, { label: kWindowLabel, ...extra });
}

export const appWindow = {
  setTitle: (title: string) => windowCall("set_title", { value: title }),
  isMaximized: () => windowCall<boolean>("is_maximized"),
  isFullscreen: () => windowCall<boolean>("is_fullscreen"),
  currentMonitor: () => windowCall<Monitor | null>("current_monitor"),
  setMinSize: (size: Size) => windowCall("set_min_size", { value: size }),
  setSize: (size: Size) => windowCall("set_size", { value: size }),
  center: () => windowCall("center"),
  minimize: () => windowCall("minimize"),
  toggleMaximize: () => windowCall("toggle_maximize"),
  close: () => windowCall("close"),
  startDragging: () => windowCall("start_dragging"),
  internalToggleMaximize: () => windowCall("internal_toggle_maximize"),
  onResized: (handler: (size: unknown) => void): Promise<Unlisten> =>
    listen(kResizedEvent, handler, { target: { kind: "Window", label: kWindowLabel } }),
};
