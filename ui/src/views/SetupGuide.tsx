// The four-step setup guide, in English or Russian.
import { useEffect, useRef, useState } from "react";
import { api } from "../state/api";
import { kKeys, readLanguage, safeStorage, writeKey, type Language } from "../state/preferences";
import type {
  AudioDevice,
  BridgeStatus,
  DriverInstallStatus,
  InstallOutcome,
  Platform,
} from "../state/types";
import { findVbCablePair, physicalInputs } from "../state/vbcable";
import { guideTexts } from "../texts/setupGuide";
import { DriverPanel } from "./DriverPanel";
import {
  correctedStep,
  initialProofs,
  mayContinue,
  mayFinish,
  updateProofs,
  type Step,
  type StepInputs,
} from "./guideRules";
import { useAlive } from "./useAlive";

export interface SetupGuideProps {
  active: boolean;
  platform: Platform;
  devices: AudioDevice[];
  inputId: string;
  status: BridgeStatus;
  driverInstall: DriverInstallStatus;
  driverVerified: boolean;
  busy: boolean;
  loading: boolean;
  error: string | null;
  processingEnabled: boolean;
  onInput: (id: string) => void;
  onRefresh: () => Promise<unknown>;
  // The periodic device re-check: like `onRefresh`, but it leaves a shown error in place.
  onRecheck: () => Promise<unknown>;
  onStart: () => Promise<unknown>;
  onStop: () => Promise<unknown>;
  onInstallDriver: (consent: boolean) => Promise<InstallOutcome>;
  onVerifyDriver: () => Promise<boolean>;
  onClose: () => void;
  onComplete: () => void;
  onError: (error: unknown) => void;
  // Failures of the driver panel: installing the virtual microphone, the licence link.
  onInstallError: (error: unknown) => void;
}

const kRefreshMs = 4000;

export function SetupGuide(p: SetupGuideProps) {
  const alive = useAlive();
  const [language, setLanguage] = useState<Language>(() =>
    readLanguage(safeStorage(), navigator.language ?? ""),
  );
  const [step, setStep] = useState<Step>(1);
  const [verifying, setVerifying] = useState(false);
  const [proofs, setProofs] = useState(initialProofs);
  const [confirmed, setConfirmed] = useState(false);
  const t = guideTexts(p.platform, language);

  const processing = p.status.enabled || p.status.running;
  const pair = findVbCablePair(p.devices);
  const pairPresent = pair.input !== undefined && pair.output !== undefined;
  const microphones = physicalInputs(p.devices);

  useEffect(() => writeKey(safeStorage(), kKeys.setupLanguage, language), [language]);

  // A new microphone or processing choice starts the proofs and the confirmation afresh.
  const proofBasis = useRef({ inputId: p.inputId, processingEnabled: p.processingEnabled });
  useEffect(() => {
    const basis = proofBasis.current;
    const changed = basis.inputId !== p.inputId || basis.processingEnabled !== p.processingEnabled;
    proofBasis.current = { inputId: p.inputId, processingEnabled: p.processingEnabled };
    if (changed) setConfirmed(false);
    setProofs((current) =>
      updateProofs(changed ? initialProofs : current, p.status, p.processingEnabled),
    );
  }, [p.status, p.processingEnabled, p.inputId]);

  useEffect(() => {
    setStep((s) =>
      correctedStep(s, p.loading, pairPresent, p.driverVerified, p.driverInstall.phase),
    );
  }, [step, p.loading, pairPresent, p.driverVerified, p.driverInstall.phase]);

  const refreshing = p.active && step === 2 && !processing && !p.busy && !p.driverInstall.busy;
  const onRecheck = useRef(p.onRecheck);
  onRecheck.current = p.onRecheck;
  useEffect(() => {
    if (!refreshing) return;
    const timer = setInterval(() => void onRecheck.current(), kRefreshMs);
    return () => clearInterval(timer);
  }, [refreshing]);

  const stepInputs: StepInputs = {
    step,
    loading: p.loading,
    error: p.error,
    lastError: p.status.lastError,
    pairPresent,
    driverVerified: p.driverVerified,
    driverInstall: p.driverInstall,
    proofs,
    inputId: p.inputId,
    devices: p.devices,
    confirmed,
  };
  const primaryAllowed = step === 4 ? mayFinish(stepInputs) : mayContinue(stepInputs);
  const primaryText = verifying
    ? t.checking
    : step === 4
      ? t.finish
      : step === 2
        ? t.verify
        : t.next;
  const catchTo = (operation: () => Promise<unknown>) => () => void operation().catch(p.onError);

  const onPrimary = async () => {
    if (p.busy || verifying || !primaryAllowed) return;
    if (step === 2) {
      setVerifying(true);
      try {
        if ((await p.onVerifyDriver()) && alive()) setStep(3);
      } catch (error) {
        p.onError(error);
      } finally {
        if (alive()) setVerifying(false);
      }
    } else if (step === 4) {
      p.onComplete();
    } else {
      setStep((step + 1) as Step);
    }
  };

  const shownError = p.error ?? p.status.lastError;
  // A new error is brought into view: on a long step it would otherwise sit below the fold.
  const errorNotice = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (shownError !== null && p.active)
      errorNotice.current?.scrollIntoView?.({ block: "nearest" });
  }, [shownError, p.active, step]);
  const endpoint = (name: string, found: boolean) => (
    <li className={found ? "setup-ok" : undefined}>
      {found ? "✓ " : "○ "}
      {name} — {found ? t.endpointFound : t.endpointMissing}
    </li>
  );

  return (
    <div className="onboarding-screen" hidden={!p.active} inert={!p.active}>
      <div className="setup-language">
        {(["ru", "en"] as const).map((lang) => (
          <button
            key={lang}
            type="button"
            aria-pressed={language === lang}
            onClick={() => setLanguage(lang)}
          >
            {lang === "ru" ? "Русский" : "English"}
          </button>
        ))}
      </div>
      <section className="settings-pane setup-pane" aria-label="Setup guide">
        <h2 className="section-heading">
          {step} / 4 · {t.steps[step - 1]}
        </h2>
        <h1 className="setup-title">{[t.title, t.cableTitle, t.micTitle, t.appTitle][step - 1]}</h1>
        {step === 1 && (
          <>
            <p>{t.intro}</p>
            <div className="notice">{t.route}</div>
            <p>{t.why}</p>
          </>
        )}
        {step === 2 && (
          <>
            <div className={pairPresent ? "notice setup-ok" : "notice warning"} role="status">
              {p.loading ? t.checking : pairPresent ? t.found : t.absent}
            </div>
            {!p.loading && (
              <ul className="setup-endpoints" aria-label={t.steps[1]}>
                {endpoint("CABLE Input", pair.input !== undefined)}
                {endpoint("CABLE Output", pair.output !== undefined)}
              </ul>
            )}
            {!pairPresent && <p>{t.cableRequired}</p>}
            <DriverPanel
              language={language}
              platform={p.platform}
              status={p.driverInstall}
              hasEndpoint={pair.input !== undefined || pair.output !== undefined}
              cableReady={pairPresent}
              busy={p.busy || p.loading || processing}
              onInstall={p.onInstallDriver}
              onError={p.onInstallError}
            />
            <p className="pane-note">{p.driverVerified && pairPresent ? t.verified : t.required}</p>
            <button
              type="button"
              className="secondary-button"
              disabled={p.loading || verifying || processing}
              onClick={catchTo(p.onRefresh)}
            >
              {p.loading ? t.checking : t.check}
            </button>
            <p>{t.disabled}</p>
            <button type="button" className="text-button" onClick={catchTo(api.openSoundSettings)}>
              {t.soundSettings}
            </button>
          </>
        )}
        {step === 3 && (
          <>
            <p>{t.micHelp}</p>
            <select
              aria-label={t.select}
              value={p.inputId}
              disabled={processing || p.busy}
              onChange={(e) => p.onInput(e.target.value)}
            >
              <option value="">{t.select}</option>
              {microphones.map((d) => (
                <option key={d.id} value={d.id}>
                  {d.name}
                </option>
              ))}
            </select>
            {microphones.length === 0 && (
              <>
                <div className="notice warning">{t.missingMic}</div>
                <button
                  type="button"
                  className="text-button"
                  onClick={catchTo(api.openMicrophoneSettings)}
                >
                  {t.privacy}
                </button>{" "}
                <button type="button" className="text-button" onClick={catchTo(p.onRefresh)}>
                  {t.check}
                </button>
              </>
            )}
            <ul className="setup-proof">
              <li className={proofs.inputSeen ? "passed" : undefined}>
                {proofs.inputSeen ? `✓ ${t.raw}` : `○ ${t.awaiting}`}
              </li>
              <li className={proofs.processedSeen ? "passed" : undefined}>
                {proofs.processedSeen ? "✓ " : "○ "}
                {t.cleaned}
              </li>
            </ul>
            <button
              type="button"
              className="secondary-button"
              disabled={
                p.busy ||
                (!processing &&
                  (p.loading || !p.driverVerified || p.inputId === "" || !pairPresent))
              }
              onClick={catchTo(processing ? p.onStop : p.onStart)}
            >
              {processing ? t.stop : t.start}
            </button>
            {processing && <div className="notice">{t.running}</div>}
            <div>
              <button
                type="button"
                className="text-button"
                disabled={!p.driverVerified || p.busy}
                onClick={p.onClose}
              >
                {t.laterMic}
              </button>
            </div>
          </>
        )}
        {step === 4 && (
          <>
            <p>{t.appHelp}</p>
            <ol className="setup-instructions">
              {t.apps.map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ol>
            <label className="setup-confirm">
              <input
                type="checkbox"
                checked={confirmed}
                onChange={(e) => setConfirmed(e.target.checked)}
              />
              <span>{t.confirmation}</span>
            </label>
            <p className="pane-note">{t.honest}</p>
            <p>{t.tips}</p>
            <details>
              <summary>{t.settingsTitle}</summary>
              {t.settingsHelp.map((line) => (
                <p key={line}>{line}</p>
              ))}
            </details>
          </>
        )}
        {shownError !== null && (
          <div className="notice error" ref={errorNotice}>
            {shownError}
          </div>
        )}
      </section>
      <footer className="setup-footer">
        {step === 1 && !p.driverVerified ? (
          <span className="setup-required">{t.required}</span>
        ) : (
          <button
            type="button"
            className="text-button"
            disabled={verifying}
            onClick={step === 1 ? p.onClose : () => setStep((step - 1) as Step)}
          >
            {step === 1 ? t.later : t.back}
          </button>
        )}
        <button
          type="button"
          className="primary-button"
          disabled={p.busy || verifying || !primaryAllowed}
          onClick={() => void onPrimary()}
        >
          {primaryText}
        </button>
      </footer>
    </div>
  );
}
