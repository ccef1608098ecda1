import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../shell";
import { FakeCore, kWindowHandlers } from "../testing/fakeCore";
import { TitleBar, badgeText, type TitleBarProps } from "./TitleBar";

afterEach(() => setTransport(null));

function bar(change: Partial<TitleBarProps> = {}) {
  const core = new FakeCore({ ...kWindowHandlers });
  setTransport(core);
  const p: TitleBarProps = {
    screen: "main",
    setupOpen: false,
    running: false,
    waiting: false,
    onAction: vi.fn(),
    onError: vi.fn(),
    ...change,
  };
  render(<TitleBar {...p} />);
  return { p, core };
}

describe("badgeText", () => {
  it.each([
    ["main", true, true, "WAITING"],
    ["settings", true, true, "WAITING"],
    ["main", true, false, "RUNNING"],
    ["settings", true, false, "RUNNING"],
    ["main", false, false, "STOPPED"],
    ["settings", false, false, ""],
  ])("%s, running %s, waiting %s → %j", (screenName, running, waiting, text) => {
    expect(badgeText(screenName, running, waiting)).toBe(text);
  });
});

describe("the settings button", () => {
  it.each([
    [{ screen: "main" as const }, "Settings", { type: "settings" }],
    [{ screen: "settings" as const }, "Back to noise cancellation", { type: "back" }],
    [{ screen: "settings" as const, setupOpen: true }, "Back to setup guide", { type: "back" }],
  ])("%j reads %s", (change, label, action) => {
    const { p } = bar(change);
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(p.onAction).toHaveBeenCalledWith(action);
  });
});

describe("the app menu", () => {
  it("closes on an outside press and on Escape, and marks the current page", () => {
    bar({ screen: "settings" });
    const button = screen.getByRole("button", { name: "App menu" });
    fireEvent.click(button);
    expect(button).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByRole("menuitem", { name: /Settings/ })).toHaveClass("current");
    expect(screen.getByRole("menuitem", { name: /Noise cancellation/ })).not.toHaveClass("current");
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(button);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("stays open after hiding to the notification area", async () => {
    const { core } = bar();
    core.handlers.hide_to_tray = () => null;
    fireEvent.click(screen.getByRole("button", { name: "App menu" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Hide to notification area/ }));
    expect(screen.getByRole("menu")).toBeInTheDocument();
    await Promise.resolve();
    expect(core.callsOf("hide_to_tray")).toEqual([{}]);
  });
});

describe("the maximise button", () => {
  it("follows the window after a resize", async () => {
    const { core } = bar();
    let maximized = false;
    core.handlers["plugin:window|is_maximized"] = () => maximized;
    await screen.findByRole("button", { name: "Maximize" });
    await vi.waitFor(() =>
      expect(core.callsOf("plugin:event|listen")).toContainEqual(
        expect.objectContaining({ event: "window-resized" }),
      ),
    );
    maximized = true;
    core.emit("window-resized", { width: 1920, height: 1040 });
    expect(await screen.findByRole("button", { name: "Restore window" })).toBeInTheDocument();
  });
});
