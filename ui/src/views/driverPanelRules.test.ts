// @vitest-environment node
import { describe, expect, it } from "vitest";
import { driverPanelView, type DriverPanelInputs } from "./driverPanelRules";

const notInstalled: DriverPanelInputs = {
  status: { busy: false, packaged: true, phase: "none" },
  hasEndpoint: false,
  cableReady: false,
  busy: false,
  installing: false,
  consent: true,
};

describe("driverPanelView: the seven driver states", () => {
  it("ready: nothing to install", () => {
    const view = driverPanelView({ ...notInstalled, hasEndpoint: true, cableReady: true });
    expect(view).toMatchObject({
      phaseNotice: null,
      intro: false,
      partial: false,
      consentBox: false,
      installButton: false,
      unavailable: false,
    });
  });

  it("partly visible: enable instead of reinstalling", () => {
    const view = driverPanelView({ ...notInstalled, hasEndpoint: true });
    expect(view).toMatchObject({
      intro: true,
      partial: true,
      consentBox: false,
      installButton: false,
    });
  });

  it("not installed: consent and an enabled install button", () => {
    expect(driverPanelView(notInstalled)).toMatchObject({
      intro: true,
      partial: false,
      consentBox: true,
      installButton: true,
      installEnabled: true,
      installLabel: "install",
      unavailable: false,
    });
    expect(driverPanelView({ ...notInstalled, consent: false }).installEnabled).toBe(false);
  });

  it("package missing: disabled button and the missing notice, even with consent", () => {
    const view = driverPanelView({
      ...notInstalled,
      status: { ...notInstalled.status, packaged: false },
    });
    expect(view).toMatchObject({ installButton: true, installEnabled: false, unavailable: true });
  });

  it.each([
    ["by this panel", { installing: true }],
    // The core's busy flag shows an installation whose own flag was lost.
    ["by the core", { status: { busy: true, packaged: true, phase: "none" as const } }],
  ])("installing %s", (_, change) => {
    expect(driverPanelView({ ...notInstalled, ...change })).toMatchObject({
      consentDisabled: true,
      installEnabled: false,
      installLabel: "launching",
      activeNotice: true,
    });
  });

  it("restart pending: warning, install disabled whatever the consent", () => {
    const view = driverPanelView({
      ...notInstalled,
      status: { busy: false, packaged: true, phase: "restartRequired" },
    });
    expect(view).toMatchObject({
      phaseNotice: "restart",
      installButton: true,
      installEnabled: false,
    });
  });

  it("restarted, needs check: warning, installing still possible", () => {
    const view = driverPanelView({
      ...notInstalled,
      status: { busy: false, packaged: true, phase: "needsCheck" },
    });
    expect(view).toMatchObject({ phaseNotice: "recheck", installEnabled: true });
  });

  it("ready with a pending phase still shows the phase", () => {
    const view = driverPanelView({
      ...notInstalled,
      hasEndpoint: true,
      cableReady: true,
      status: { busy: false, packaged: true, phase: "needsCheck" },
    });
    expect(view.phaseNotice).toBe("recheck");
  });

  it("a busy guide disables consent and install", () => {
    expect(driverPanelView({ ...notInstalled, busy: true })).toMatchObject({
      consentDisabled: true,
      installEnabled: false,
    });
  });
});
