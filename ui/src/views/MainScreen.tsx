// The everyday view: what processing does, the meters, the audio choices and Start or Stop.
import type {
  AppInfo,
  AudioDevice,
  BridgeStatus,
  DriverSetupPhase,
  Platform,
} from "../state/types";
import {
  LevelMeter,
  MicrophoneSelect,
  NoiseModeRow,
  RefreshRow,
  VirtualMicrophoneRow,
} from "./controls";
import { headline, mainButton, meterLevels, runStatusText } from "./mainRules";
import { cableNoticeTexts, mainScreenTexts as t } from "../texts/mainScreen";

export interface MainScreenProps {
  platform: Platform;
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

export function VbCableRequiredNotice(props: { platform: Platform; onOpen: () => void }) {
  const c = cableNoticeTexts(props.platform);
  return (
    <section className="notice warning" aria-label={c.cableLabel}>
      <strong>{c.cableTitle}</strong>
      <p>{c.cableIntro}</p>
      <p>{c.cableWithout}</p>
      <ol>
        <li>{c.cableStep1}</li>
        <li>
          {c.cableStep2Prefix}
          <strong>{t.start}</strong>
          {c.cableStep2Suffix}
        </li>
        <li>
          {c.cableStep3Prefix}
          <strong>{c.cableStep3Device}</strong>
          {c.cableStep3Suffix}
        </li>
      </ol>
      <button type="button" className="secondary-button" onClick={props.onOpen}>
        {c.openGuide}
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
  const levels = meterLevels(status);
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
                {t.yourMic}
                <span>{t.toVirtual}</span>
              </div>
              <div className="meter-label">{t.raw}</div>
              <LevelMeter value={levels.input} soft={false} />
              <div className="meter-label lower">{t.cleaned}</div>
              <LevelMeter value={levels.output} soft />
            </div>
          </div>
        </section>
        <h2 className="section-heading">{t.audio}</h2>
        <div className="group">
          <label className="row">
            <span className="row-key">{t.microphone}</span>
            <MicrophoneSelect
              value={p.inputId}
              devices={p.inputs}
              disabled={locked}
              onChange={p.onInput}
            />
          </label>
          <VirtualMicrophoneRow name={p.virtualMicrophone} />
          <NoiseModeRow
            value={p.noiseMode}
            modes={p.appInfo?.noiseModes ?? []}
            disabled={locked || p.loading}
            onChange={p.onNoiseMode}
          />
          <RefreshRow
            loading={p.loading}
            disabled={locked}
            inputs={p.inputs.length}
            onRefresh={p.onRefresh}
          />
        </div>
        {!p.loading && p.needsSetup && (
          <VbCableRequiredNotice platform={p.platform} onOpen={p.onSetup} />
        )}
        {!p.loading && !p.needsSetup && (
          <div className="notice">
            {status.waitingForApp ? t.resumePrefix : t.selectPrefix}
            <strong>{p.virtualMicrophone}</strong>
            {status.waitingForApp ? t.resumeSuffix : t.selectSuffix}
          </div>
        )}
        {status.speechDetectionWarning && <div className="notice warning">{t.speechWarning}</div>}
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
        <span className="kbd">{t.shortcut}</span>
        <span className={status.running ? "run-status running" : "run-status"}>
          {runStatusText(status, p.needsSetup)}
        </span>
      </footer>
    </div>
  );
}
