// The page's own title bar: drag area, status badge, settings/back, app menu, window controls.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { appWindow, kDragAttribute } from "../shell";
import type { PageAction } from "../state/navigation";
import { api } from "../state/api";
import {
  BackIcon,
  CloseIcon,
  GearIcon,
  InfoIcon,
  MaximizeIcon,
  MinimizeIcon,
  MoreIcon,
  RestoreIcon,
  WaveformIcon,
} from "./icons";

export interface TitleBarProps {
  screen: "main" | "settings";
  setupOpen: boolean;
  running: boolean;
  waiting: boolean;
  onAction: (action: PageAction) => void;
  onError: (error: unknown) => void;
}

const deep = { [kDragAttribute]: "deep" };
const noDrag = { [kDragAttribute]: "false" };

export function badgeText(screen: string, running: boolean, waiting: boolean): string {
  if (waiting) return "WAITING";
  if (running) return "RUNNING";
  return screen === "main" ? "STOPPED" : "";
}

export function TitleBar({
  screen,
  setupOpen,
  running,
  waiting,
  onAction,
  onError,
}: TitleBarProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [maximized, setMaximized] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const latestError = useRef(onError);
  latestError.current = onError;

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    const readMaximized = () =>
      appWindow
        .isMaximized()
        .then((value) => alive && setMaximized(value))
        .catch((error) => alive && latestError.current(error));
    void readMaximized();
    appWindow
      .onResized(() => void readMaximized())
      .then((stop) => (alive ? (unlisten = stop) : stop()))
      .catch((error) => alive && latestError.current(error));
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (event: PointerEvent) => {
      if (!anchor.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setMenuOpen(false);
    };
    document.addEventListener("pointerdown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [menuOpen]);

  const act = (action: PageAction) => {
    setMenuOpen(false);
    onAction(action);
  };
  const run = (operation: () => Promise<unknown>) => () => void operation().catch(onError);
  const onSettings = screen === "settings";
  const backLabel = setupOpen ? "Back to setup guide" : "Back to noise cancellation";
  const maximizeLabel = maximized ? "Restore window" : "Maximize";

  return (
    <header className="app-header" aria-label="Nyra NC title bar" {...deep}>
      <div className="titlebar-drag-area" {...deep}>
        {screen === "main" ? <WaveformIcon /> : <GearIcon />}
        <span className="window-title">Nyra NC</span>
        <span className={running ? "header-state running" : "header-state"}>
          {badgeText(screen, running, waiting)}
        </span>
      </div>
      <div className="titlebar-tools" {...noDrag}>
        <button
          type="button"
          className="icon-button"
          title={onSettings ? backLabel : "Settings"}
          aria-label={onSettings ? backLabel : "Settings"}
          onClick={() => act(onSettings ? { type: "back" } : { type: "settings" })}
        >
          {onSettings ? <BackIcon /> : <GearIcon />}
        </button>
        <div className="app-menu-anchor" ref={anchor}>
          <button
            type="button"
            className={menuOpen ? "icon-button open" : "icon-button"}
            title="App menu"
            aria-label="App menu"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
          >
            <MoreIcon />
          </button>
          {menuOpen && (
            <div className="app-menu" role="menu" aria-label="App menu">
              <MenuItem
                icon={<WaveformIcon />}
                hint="Home"
                current={screen === "main"}
                onClick={() => act({ type: "main" })}
              >
                Noise cancellation
              </MenuItem>
              <MenuItem
                icon={<GearIcon />}
                hint="Ctrl ,"
                current={screen === "settings"}
                onClick={() => act({ type: "settings" })}
              >
                Settings
              </MenuItem>
              <MenuItem icon={<InfoIcon />} onClick={() => act({ type: "setup" })}>
                Setup guide
              </MenuItem>
              <div className="menu-separator" role="separator" />
              <MenuItem icon={<CloseIcon />} onClick={run(api.hideToTray)}>
                Hide to notification area
              </MenuItem>
              <MenuItem
                icon={
                  <span className="quit-glyph" aria-hidden="true">
                    ×
                  </span>
                }
                onClick={run(api.quitApp)}
              >
                Quit Nyra NC
              </MenuItem>
            </div>
          )}
        </div>
      </div>
      <div className="window-controls" role="group" aria-label="Window controls" {...noDrag}>
        <button
          type="button"
          className="window-control"
          title="Minimize"
          aria-label="Minimize"
          onClick={run(appWindow.minimize)}
        >
          <MinimizeIcon />
        </button>
        <button
          type="button"
          className="window-control"
          title={maximizeLabel}
          aria-label={maximizeLabel}
          onClick={run(appWindow.toggleMaximize)}
        >
          {maximized ? <RestoreIcon /> : <MaximizeIcon />}
        </button>
        <button
          type="button"
          className="window-control close-window"
          title="Close to notification area — noise cancellation keeps running"
          aria-label="Close to notification area"
          onClick={run(appWindow.close)}
        >
          <CloseIcon size={14} />
        </button>
      </div>
    </header>
  );
}

function MenuItem(props: {
  icon: ReactNode;
  hint?: string;
  current?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      className={props.current ? "current" : undefined}
      aria-current={props.current ? "page" : undefined}
      onClick={props.onClick}
    >
      {props.icon}
      <span>{props.children}</span>
      {props.hint ? <span className="kbd">{props.hint}</span> : <span />}
    </button>
  );
}
