// Preferences and information about the application, in three tabs; English only.
import { useState, type ReactNode } from "react";
import { api, errorText } from "../state/api";
import type { SettingsTab } from "../state/navigation";
import type { AudioDevice, BridgeStatus, NoiseModeInfo, UpdateInfo } from "../state/types";
import { NoiseModeRow, deviceLabel } from "./controls";
import { GearIcon, InfoIcon, MicrophoneIcon, SpeakerIcon } from "./icons";
import { inputCount } from "./mainRules";
import { useAlive } from "./useAlive";

export interface SettingsPageProps {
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
  { id: "general", label: "General", icon: <GearIcon /> },
  { id: "audio", label: "Audio", icon: <SpeakerIcon /> },
  { id: "about", label: "About", icon: <InfoIcon /> },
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
      <nav className="settings-tabs" aria-label="Settings sections">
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
            <h2 className="section-heading">Window and notification area</h2>
            <div className="group">
              <div className="row">
                <span className="row-key">Notification-area icon</span>
                <span className="status-value ok">Active</span>
              </div>
              <Toggle
                label="Show in taskbar"
                note="The notification-area icon stays available"
                checked={p.showInTaskbar}
                onChange={p.onShowInTaskbarChange}
              />
              <div className="row">
                <span className="row-key">
                  Closing the window
                  <small>Nyra NC stays available in the background</small>
                </span>
                <span className="row-value">Hide</span>
              </div>
              <div className="row">
                <span className="row-key">Toggle shortcut</span>
                <kbd className="kbd">Ctrl Alt N</kbd>
              </div>
            </div>
            <h2 className="section-heading spaced">Noise cancellation</h2>
            <div className="group">
              <Toggle
                label="Smart noise cancellation"
                note="Preserve word beginnings through speech pauses"
                checked={p.speechControl}
                disabled={locked}
                onChange={p.onSpeechControlChange}
              />
              <Toggle
                label="Pause when no app is connected"
                note="Also stop microphone capture while waiting"
                checked={p.autoPause}
                disabled={locked}
                onChange={p.onAutoPauseChange}
              />
            </div>
            <p className="pane-note">
              Your microphone stays active during speech pauses. Recent audio is kept briefly in
              memory so noise cancellation can process the beginning of a word when speech is
              detected. Nothing is recorded to disk.
            </p>
            <p className="pane-note">
              The separate app-connection option pauses microphone capture 3 seconds after the last
              app disconnects. Leave it off to keep listening continuously.
            </p>
            <p className="pane-note">
              Right-click the Nyra NC icon in the notification area to open the window or quit the
              app.
            </p>
            <button type="button" className="text-button setup-reopen" onClick={p.onSetup}>
              Setup guide
            </button>
          </>
        )}
        {tab === "audio" && (
          <>
            <h2 className="section-heading">Audio path</h2>
            <div className="group">
              <Row label="Microphone" note="Physical input processed by Nyra NC">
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
              <div className="row">
                <span className="row-key">
                  Virtual microphone
                  <small>Select this device in OBS, Meet or Discord</small>
                </span>
                <span className="row-value">{p.virtualMicrophone}</span>
              </div>
              <NoiseModeRow
                value={p.noiseMode}
                modes={p.noiseModes}
                disabled={locked || p.loading}
                onChange={p.onNoiseModeChange}
              />
              <Row label="Response">
                <select
                  aria-label="Response"
                  value={p.lowLatency ? "quick" : "speech"}
                  disabled={locked || !p.speechControl}
                  onChange={(e) => p.onLowLatencyChange(e.target.value === "quick")}
                >
                  <option value="speech">Preserve speech</option>
                  <option value="quick">Lower delay</option>
                </select>
              </Row>
              <div className="row refresh-row">
                <button
                  type="button"
                  className="secondary-button"
                  disabled={p.loading || locked}
                  onClick={p.onRefresh}
                >
                  {p.loading ? "Finding devices…" : "Refresh devices"}
                </button>
                <span className="row-value mono-value">{inputCount(p.inputs.length)}</span>
              </div>
            </div>
            <p className="pane-note">
              Preserve speech gives detection more time to keep quiet word beginnings. Lower delay
              responds faster, but late detection can cut into the start of a word. Wireless
              microphones use the safer response.
            </p>
          </>
        )}
        {tab === "about" && (
          <>
            <div className="about-mark">
              <MicrophoneIcon size={46} />
              <strong>Nyra NC</strong>
              <span>Version {p.version} · Windows</span>
            </div>
            <div className="group">
              <div className="row">
                <span className="row-key">Processing</span>
                <span className="row-value">On this PC</span>
              </div>
              <div className="row">
                <span className="row-key">Privacy</span>
                <span className="row-value">Audio stays on this PC</span>
              </div>
            </div>
            <p className="pane-note">Nyra NC processes microphone audio locally.</p>
            {p.buildFingerprint !== "" && <p className="pane-note">Build {p.buildFingerprint}</p>}
            <UpdatesPane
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
            Back to setup guide
          </button>
        ) : (
          <span>
            {p.status.waitingForApp
              ? "Waiting for an app"
              : p.status.running
                ? "Microphone processing running"
                : "Noise cancellation stopped"}
          </span>
        )}
        <span className="settings-footer-mono">Local processing</span>
      </footer>
    </div>
  );
}

export function UpdatesPane(props: {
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
      setMessage(found ? `Version ${found.version} is available.` : "You're up to date.");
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
    setMessage(
      "Downloading and verifying the update. Windows may ask for administrator permission.",
    );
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
      <h2 className="section-heading spaced">Updates</h2>
      {props.updatesConfigured ? (
        <>
          <div className="product-actions">
            <button
              type="button"
              className="secondary-button"
              disabled={working}
              onClick={() => void check()}
            >
              Check for updates
            </button>
            {update && (
              <button
                type="button"
                className="secondary-button"
                disabled={working || props.armed}
                onClick={() => void install()}
              >
                Install {update.version}
              </button>
            )}
          </div>
          {props.armed && update && (
            <p className="pane-note">
              Stop microphone processing before installing. Installation is never automatic.
            </p>
          )}
          {update?.notes && <p className="pane-note update-notes">{update.notes}</p>}
        </>
      ) : (
        <p className="pane-note">
          Updates for this preview are installed manually. Published releases will use signed
          updates.
        </p>
      )}
      {message !== "" && (
        <div className="notice" role="status">
          {message}
        </div>
      )}
    </>
  );
}
