import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { kNotConnected, setTransport } from "./shell";
import { kKeys } from "./state/preferences";
import { FakeCore, kWindowHandlers, type Handler } from "./testing/fakeCore";
import { appInfo, cableInput, cableOutput, mic, modes, status } from "./testing/records";

const kVerified = { [kKeys.setupComplete]: "true", [kKeys.driverVerified]: "true" };

function start(stored: Record<string, string>, handlers: Record<string, Handler> = {}) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const core = new FakeCore({
    list_audio_devices: () => [mic("usb", "USB Microphone", true), cableInput, cableOutput],
    get_app_info: () => appInfo(),
    get_driver_install_status: () => ({ busy: false, packaged: true, phase: "none" }),
    get_bridge_status: () => status(),
    set_taskbar_visible: () => null,
    ...kWindowHandlers,
    ...handlers,
  });
  setTransport(core);
  const view = render(<App />);
  return { core, ...view };
}

const ctrlAltN = () => fireEvent.keyDown(window, { code: "KeyN", ctrlKey: true, altKey: true });
const mainReady = () => screen.findByText("Ready", { selector: ".hero-top strong" });

beforeEach(() => localStorage.clear());
afterEach(() => setTransport(null));

describe("first launch", () => {
  it("opens the guide, stores the defaults and tells the core to show the taskbar button", async () => {
    const { core } = start({});
    expect(screen.getByRole("region", { name: "Setup guide" })).toBeVisible();
    await waitFor(() => expect(core.callsOf("set_taskbar_visible")).toEqual([{ visible: true }]));
    expect({ ...localStorage }).toMatchObject({
      [kKeys.noiseMode]: "balanced",
      [kKeys.lowLatency]: "false",
      [kKeys.speechControl]: "true",
      [kKeys.autoPause]: "false",
      [kKeys.showInTaskbar]: "true",
    });
    expect(localStorage.getItem(kKeys.setupComplete)).toBeNull();
  });

  it("rewrites malformed stored values with what they read as", async () => {
    const { core } = start({
      [kKeys.lowLatency]: "TRUE",
      [kKeys.speechControl]: "off",
      [kKeys.showInTaskbar]: "false",
    });
    await waitFor(() => expect(core.callsOf("set_taskbar_visible")).toEqual([{ visible: false }]));
    expect(localStorage.getItem(kKeys.lowLatency)).toBe("false");
    expect(localStorage.getItem(kKeys.speechControl)).toBe("true");
  });
});

describe("refresh", () => {
  it.each([
    ["an unlisted mode becomes the default", "turbo", "balanced"],
    ["a listed but unavailable mode stays", "strongest", "strongest"],
  ])("%s", async (_, stored, expected) => {
    start(
      { ...kVerified, [kKeys.noiseMode]: stored },
      { get_app_info: () => appInfo({ noiseModes: modes(["strongest"]) }) },
    );
    await mainReady();
    await waitFor(() => expect(localStorage.getItem(kKeys.noiseMode)).toBe(expected));
    expect(screen.getByRole("combobox", { name: "Noise suppression" })).toHaveValue(expected);
  });

  it("sends the user to the guide and forgets the driver check when the pair is gone", async () => {
    start(kVerified, { list_audio_devices: () => [mic("usb", "USB Microphone")] });
    await waitFor(() => expect(localStorage.getItem(kKeys.driverVerified)).toBeNull());
    expect(screen.getByRole("region", { name: "Setup guide" })).toBeVisible();
    // Finishing the guide once is never forgotten.
    expect(localStorage.getItem(kKeys.setupComplete)).toBe("true");
  });

  it("shows the first failing command's sentence and keeps the user in the guide", async () => {
    start(kVerified, {
      list_audio_devices: () => {
        throw "Не удалось прочитать аудиоустройства: нет доступа";
      },
    });
    expect(
      await screen.findByText("Не удалось прочитать аудиоустройства: нет доступа"),
    ).toBeVisible();
    expect(screen.getByRole("region", { name: "Setup guide" })).toBeVisible();
    expect(localStorage.getItem(kKeys.driverVerified)).toBeNull();
  });
});

describe("Ctrl+Alt+N", () => {
  it.each([
    [
      "no microphone",
      { list_audio_devices: () => [cableInput, cableOutput] },
      "Choose a microphone before starting.",
    ],
    [
      "an unavailable mode",
      { get_app_info: () => appInfo({ noiseModes: modes(["balanced"]) }) },
      "This mode's processing files are missing. Choose an available mode or reinstall the complete app.",
    ],
  ] as const)("shows Start's refusal with %s", async (_, handlers, sentence) => {
    const { core } = start(kVerified, handlers);
    await screen.findByText(/^\d+ inputs?$/);
    await waitFor(() => expect(screen.getByRole("button", { name: "Start" })).toBeDisabled());
    ctrlAltN();
    expect(await screen.findByText(sentence)).toHaveClass("notice", "error");
    expect(core.callsOf("start_bridge")).toEqual([]);
  });

  it("starts with the stored preferences and then stops", async () => {
    let running = false;
    const { core } = start(
      { ...kVerified, [kKeys.noiseMode]: "basic", [kKeys.lowLatency]: "true" },
      {
        start_bridge: () => ((running = true), status({ enabled: true, running: true })),
        stop_bridge: () => ((running = false), status()),
        get_bridge_status: () => status({ enabled: running, running }),
      },
    );
    await mainReady();
    ctrlAltN();
    await screen.findByRole("button", { name: "Stop" });
    expect(core.callsOf("start_bridge")).toEqual([
      {
        inputDeviceId: "usb",
        virtualMicrophoneBackend: "vbCable",
        noiseMode: "basic",
        autoPause: false,
        speechControl: true,
        lowLatency: true,
      },
    ]);
    ctrlAltN();
    await screen.findByRole("button", { name: "Start" });
    expect(core.callsOf("stop_bridge")).toHaveLength(1);
  });

  it("does nothing in the guide, nor on settings opened from it", async () => {
    const { core } = start(kVerified, { start_bridge: () => status({ running: true }) });
    await mainReady();
    fireEvent.click(screen.getByRole("button", { name: "App menu" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Setup guide/ }));
    expect(await screen.findByRole("region", { name: "Setup guide" })).toBeVisible();
    ctrlAltN();
    fireEvent.keyDown(window, { code: "Comma", ctrlKey: true });
    expect(await screen.findAllByRole("button", { name: "Back to setup guide" })).toHaveLength(2);
    ctrlAltN();
    // Back on the main screen the same keys start.
    fireEvent.keyDown(window, { code: "Home" });
    await mainReady();
    expect(core.callsOf("start_bridge")).toEqual([]);
    ctrlAltN();
    await waitFor(() => expect(core.callsOf("start_bridge")).toHaveLength(1));
  });
});

describe("the meters", () => {
  it("are empty once the bridge stops, though its status still carries the last levels", async () => {
    const levels = { inputLevelDb: -12, outputLevelDb: -18 };
    let running = false;
    const { core } = start(kVerified, {
      start_bridge: () => ((running = true), status({ enabled: true, running, ...levels })),
      stop_bridge: () => ((running = false), status(levels)),
      get_bridge_status: () => status({ enabled: running, running, ...levels }),
    });
    await mainReady();
    const raw = screen.getByRole("meter", { name: "Microphone level" });
    const cleaned = screen.getByRole("meter", { name: "Cleaned microphone level" });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await waitFor(() => expect(raw).toHaveAttribute("aria-valuenow", "80"));
    expect(cleaned).toHaveAttribute("aria-valuenow", "70");
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }));
    await screen.findByRole("button", { name: "Start" });
    // Polls of the stopped bridge answer with the old levels.
    const polls = core.callsOf("get_bridge_status").length;
    await waitFor(() =>
      expect(core.callsOf("get_bridge_status").length).toBeGreaterThan(polls + 1),
    );
    for (const meter of [raw, cleaned]) {
      expect(meter).toHaveAttribute("aria-valuenow", "0");
      expect(meter.querySelectorAll(".active")).toHaveLength(0);
    }
  });
});

describe("without the core", () => {
  it.each([
    ["on a first launch", {}],
    ["after the guide was finished", kVerified],
  ])("says only that the core is not connected, %s", async (_, stored) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    setTransport(null);
    render(<App />);
    expect(screen.getByRole("alert")).toHaveTextContent(kNotConnected);
    // Once the start-up reads have failed, still nothing else is said.
    await act(() => new Promise((settled) => setTimeout(settled, 0)));
    expect(document.body.textContent).toBe(kNotConnected);
  });

  it("says so when the core stops answering, and reads everything afresh once it answers", async () => {
    let gone = false;
    const reachable =
      (answer: () => unknown): Handler =>
      () => {
        if (gone) throw kNotConnected;
        return answer();
      };
    start(kVerified, {
      get_driver_install_status: reachable(() => ({ busy: false, packaged: true, phase: "none" })),
      list_audio_devices: reachable(() => [
        mic("usb", "USB Microphone", true),
        cableInput,
        cableOutput,
      ]),
      get_bridge_status: reachable(() => status()),
    });
    await mainReady();
    gone = true;
    await waitFor(() => expect(document.body.textContent).toBe(kNotConnected));
    gone = false;
    await screen.findByText("Ready", { selector: ".hero-top strong" });
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the error slot", () => {
  it("shows a start rejection on the main screen but never on the settings page", async () => {
    start(kVerified, {
      start_bridge: () => {
        throw "Аудиопоток завершился до окончания запуска";
      },
    });
    await mainReady();
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    const sentence = "Аудиопоток завершился до окончания запуска";
    expect(await screen.findByText(sentence)).toBeVisible();
    fireEvent.keyDown(window, { code: "Comma", ctrlKey: true });
    expect(await screen.findByRole("navigation", { name: "Settings sections" })).toBeVisible();
    expect(screen.queryByText(sentence)).toBeNull();
    fireEvent.keyDown(window, { code: "Home" });
    expect(await screen.findByText(sentence)).toBeVisible();
  });

  it("repeats a failing driver-status poll's sentence every second", async () => {
    let failing = false;
    start(kVerified, {
      get_driver_install_status: () => {
        if (failing) throw "Driver status is unavailable.";
        return { busy: false, packaged: true, phase: "none" };
      },
      start_bridge: () => {
        throw "Шумодав уже запущен";
      },
    });
    await mainReady();
    failing = true;
    expect(
      await screen.findByText("Driver status is unavailable.", {}, { timeout: 2500 }),
    ).toBeVisible();
    // Another failure takes the slot; the poll writes its sentence again a second later. The poll
    // answers while the slot changes hands, or on a busy machine both could land in one render.
    failing = false;
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await screen.findByText("Шумодав уже запущен");
    failing = true;
    expect(
      await screen.findByText("Driver status is unavailable.", {}, { timeout: 2500 }),
    ).toBeVisible();
  });
});

describe("the navigate event", () => {
  it("opens settings or main, and ignores anything else", async () => {
    const { core } = start(kVerified);
    await mainReady();
    await waitFor(() =>
      expect(core.callsOf("plugin:event|listen")).toContainEqual({ event: "navigate" }),
    );
    act(() => core.emit("navigate", "settings"));
    expect(await screen.findByRole("navigation", { name: "Settings sections" })).toBeVisible();
    act(() => core.emit("navigate", { page: "main" }));
    act(() => core.emit("navigate", "about"));
    expect(screen.getByRole("navigation", { name: "Settings sections" })).toBeVisible();
    act(() => core.emit("navigate", "main"));
    await mainReady();
  });

  it("opens the guide for main while the driver is not verified", async () => {
    const { core } = start({});
    await waitFor(() =>
      expect(core.callsOf("plugin:event|listen")).toContainEqual({ event: "navigate" }),
    );
    act(() => core.emit("navigate", "settings"));
    await screen.findByRole("navigation", { name: "Settings sections" });
    act(() => core.emit("navigate", "main"));
    expect(await screen.findByRole("region", { name: "Setup guide" })).toBeVisible();
  });
});

describe("text from outside", () => {
  it("renders device names and update notes literally", async () => {
    const markup = '<img src=x onerror="window.__pwned=1">Mic';
    start(kVerified, {
      list_audio_devices: () => [mic("m", markup, true), cableInput, cableOutput],
      check_nc_update: () => ({ version: "0.2.0", notes: "<b>bold</b>\nline two" }),
    });
    await mainReady();
    expect(screen.getByRole("option", { name: `${markup} · default` })).toBeInTheDocument();
    expect(document.querySelector("img")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(await screen.findByRole("button", { name: "About" }));
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText(/<b>bold<\/b>/)).toHaveClass("update-notes");
    expect(document.querySelector("b")).toBeNull();
    expect(screen.getByRole("button", { name: "Install 0.2.0" })).toBeEnabled();
  });
});

describe("the title bar", () => {
  it("has the window controls group and a refused quit lands in the error slot", async () => {
    start(kVerified, {
      quit_app: () => {
        throw "Close the VB-Audio installer before quitting Nyra NC.";
      },
    });
    await mainReady();
    const controls = screen.getByRole("group", { name: "Window controls" });
    expect(within(controls).getAllByRole("button")).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "App menu" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Quit Nyra NC/ }));
    expect(
      await screen.findByText("Close the VB-Audio installer before quitting Nyra NC."),
    ).toBeVisible();
  });
});
