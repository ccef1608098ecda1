// @vitest-environment node
import { describe, expect, it } from "vitest";
import { gate, initialNavigation, isSetupOpen, navigate, type Navigation } from "./navigation";

const at = (page: Navigation["page"], origin: Navigation["page"] = "main", tab = "general") =>
  ({ page, settingsOrigin: origin, settingsTab: tab }) as Navigation;

describe("initialNavigation", () => {
  it.each([
    [true, true, "main"],
    [true, false, "setup"],
    [false, true, "setup"],
    [false, false, "setup"],
  ])("complete %s, verified %s → %s", (complete, verified, page) => {
    expect(initialNavigation(complete, verified)).toEqual(at(page as Navigation["page"]));
  });
});

describe("navigate", () => {
  it.each([
    ["settings from main", at("main"), { type: "settings" }, at("settings", "main")],
    ["settings from setup", at("setup"), { type: "settings" }, at("settings", "setup")],
    [
      "settings with a tab",
      at("main"),
      { type: "settings", tab: "about" },
      at("settings", "main", "about"),
    ],
    // Asking for settings again keeps where they were first opened from.
    [
      "settings while on settings",
      at("settings", "setup", "audio"),
      { type: "settings" },
      at("settings", "setup", "general"),
    ],
    [
      "back from settings",
      at("settings", "setup", "audio"),
      { type: "back" },
      at("setup", "setup", "audio"),
    ],
    ["back on main", at("main"), { type: "back" }, at("main")],
    ["back on setup", at("setup", "setup"), { type: "back" }, at("setup", "setup")],
    ["main resets origin and tab", at("settings", "setup", "about"), { type: "main" }, at("main")],
    [
      "setup keeps origin and tab",
      at("settings", "main", "audio"),
      { type: "setup" },
      at("setup", "main", "audio"),
    ],
  ] as const)("%s", (_, state, action, expected) => {
    expect(navigate(state, action)).toEqual(expected);
  });
});

describe("gate", () => {
  it("turns main into setup while the driver is not verified", () => {
    expect(gate({ type: "main" }, false)).toEqual({ type: "setup" });
    expect(gate({ type: "main" }, true)).toEqual({ type: "main" });
  });

  it("lets every other action through", () => {
    for (const action of [{ type: "settings" }, { type: "back" }, { type: "setup" }] as const) {
      expect(gate(action, false)).toBe(action);
    }
  });
});

describe("isSetupOpen", () => {
  it.each([
    [at("setup"), true],
    [at("settings", "setup"), true],
    [at("settings", "main"), false],
    [at("main"), false],
  ])("%j → %s", (state, open) => {
    expect(isSetupOpen(state)).toBe(open);
  });
});
