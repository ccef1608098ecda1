// Installing VB-CABLE from the bundled package, with consent, inside the guide's second step.
import { useState } from "react";
import { api } from "../state/api";
import type { Language } from "../state/preferences";
import type { DriverInstallStatus, InstallOutcome, Platform } from "../state/types";
import { panelTexts } from "../texts/driverPanel";
import { canInstall, driverPanelView } from "./driverPanelRules";
import { useAlive } from "./useAlive";

export interface DriverPanelProps {
  language: Language;
  platform: Platform;
  status: DriverInstallStatus;
  hasEndpoint: boolean;
  cableReady: boolean;
  busy: boolean;
  onInstall: (consent: boolean) => Promise<InstallOutcome>;
  onError: (error: unknown) => void;
}

export function DriverPanel(p: DriverPanelProps) {
  const { texts: t, label } = panelTexts(p.platform, p.language);
  const alive = useAlive();
  const [consent, setConsent] = useState(false);
  const [attempt, setAttempt] = useState<{ outcome: InstallOutcome | null; installing: boolean }>({
    outcome: null,
    installing: false,
  });
  const inputs = {
    status: p.status,
    hasEndpoint: p.hasEndpoint,
    cableReady: p.cableReady,
    busy: p.busy,
    installing: attempt.installing,
    consent,
  };
  const view = driverPanelView(inputs);

  const install = async () => {
    if (!canInstall(inputs)) return;
    setAttempt({ outcome: null, installing: true });
    try {
      const outcome = await p.onInstall(consent);
      if (alive()) setAttempt({ outcome, installing: false });
    } catch (error) {
      if (alive()) setAttempt({ outcome: null, installing: false });
      p.onError(error);
    }
  };

  return (
    <section className="driver-install-panel" aria-label={label}>
      <p className="pane-note">{t.license}</p>
      {t.terms !== null && (
        <button
          type="button"
          className="text-button"
          onClick={() => void api.openVbCableLicense().catch(p.onError)}
        >
          {t.terms}
        </button>
      )}
      {view.phaseNotice && (
        <div className="notice warning" role="status">
          {t[view.phaseNotice]}
        </div>
      )}
      {view.intro && <p>{t.intro}</p>}
      {view.partial && <div className="notice">{t.partial}</div>}
      {view.consentBox && (
        <label className="setup-confirm">
          <input
            type="checkbox"
            checked={consent}
            disabled={view.consentDisabled}
            onChange={(e) => setConsent(e.target.checked)}
          />
          <span>{t.consent}</span>
        </label>
      )}
      {view.installButton && (
        <button
          type="button"
          className="secondary-button"
          disabled={!view.installEnabled}
          onClick={() => void install()}
        >
          {t[view.installLabel]}
        </button>
      )}
      {view.unavailable && <div className="notice error">{t.unavailable}</div>}
      {view.activeNotice && (
        <div className="notice" role="status">
          {t.active}
        </div>
      )}
      {attempt.outcome && t[attempt.outcome] && (
        <div className="notice" role="status">
          {t[attempt.outcome]}
        </div>
      )}
    </section>
  );
}
