export {
  hasCoreLink,
  invoke,
  listen,
  setTransport,
  type EventHandler,
  type Unlisten,
} from "./core";
export type { Transport, CallMessage, ShellMessage, ReplyMessage, EventMessage } from "./transport";
export { detectTransport, kNotConnected } from "./transport";
export { appWindow, kWindowLabel, kResizedEvent, type Monitor, type Size } from "./window";
export { installDragRegions, kDragAttribute, startsDrag, handleDragPress } from "./drag";
