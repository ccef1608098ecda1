// Preferences and information about the application, in three tabs; English only.
import { useState, type ReactNode } from "react";
import { api, errorText } from "../state/api";
import type { SettingsTab } from "../state/navigation";
import type {
  AudioDevice,
  BridgeStatus,
  NoiseModeInfo,
  Platform,
  UpdateInfo,
} from "../state/types";
import { NoiseModeRow, RefreshRow, VirtualMicrophoneRow, deviceLabel } from "./controls";
import { GearIcon, InfoIcon, MicrophoneIcon, SpeakerIcon } from "./icons";
import { settingsTexts as t, settingsTextsFor } from "../texts/settings";
import { useAlive } from "./useAlive";

export interface SettingsPageProps {
  platform: Platform;
  initialTab: SettingsTab;
  onReturnToSetup?: () => void;
  onSetup: () => void;
  status: BridgeStatus;
  busy: boolean;
  loading: boolean;
  inputs: AudioDevice[];
  inputId: string;
  onInputChange: (id: string) => void;
  onRefresh: () => void;
  virtualMicrophone: string;
  noiseMode: string;
  noiseModes: NoiseModeInfo[];
  onNoiseModeChange: (id: string) => void;
  speechControl: boolean;
  onSpeechControlChange: (value: boolean) => void;
  autoPause: boolean;
  onAutoPauseChange: (value: boolean) => void;
  lowLatency: boolean;
  onLowLatencyChange: (value: boolean) => void;
  showInTaskbar: boolean;
  onShowInTaskbarChange: (value: boolean) => void;
  version: string;
  buildFingerprint: string;
  updatesConfigured: boolean;
  onUpdateBusy: (busy: boolean) => void;
}

const kTabs: { id: SettingsTab; label: string; icon: ReactNode }[] = [
  { id: "general", label: t.general, icon: <GearIcon /> },
  { id: "audio", label: t.audio, icon: <SpeakerIcon /> },
  { id: "about", label: t.about, icon: <InfoIcon /> },
];

function Row({ label, note, children }: { label: string; note?: string; children: ReactNode }) {
  return (
    <label className="row">
      <span className="row-key">
        {label}
        {note && <small>{note}</small>}
      </span>
      {children}
    </label>
  );
}

function Toggle(props: {
  label: string;
  note: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (value: boolean) => void;
}) {
  return (
    <Row label={props.label} note={props.note}>
      <span className="toggle-control">
        <input
          type="checkbox"
          role="switch"
          checked={props.checked}
          disabled={props.disabled}
          onChange={(e) => props.onChange(e.target.checked)}
        />
        <span className="toggle-track" aria-hidden="true">
          <span />
        </span>
      </span>
    </Row>
  );
}

export function SettingsPage(p: SettingsPageProps) {
  const [tab, setTab] = useState<SettingsTab>(p.initialTab);
  const processing = p.status.enabled || p.status.running;
  const locked = processing || p.busy;

  return (
    <div className="settings-screen">
      <nav className="settings-tabs" aria-label={t.sections}>
        {kTabs.map((entry) => (
          <button
            key={entry.id}
            type="button"
            id={entry.id}
            aria-current={tab === entry.id ? "page" : undefined}
            onClick={() => setTab(entry.id)}
          >
            {entry.icon}
            <span>{entry.label}</span>
          </button>
        ))}
      </nav>
      <div className="settings-pane">
        {tab === "general" && (
          <>
            <h2 className="section-heading">{t.windowHeading}</h2>
            <div className="group">
              <div className="row">
                <span className="row-key">{t.trayIcon}</span>
                <span className="status-value ok">{t.active}</span>
              </div>
              <Toggle
                label={t.showInTaskbar}
                note={t.showInTaskbarNote}
                checked={p.showInTaskbar}
                onChange={p.onShowInTaskbarChange}
              />
              <div className="row">
                <span className="row-key">
                  {t.closing}
                  <small>{t.closingNote}</small>
                </span>
                <span className="row-value">{t.hide}</span>
              </div>
              <div className="row">
                <span className="row-key">{t.shortcut}</span>
                <kbd className="kbd">{t.shortcutKeys}</kbd>
              </div>
            </div>
            <h2 className="section-heading spaced">{t.ncHeading}</h2>
            <div className="group">
              <Toggle
                label={t.speechControl}
                note={t.speechControlNote}
                checked={p.speechControl}
                disabled={locked}
                onChange={p.onSpeechControlChange}
              />
              <Toggle
                label={t.autoPause}
                note={t.autoPauseNote}
                checked={p.autoPause}
                disabled={locked}
                onChange={p.onAutoPauseChange}
              />
            </div>
            <p className="pane-note">{t.pausesNote}</p>
            <p className="pane-note">{t.autoPauseHelp}</p>
            <p className="pane-note">{t.trayHelp}</p>
            <button type="button" className="text-button setup-reopen" onClick={p.onSetup}>
              {t.setupGuide}
            </button>
          </>
        )}
        {tab === "audio" && (
          <>
            <h2 className="section-heading">{t.audioHeading}</h2>
            <div className="group">
              <Row label={t.microphone} note={t.microphoneNote}>
                <select
                  className="compact-select"
                  value={p.inputId}
                  disabled={locked}
                  onChange={(e) => p.onInputChange(e.target.value)}
                >
                  {p.inputs.map((d) => (
                    <option key={d.id} value={d.id}>
                      {deviceLabel(d)}
                    </option>
                  ))}
                </select>
              </Row>
              <VirtualMicrophoneRow name={p.virtualMicrophone} />
              <NoiseModeRow
                value={p.noiseMode}
                modes={p.noiseModes}
                disabled={locked || p.loading}
                onChange={p.onNoiseModeChange}
              />
              <Row label={t.response}>
                <select
                  className="compact-select"
                  aria-label={t.response}
                  value={p.lowLatency ? "quick" : "speech"}
                  disabled={locked || !p.speechControl}
                  onChange={(e) => p.onLowLatencyChange(e.target.value === "quick")}
                >
                  <option value="speech">{t.preserveSpeech}</option>
                  <option value="quick">{t.lowerDelay}</option>
                </select>
              </Row>
              <RefreshRow
                loading={p.loading}
                disabled={locked}
                inputs={p.inputs.length}
                onRefresh={p.onRefresh}
              />
            </div>
            <p className="pane-note">{t.responseNote}</p>
          </>
        )}
        {tab === "about" && (
          <>
            <div className="about-mark">
              <MicrophoneIcon size={46} />
              <strong>{t.name}</strong>
              <span>
                {t.version}
                {p.version}
                {settingsTextsFor(p.platform).platform}
              </span>
            </div>
            <div className="group">
              <div className="row">
                <span className="row-key">{t.processing}</span>
                <span className="row-value">{t.onThisPc}</span>
              </div>
              <div className="row">
                <span className="row-key">{t.privacy}</span>
                <span className="row-value">{t.audioStays}</span>
              </div>
            </div>
            <p className="pane-note">{t.localNote}</p>
            {p.buildFingerprint !== "" && (
              <p className="pane-note">
                {t.build}
                {p.buildFingerprint}
              </p>
            )}
            <UpdatesPane
              platform={p.platform}
              armed={locked}
              updatesConfigured={p.updatesConfigured}
              onUpdateBusy={p.onUpdateBusy}
            />
          </>
        )}
      </div>
      <footer className="settings-footer">
        {p.onReturnToSetup ? (
          <button type="button" className="text-button" onClick={p.onReturnToSetup}>
            {t.backToSetup}
          </button>
        ) : (
          <span>
            {p.status.waitingForApp ? t.runWaiting : p.status.running ? t.runRunning : t.runStopped}
          </span>
        )}
        <span className="settings-footer-mono">{t.local}</span>
      </footer>
    </div>
  );
}

export function UpdatesPane(props: {
  platform: Platform;
  armed: boolean;
  updatesConfigured: boolean;
  onUpdateBusy: (busy: boolean) => void;
}) {
  const alive = useAlive();
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [working, setWorking] = useState(false);
  const [message, setMessage] = useState("");

  const check = async () => {
    if (working) return;
    setWorking(true);
    setMessage("");
    try {
      const found = await api.checkUpdate();
      if (!alive()) return;
      setUpdate(found);
      setMessage(found ? `${t.version}${found.version}${t.available}` : t.upToDate);
    } catch (error) {
      if (alive()) setMessage(errorText(error));
    } finally {
      if (alive()) setWorking(false);
    }
  };

  const install = async () => {
    if (props.armed || working || !update) return;
    setWorking(true);
    props.onUpdateBusy(true);
    setMessage(settingsTextsFor(props.platform).downloading);
    try {
      await api.installUpdate();
    } catch (error) {
      if (alive()) setMessage(errorText(error));
    } finally {
      if (alive()) setWorking(false);
      props.onUpdateBusy(false);
    }
  };

  return (
    <>
      <h2 className="section-heading spaced">{t.updates}</h2>
      {props.updatesConfigured ? (
        <>
          <div className="product-actions">
            <button
              type="button"
              className="secondary-button"
              disabled={working}
              onClick={() => void check()}
            >
              {t.check}
            </button>
            {update && (
              <button
                type="button"
                className="secondary-button"
                disabled={working || props.armed}
                onClick={() => void install()}
              >
                {t.install}
                {update.version}
              </button>
            )}
          </div>
          {props.armed && update && <p className="pane-note">{t.stopFirst}</p>}
          {update?.notes && <p className="pane-note update-notes">{update.notes}</p>}
        </>
      ) : (
        <p className="pane-note">{t.manual}</p>
      )}
      {message !== "" && (
        <div className="notice" role="status">
          {message}
        </div>
      )}
    </>
  );
}
