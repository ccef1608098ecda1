// Which page shows, and the one gate every navigation passes.

export type Page = "main" | "settings" | "setup";
export type SettingsTab = "general" | "audio" | "about";

export interface Navigation {
  page: Page;
  settingsOrigin: Page;
  settingsTab: SettingsTab;
}

export type PageAction =
  { type: "settings"; tab?: SettingsTab } | { type: "back" } | { type: "main" } | { type: "setup" };

export function initialNavigation(setupComplete: boolean, driverCheckPassed: boolean): Navigation {
  return {
    page: setupComplete && driverCheckPassed ? "main" : "setup",
    settingsOrigin: "main",
    settingsTab: "general",
  };
}

export function navigate(state: Navigation, action: PageAction): Navigation {
  switch (action.type) {
    case "settings":
      return {
        page: "settings",
        settingsOrigin: state.page === "settings" ? state.settingsOrigin : state.page,
        settingsTab: action.tab ?? "general",
      };
    case "back":
      return state.page === "settings" ? { ...state, page: state.settingsOrigin } : state;
    case "main":
      return { page: "main", settingsOrigin: "main", settingsTab: "general" };
    case "setup":
      return { ...state, page: "setup" };
  }
}

// The main page is refused while the driver is not verified: the guide opens instead.
export function gate(action: PageAction, driverVerified: boolean): PageAction {
  return action.type === "main" && !driverVerified ? { type: "setup" } : action;
}

export function isSetupOpen(state: Navigation): boolean {
  return state.page === "setup" || (state.page === "settings" && state.settingsOrigin === "setup");
}
