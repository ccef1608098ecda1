// Controls shared by the main screen and the settings page.
import type { AudioDevice, NoiseModeInfo } from "../state/types";
import { inputCount, meterBarHeights, meterReading } from "./mainRules";
import { mainScreenTexts as t } from "../texts/mainScreen";

export function LevelMeter({ value, soft }: { value: number; soft: boolean }) {
  const { lit, percent } = meterReading(value);
  return (
    <div
      className={soft ? "bar-meter soft" : "bar-meter"}
      role="meter"
      aria-label={soft ? t.meterCleaned : t.meterRaw}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
    >
      {meterBarHeights.map((height, index) => (
        <span key={index} className={index < lit ? "active" : undefined} style={{ height }} />
      ))}
    </div>
  );
}

export function deviceLabel(device: AudioDevice): string {
  return device.isDefault ? `${device.name}${t.isDefault}` : device.name;
}

export function MicrophoneSelect(props: {
  value: string;
  devices: AudioDevice[];
  disabled: boolean;
  onChange: (id: string) => void;
}) {
  return (
    <select
      className="compact-select"
      aria-label={t.microphone}
      value={props.value}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.target.value)}
    >
      <option value="">{t.chooseMicrophone}</option>
      {props.devices.map((d) => (
        <option key={d.id} value={d.id}>
          {deviceLabel(d)}
        </option>
      ))}
    </select>
  );
}

export function NoiseModeRow(props: {
  value: string;
  modes: NoiseModeInfo[];
  disabled: boolean;
  onChange: (id: string) => void;
}) {
  const disabled = props.disabled || props.modes.length === 0;
  return (
    <label className="row">
      <span className="row-key">{t.noiseSuppression}</span>
      <select
        className="compact-select"
        aria-label={t.noiseSuppression}
        value={props.value}
        disabled={disabled}
        onChange={(e) => {
          const mode = props.modes.find((m) => m.id === e.target.value && m.available);
          if (mode && !disabled) props.onChange(mode.id);
        }}
      >
        {props.modes.map((m) => (
          <option key={m.id} value={m.id} disabled={!m.available}>
            {m.available ? m.label : `${m.label}${t.unavailable}`}
          </option>
        ))}
      </select>
    </label>
  );
}

// The virtual microphone's name for other programs, with the hint where to pick it.
export function VirtualMicrophoneRow({ name }: { name: string }) {
  return (
    <div className="row">
      <span className="row-key">
        {t.virtualMicrophone}
        <small>{t.virtualNote}</small>
      </span>
      <span className="row-value">{name}</span>
    </div>
  );
}

// "Refresh devices" with the count of microphones beside it.
export function RefreshRow(props: {
  loading: boolean;
  disabled: boolean;
  inputs: number;
  onRefresh: () => void;
}) {
  return (
    <div className="row refresh-row">
      <button
        type="button"
        className="secondary-button"
        disabled={props.loading || props.disabled}
        onClick={props.onRefresh}
      >
        {props.loading ? t.finding : t.refresh}
      </button>
      <span className="row-value mono-value">{inputCount(props.inputs)}</span>
    </div>
  );
}
