// What the driver panel shows for a driver state; the seven states are cases of these flags.
import type { DriverInstallStatus } from "../state/types";

export interface DriverPanelInputs {
  status: DriverInstallStatus;
  hasEndpoint: boolean;
  cableReady: boolean;
  busy: boolean;
  installing: boolean;
  consent: boolean;
}

export interface DriverPanelView {
  phaseNotice: "restart" | "recheck" | null;
  intro: boolean;
  partial: boolean;
  consentBox: boolean;
  consentDisabled: boolean;
  installButton: boolean;
  installEnabled: boolean;
  installLabel: "install" | "launching";
  unavailable: boolean;
  activeNotice: boolean;
}

export function driverPanelView(p: DriverPanelInputs): DriverPanelView {
  const inProgress = p.installing || p.status.busy;
  const offersInstall = !p.cableReady && !p.hasEndpoint;
  return {
    phaseNotice:
      p.status.phase === "restartRequired"
        ? "restart"
        : p.status.phase === "needsCheck"
          ? "recheck"
          : null,
    intro: !p.cableReady,
    partial: !p.cableReady && p.hasEndpoint,
    consentBox: offersInstall,
    consentDisabled: p.busy || inProgress,
    installButton: offersInstall,
    installEnabled: offersInstall && canInstall(p),
    installLabel: inProgress ? "launching" : "install",
    unavailable: offersInstall && !p.status.packaged,
    activeNotice: inProgress,
  };
}

export function canInstall(p: DriverPanelInputs): boolean {
  return (
    p.consent &&
    !p.busy &&
    !p.installing &&
    !p.status.busy &&
    p.status.packaged &&
    p.status.phase !== "restartRequired" &&
    !p.hasEndpoint
  );
}
