// The everyday view: what processing does, the meters, the audio choices and Start or Stop.
import type { AppInfo, AudioDevice, BridgeStatus, DriverSetupPhase } from "../state/types";
import { LevelMeter, MicrophoneSelect, NoiseModeRow } from "./controls";
import { headline, inputCount, mainButton, runStatusText } from "./mainRules";

export interface MainScreenProps {
  status: BridgeStatus;
  noiseMode: string;
  appInfo: AppInfo | null;
  inputs: AudioDevice[];
  inputId: string;
  virtualMicrophone: string;
  loading: boolean;
  needsSetup: boolean;
  bridgeActive: boolean;
  bridgeBusy: boolean;
  driverBusy: boolean;
  driverCheckPassed: boolean;
  phase: DriverSetupPhase;
  shownError: string | null;
  onInput: (id: string) => void;
  onNoiseMode: (id: string) => void;
  onRefresh: () => void;
  onStart: () => void;
  onStop: () => void;
  onSetup: () => void;
}

export function VbCableRequiredNotice({ onOpen }: { onOpen: () => void }) {
  return (
    <section className="notice warning" aria-label="VB-CABLE setup">
      <strong>VB-CABLE is required</strong>
      <p>
        Nyra NC sends cleaned microphone audio through ordinary VB-CABLE by VB-Audio (donationware).
        The original installer is included; open the setup guide to install it with your explicit
        consent.
      </p>
      <p>
        Without both CABLE Input and CABLE Output, Start is disabled: Nyra NC cannot deliver cleaned
        sound to your apps. Your microphone is not opened.
      </p>
      <ol>
        <li>
          Use the setup guide to install the bundled driver, restart Windows and verify both
          devices. If already installed, enable the devices instead of reinstalling.
        </li>
        <li>
          Then select your physical microphone and click <strong>Start</strong>.
        </li>
        <li>
          In Zoom, Meet or OBS, choose <strong>CABLE Output (VB-Audio Virtual Cable)</strong> as the
          microphone.
        </li>
      </ol>
      <button type="button" className="secondary-button" onClick={onOpen}>
        Open setup guide
      </button>
    </section>
  );
}

export function MainScreen(p: MainScreenProps) {
  const { status } = p;
  const button = mainButton({
    bridgeActive: p.bridgeActive,
    bridgeBusy: p.bridgeBusy,
    driverBusy: p.driverBusy,
    phase: p.phase,
    loading: p.loading,
    inputId: p.inputId,
    needsSetup: p.needsSetup,
    driverCheckPassed: p.driverCheckPassed,
    appInfo: p.appInfo,
    noiseMode: p.noiseMode,
  });
  const locked = p.bridgeActive || p.bridgeBusy;
  return (
    <div className="main-screen">
      <div className="main-body">
        <section className="hero">
          <div className="hero-top">
            <strong>{headline(status, p.noiseMode, p.loading, p.needsSetup)}</strong>
          </div>
          <div className="channels single-channel">
            <div className="channel">
              <div className="channel-heading">
                Your mic <span>→ virtual microphone</span>
              </div>
              <div className="meter-label">Raw</div>
              <LevelMeter value={status.inputLevelDb} soft={false} />
              <div className="meter-label lower">Cleaned</div>
              <LevelMeter value={status.outputLevelDb} soft />
            </div>
          </div>
        </section>
        <h2 className="section-heading">Audio</h2>
        <div className="group">
          <label className="row">
            <span className="row-key">Microphone</span>
            <MicrophoneSelect
              value={p.inputId}
              devices={p.inputs}
              disabled={locked}
              onChange={p.onInput}
            />
          </label>
          <div className="row">
            <span className="row-key">
              Virtual microphone
              <small>Select this device in OBS, Meet or Discord</small>
            </span>
            <span className="row-value">{p.virtualMicrophone}</span>
          </div>
          <NoiseModeRow
            value={p.noiseMode}
            modes={p.appInfo?.noiseModes ?? []}
            disabled={locked || p.loading}
            onChange={p.onNoiseMode}
          />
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
        {!p.loading && p.needsSetup && <VbCableRequiredNotice onOpen={p.onSetup} />}
        {!p.loading && !p.needsSetup && (
          <div className="notice">
            {status.waitingForApp ? (
              <>
                Nyra NC will resume when an app uses <strong>{p.virtualMicrophone}</strong>. Your
                microphone is not being captured while waiting.
              </>
            ) : (
              <>
                In Zoom, Meet or OBS, select <strong>{p.virtualMicrophone}</strong> as your
                microphone.
              </>
            )}
          </div>
        )}
        {status.speechDetectionWarning && (
          <div className="notice warning">
            Speech detection is unavailable. Noise cancellation is running continuously.
          </div>
        )}
        {p.shownError !== null && <div className="notice error">{p.shownError}</div>}
      </div>
      <footer className="main-footer">
        <button
          type="button"
          className={p.bridgeActive ? "primary-button outline" : "primary-button"}
          disabled={button.disabled}
          onClick={p.bridgeActive ? p.onStop : p.onStart}
        >
          {button.text}
        </button>
        <span className="kbd">Ctrl Alt N</span>
        <span className={status.running ? "run-status running" : "run-status"}>
          {runStatusText(status, p.needsSetup)}
        </span>
      </footer>
    </div>
  );
}
