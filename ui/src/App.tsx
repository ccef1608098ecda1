// The root: all state that more than one view needs, the core link, polls and the keyboard.
import { useCallback, useEffect, useRef, useState } from "react";
import { appWindow, hasCoreLink, installDragRegions, kNotConnected, listen } from "./shell";
import { api, errorText } from "./state/api";
import {
  chooseInputId,
  chooseNoiseMode,
  isBridgeActive,
  startRefusal,
  virtualMicrophoneLabel,
} from "./state/choices";
import {
  gate,
  initialNavigation,
  isSetupOpen,
  navigate,
  type PageAction,
} from "./state/navigation";
import {
  kKeys,
  readStart,
  removeKey,
  safeStorage,
  writeKey,
  writePreference,
  type Preferences,
} from "./state/preferences";
import {
  initialBridgeStatus,
  initialDriverInstall,
  platformOf,
  type AppInfo,
  type AudioDevice,
  type BridgeStatus,
  type DriverInstallStatus,
  type InstallOutcome,
} from "./state/types";
import { chooseVirtualMicrophoneBackend, hasVbCablePair, physicalInputs } from "./state/vbcable";
import { MainScreen } from "./views/MainScreen";
import { SettingsPage } from "./views/SettingsPage";
import { SetupGuide } from "./views/SetupGuide";
import { TitleBar } from "./views/TitleBar";
import { sizeOnStart } from "./views/sizing";
import { useAlive } from "./views/useAlive";

export const kStatusPollMs = 350;
export const kDriverPollMs = 1000;
export const kInstallRefused = "Finish microphone processing or the current operation first.";

type ErrorOrigin = "read" | "install" | "other";

export function App() {
  const alive = useAlive();
  const [stored] = useState(() => readStart(safeStorage()));
  const [driverCheckPassed, setDriverCheckPassed] = useState(stored.driverCheckPassed);
  const [nav, setNav] = useState(() =>
    initialNavigation(stored.setupComplete, stored.driverCheckPassed),
  );
  const [updateBusy, setUpdateBusy] = useState(false);
  const [driverInstall, setDriverInstall] = useState<DriverInstallStatus>(initialDriverInstall);
  const [installingDriver, setInstallingDriver] = useState(false);
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [inputId, setInputId] = useState("");
  const [prefs, setPrefs] = useState<Preferences>(stored.preferences);
  const [backend, setBackend] = useState("vbCable");
  const [status, setStatus] = useState<BridgeStatus>(initialBridgeStatus);
  const [bridgeBusy, setBridgeBusy] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // False once a read of the core's state could not reach it at all; true again after a
  // successful refresh.
  const [coreReachable, setCoreReachable] = useState(hasCoreLink);
  // Where the error slot's sentence came from, for the setup guide's re-check to tell whether its
  // cause is gone: a failed read of the core's state goes once reads succeed, a failed driver
  // installation once the virtual microphone is there.
  const errorOrigin = useRef<ErrorOrigin>("other");

  const bridgeActive = isBridgeActive(status);
  const inputs = physicalInputs(devices);
  const needsSetup = backend === "vbCable" && !hasVbCablePair(devices);
  const driverBusy = installingDriver || driverInstall.busy;
  const driverVerified =
    driverCheckPassed &&
    !loading &&
    !needsSetup &&
    !driverBusy &&
    driverInstall.phase !== "restartRequired";
  const setupOpen = isSetupOpen(nav);
  const screen = nav.page === "settings" ? "settings" : "main";
  const virtualMicrophone = virtualMicrophoneLabel(status, backend);
  const platform = platformOf(appInfo);

  // What asynchronous operations read after their awaits: the state of the latest render, plus
  // the busy flags they raise themselves before React has rendered them.
  const snapshot = {
    ...prefs,
    inputId,
    appInfo,
    backend,
    bridgeActive,
    bridgeBusy,
    updateBusy,
    loading,
    needsSetup,
    driverBusy,
    driverCheckPassed,
    driverInstall,
    driverVerified,
    setupOpen,
    coreReachable,
  };
  const live = useRef(snapshot);
  live.current = snapshot;

  const report = useCallback((text: string | null, origin: ErrorOrigin = "other") => {
    errorOrigin.current = origin;
    setError(text);
  }, []);

  const onError = useCallback(
    (failure: unknown) => {
      if (alive()) report(errorText(failure));
    },
    [alive, report],
  );

  const onInstallError = useCallback(
    (failure: unknown) => {
      if (alive()) report(errorText(failure), "install");
    },
    [alive, report],
  );

  // A failed read of the core's state: its sentence, and whether the core is there at all.
  const readFailed = useCallback(
    (failure: unknown) => {
      if (!alive()) return;
      const text = errorText(failure);
      report(text, "read");
      if (text === kNotConnected) setCoreReachable(false);
    },
    [alive, report],
  );

  const act = useCallback((action: PageAction) => {
    setNav((current) => navigate(current, gate(action, live.current.driverVerified)));
  }, []);

  const setPreference = useCallback(
    <K extends keyof Preferences>(name: K, value: Preferences[K]) =>
      setPrefs((current) => ({ ...current, [name]: value })),
    [],
  );

  const clearDriverCheck = useCallback(() => {
    setDriverCheckPassed(false);
    live.current.driverCheckPassed = false;
    removeKey(safeStorage(), kKeys.driverVerified);
  }, []);

  // `quiet`: the setup guide's periodic re-check, which the user did not ask for. It leaves the
  // error slot alone unless the sentence's cause is gone (see `errorOrigin`).
  const refresh = useCallback(
    async ({ quiet = false }: { quiet?: boolean } = {}): Promise<boolean> => {
      setLoading(true);
      live.current.loading = true;
      if (!quiet) report(null);
      try {
        const [list, info, driver] = await Promise.all([
          api.listAudioDevices(),
          api.getAppInfo(),
          api.getDriverInstallStatus(),
        ]);
        if (!alive()) return false;
        setCoreReachable(true);
        const pair = hasVbCablePair(list);
        const origin = errorOrigin.current;
        if (quiet && (origin === "read" || (origin === "install" && pair))) report(null);
        setDriverInstall(driver);
        setDevices(list);
        setAppInfo(info);
        setPreference("noiseMode", chooseNoiseMode(live.current.noiseMode, info));
        setBackend(chooseVirtualMicrophoneBackend(list, info.driverDev));
        setInputId(chooseInputId(live.current.inputId, list));
        if ((!pair && !info.driverDev) || driver.phase === "restartRequired") {
          clearDriverCheck();
          setNav((current) => navigate(current, { type: "setup" }));
        }
        return pair && driver.phase !== "restartRequired";
      } catch (failure) {
        if (!alive()) return false;
        readFailed(failure);
        clearDriverCheck();
        setNav((current) => navigate(current, { type: "setup" }));
        return false;
      } finally {
        if (alive()) setLoading(false);
      }
    },
    [alive, clearDriverCheck, setPreference, report, readFailed],
  );

  const runBridge = useCallback(
    async (call: () => Promise<BridgeStatus>) => {
      setBridgeBusy(true);
      live.current.bridgeBusy = true;
      report(null);
      try {
        const answer = await call();
        if (alive()) setStatus(answer);
      } catch (failure) {
        onError(failure);
      } finally {
        if (alive()) setBridgeBusy(false);
      }
    },
    [alive, onError, report],
  );

  const startProcessing = useCallback(async () => {
    const s = live.current;
    const refusal = startRefusal({ ...s });
    if (refusal === "silent") return;
    if (refusal !== "go") {
      report(refusal);
      return;
    }
    await runBridge(() =>
      api.startBridge(
        s.inputId,
        s.backend,
        s.noiseMode,
        s.autoPause,
        s.speechControl,
        s.lowLatency,
      ),
    );
  }, [runBridge, report]);

  const stopProcessing = useCallback(() => runBridge(api.stopBridge), [runBridge]);

  const startMicrophoneCheck = useCallback(async () => {
    const s = live.current;
    if (
      s.bridgeBusy ||
      s.updateBusy ||
      s.loading ||
      s.needsSetup ||
      s.driverBusy ||
      s.driverInstall.phase === "restartRequired" ||
      !s.driverCheckPassed ||
      s.inputId === ""
    ) {
      return;
    }
    // The check runs with fixed settings, which stay the user's preferences afterwards.
    setPrefs((current) => ({
      ...current,
      autoPause: false,
      speechControl: true,
      lowLatency: false,
      noiseMode: "balanced",
    }));
    await runBridge(() => api.startBridge(s.inputId, s.backend, "balanced", false, true, false));
  }, [runBridge]);

  const installDriver = useCallback(
    async (consent: boolean): Promise<InstallOutcome> => {
      const s = live.current;
      if (s.bridgeActive || s.bridgeBusy || s.updateBusy || s.driverBusy) {
        throw new Error(kInstallRefused);
      }
      setInstallingDriver(true);
      live.current.driverBusy = true;
      report(null);
      clearDriverCheck();
      let outcome: InstallOutcome | undefined;
      let failure: unknown = null;
      let failed = false;
      try {
        outcome = await api.installVbCable(consent);
      } catch (caught) {
        failure = caught;
        failed = true;
      }
      if (alive()) setInstallingDriver(false);
      await refresh();
      if (failed) throw failure;
      return outcome as InstallOutcome;
    },
    [alive, clearDriverCheck, refresh, report],
  );

  const verifyDriver = useCallback(async (): Promise<boolean> => {
    if (!(await refresh())) return false;
    if (!(await api.verifyVbCable())) return false;
    const driver = await api.getDriverInstallStatus();
    if (!alive()) return false;
    setDriverInstall(driver);
    writeKey(safeStorage(), kKeys.driverVerified, "true");
    setDriverCheckPassed(true);
    return true;
  }, [alive, refresh]);

  // Start-up, in order: refresh, the driver poll, the preferences, the status poll, sizing,
  // "navigate", the keyboard.
  useEffect(() => {
    void refresh();
  }, [refresh]);

  useEffect(() => {
    const timer = setInterval(() => {
      api
        .getDriverInstallStatus()
        .then((driver) => {
          if (!alive()) return;
          setDriverInstall(driver);
          // The core answers again: read everything afresh.
          if (!live.current.coreReachable) void refresh();
        })
        .catch(readFailed);
    }, kDriverPollMs);
    return () => clearInterval(timer);
  }, [alive, readFailed, refresh]);

  useEffect(() => writePreference(safeStorage(), "noiseMode", prefs.noiseMode), [prefs.noiseMode]);
  useEffect(
    () => writePreference(safeStorage(), "lowLatency", prefs.lowLatency),
    [prefs.lowLatency],
  );
  useEffect(
    () => writePreference(safeStorage(), "speechControl", prefs.speechControl),
    [prefs.speechControl],
  );
  useEffect(() => writePreference(safeStorage(), "autoPause", prefs.autoPause), [prefs.autoPause]);
  useEffect(() => {
    writePreference(safeStorage(), "showInTaskbar", prefs.showInTaskbar);
    api.setTaskbarVisible(prefs.showInTaskbar).catch(onError);
  }, [prefs.showInTaskbar, onError]);

  useEffect(() => {
    const poll = () =>
      api
        .getBridgeStatus()
        .then((answer) => alive() && setStatus(answer))
        .catch(() => {
          // A missed poll keeps the last status; the next one follows shortly.
        });
    poll();
    const timer = setInterval(poll, kStatusPollMs);
    return () => clearInterval(timer);
  }, [alive]);

  useEffect(() => {
    sizeOnStart(appWindow, alive).catch(onError);
  }, [alive, onError]);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let mounted = true;
    listen("navigate", (payload) => {
      if (payload === "main") act({ type: "main" });
      else if (payload === "settings") act({ type: "settings" });
    })
      .then((stop) => (mounted ? (unlisten = stop) : stop()))
      .catch(onError);
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, [act, onError]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey && event.altKey && event.code === "KeyN") {
        event.preventDefault();
        const s = live.current;
        if (s.setupOpen || s.updateBusy) return;
        void (s.bridgeActive ? stopProcessing() : startProcessing());
      } else if (event.ctrlKey && event.code === "Comma") {
        event.preventDefault();
        act({ type: "settings" });
      } else if (event.code === "Home" && !event.ctrlKey && !event.altKey) {
        act({ type: "main" });
      }
    };
    window.addEventListener("keydown", onKey);
    const removeDrag = installDragRegions(document, onError);
    return () => {
      window.removeEventListener("keydown", onKey);
      removeDrag();
    };
  }, [act, onError, startProcessing, stopProcessing]);

  const shownError = error ?? status.lastError;
  const refreshDropped = useCallback(() => void refresh(), [refresh]);
  const recheck = useCallback(() => refresh({ quiet: true }), [refresh]);

  // Nothing else the page could say is true while the core cannot be reached.
  if (!coreReachable) {
    return (
      <main className="app-shell screen-main">
        <div className="main-screen">
          <div className="main-body">
            <div className="notice error" role="alert">
              {kNotConnected}
            </div>
          </div>
        </div>
      </main>
    );
  }

  return (
    <main className={`app-shell screen-${screen}`}>
      <TitleBar
        screen={screen}
        setupOpen={setupOpen}
        running={status.running}
        waiting={status.waitingForApp}
        onAction={act}
        onError={onError}
      />
      {setupOpen && (
        <SetupGuide
          active={nav.page === "setup"}
          platform={platform}
          devices={devices}
          inputId={inputId}
          status={status}
          driverInstall={driverInstall}
          driverVerified={driverVerified}
          busy={bridgeBusy || updateBusy || driverBusy}
          loading={loading}
          error={error}
          processingEnabled={prefs.noiseMode !== "passthrough"}
          onInput={setInputId}
          onRefresh={refresh}
          onRecheck={recheck}
          onStart={startMicrophoneCheck}
          onStop={stopProcessing}
          onInstallDriver={installDriver}
          onVerifyDriver={verifyDriver}
          onClose={() => act({ type: "main" })}
          onComplete={() => {
            if (!live.current.driverVerified) return;
            writeKey(safeStorage(), kKeys.setupComplete, "true");
            act({ type: "main" });
          }}
          onError={onError}
          onInstallError={onInstallError}
        />
      )}
      {!setupOpen && screen === "main" && (
        <MainScreen
          platform={platform}
          status={status}
          noiseMode={prefs.noiseMode}
          appInfo={appInfo}
          inputs={inputs}
          inputId={inputId}
          virtualMicrophone={virtualMicrophone}
          loading={loading}
          needsSetup={needsSetup}
          bridgeActive={bridgeActive}
          bridgeBusy={bridgeBusy}
          driverBusy={driverBusy}
          driverCheckPassed={driverCheckPassed}
          phase={driverInstall.phase}
          shownError={shownError}
          onInput={setInputId}
          onNoiseMode={(mode) => setPreference("noiseMode", mode)}
          onRefresh={refreshDropped}
          onStart={() => void startProcessing()}
          onStop={() => void stopProcessing()}
          onSetup={() => act({ type: "setup" })}
        />
      )}
      {screen === "settings" && (
        <SettingsPage
          key={nav.settingsTab}
          platform={platform}
          initialTab={nav.settingsTab}
          onReturnToSetup={setupOpen ? () => act({ type: "back" }) : undefined}
          onSetup={() => act({ type: "setup" })}
          status={status}
          busy={bridgeBusy || driverBusy}
          loading={loading}
          inputs={inputs}
          inputId={inputId}
          onInputChange={setInputId}
          onRefresh={refreshDropped}
          virtualMicrophone={virtualMicrophone}
          noiseMode={prefs.noiseMode}
          noiseModes={appInfo?.noiseModes ?? []}
          onNoiseModeChange={(mode) => setPreference("noiseMode", mode)}
          speechControl={prefs.speechControl}
          onSpeechControlChange={(value) => setPreference("speechControl", value)}
          autoPause={prefs.autoPause}
          onAutoPauseChange={(value) => setPreference("autoPause", value)}
          lowLatency={prefs.lowLatency}
          onLowLatencyChange={(value) => setPreference("lowLatency", value)}
          showInTaskbar={prefs.showInTaskbar}
          onShowInTaskbarChange={(value) => setPreference("showInTaskbar", value)}
          version={appInfo?.version ?? "…"}
          buildFingerprint={appInfo?.buildFingerprint ?? "local-preview"}
          updatesConfigured={appInfo?.updatesConfigured ?? false}
          onUpdateBusy={(busy) => {
            setUpdateBusy(busy);
            live.current.updateBusy = busy;
          }}
        />
      )}
    </main>
  );
}
