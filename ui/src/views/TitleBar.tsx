// The page's own title bar: drag area, status badge, settings/back, app menu, window controls.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { appWindow, kDragAttribute } from "../shell";
import type { PageAction } from "../state/navigation";
import { api } from "../state/api";
import { titleBarTexts as t } from "../texts/titleBar";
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
  if (waiting) return t.waiting;
  if (running) return t.running;
  return screen === "main" ? t.stopped : "";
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
  const backLabel = setupOpen ? t.backToSetup : t.backToMain;
  const maximizeLabel = maximized ? t.restore : t.maximize;

  return (
    <header className="app-header" aria-label={t.barLabel} {...deep}>
      <div className="titlebar-drag-area" {...deep}>
        {screen === "main" ? <WaveformIcon /> : <GearIcon />}
        <span className="window-title">{t.title}</span>
        <span className={running ? "header-state running" : "header-state"}>
          {badgeText(screen, running, waiting)}
        </span>
      </div>
      <div className="titlebar-tools" {...noDrag}>
        <button
          type="button"
          className="icon-button"
          title={onSettings ? backLabel : t.settings}
          aria-label={onSettings ? backLabel : t.settings}
          onClick={() => act(onSettings ? { type: "back" } : { type: "settings" })}
        >
          {onSettings ? <BackIcon /> : <GearIcon />}
        </button>
        <div className="app-menu-anchor" ref={anchor}>
          <button
            type="button"
            className={menuOpen ? "icon-button open" : "icon-button"}
            title={t.appMenu}
            aria-label={t.appMenu}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
          >
            <MoreIcon />
          </button>
          {menuOpen && (
            <div className="app-menu" role="menu" aria-label={t.appMenu}>
              <MenuItem
                icon={<WaveformIcon />}
                hint={t.homeHint}
                current={screen === "main"}
                onClick={() => act({ type: "main" })}
              >
                {t.noiseCancellation}
              </MenuItem>
              <MenuItem
                icon={<GearIcon />}
                hint={t.settingsHint}
                current={screen === "settings"}
                onClick={() => act({ type: "settings" })}
              >
                {t.settings}
              </MenuItem>
              <MenuItem icon={<InfoIcon />} onClick={() => act({ type: "setup" })}>
                {t.setupGuide}
              </MenuItem>
              <div className="menu-separator" role="separator" />
              <MenuItem icon={<CloseIcon />} onClick={run(api.hideToTray)}>
                {t.hide}
              </MenuItem>
              <MenuItem
                icon={
                  <span className="quit-glyph" aria-hidden="true">
                    ×
                  </span>
                }
                onClick={run(api.quitApp)}
              >
                {t.quit}
              </MenuItem>
            </div>
          )}
        </div>
      </div>
      <div className="window-controls" role="group" aria-label={t.windowControls} {...noDrag}>
        <button
          type="button"
          className="window-control"
          title={t.minimize}
          aria-label={t.minimize}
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
          title={t.closeTitle}
          aria-label={t.closeLabel}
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
