import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { setTransport } from "../shell";
import { kKeys } from "../state/preferences";
import type { BridgeStatus, DriverInstallStatus } from "../state/types";
import { FakeCore, kWindowHandlers, type Handler } from "../testing/fakeCore";
import { appInfo, cableInput, cableOutput, mic, status } from "../testing/records";

// A core whose devices, driver status and bridge status the test changes as it goes.
function guideCore(handlers: Record<string, Handler> = {}) {
  const world = {
    devices: [mic("usb", "USB Microphone", true), mic("head", "Headset"), cableInput, cableOutput],
    driver: { busy: false, packaged: true, phase: "none" } as DriverInstallStatus,
    bridge: status() as BridgeStatus,
  };
  const core = new FakeCore({
    list_audio_devices: () => world.devices,
    get_app_info: () => appInfo(),
    get_driver_install_status: () => world.driver,
    get_bridge_status: () => world.bridge,
    set_taskbar_visible: () => null,
    verify_vb_cable: () => true,
    start_bridge: () => {
      world.bridge = status({ enabled: true, running: true, speechControlActive: true });
      return world.bridge;
    },
    stop_bridge: () => (world.bridge = status()),
    ...kWindowHandlers,
    ...handlers,
  });
  setTransport(core);
  return { core, world };
}

const primary = () =>
  screen.getByRole("button", {
    name: /Continue|Verify|Finish|Далее|Проверить драйвер|Проверить и продолжить/,
  });

beforeEach(() => localStorage.clear());
afterEach(() => setTransport(null));

describe("language", () => {
  it.each([
    [null, "ru-RU", "Знакомство", "ru"],
    [null, "en-US", "Welcome", "en"],
    ["de", "ru", "Знакомство", "ru"],
    ["en", "ru-RU", "Welcome", "en"],
  ])("stored %j, browser %s → %s", async (stored, browser, heading, saved) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue(browser);
    if (stored) localStorage.setItem(kKeys.setupLanguage, stored);
    guideCore();
    render(<App />);
    expect(await screen.findByText(`1 / 4 · ${heading}`)).toBeVisible();
    expect(localStorage.getItem(kKeys.setupLanguage)).toBe(saved);
  });

  it("switches with the language bar and stores the choice", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("en-US");
    guideCore();
    render(<App />);
    fireEvent.click(screen.getByRole("button", { name: "Русский" }));
    expect(await screen.findByText("1 / 4 · Знакомство")).toBeVisible();
    expect(screen.getByRole("button", { name: "Русский" })).toHaveAttribute("aria-pressed", "true");
    expect(localStorage.getItem(kKeys.setupLanguage)).toBe("ru");
  });
});

describe("the guide from welcome to the main screen", () => {
  it("verifies, proves the voice, and finishes with processing still running", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("en-US");
    localStorage.setItem(kKeys.noiseMode, "basic");
    const { core, world } = guideCore();
    render(<App />);
    // Step 1 demands the driver check instead of offering "Not now".
    expect(await screen.findByText("Driver check is required before using Nyra NC.")).toBeVisible();
    await waitFor(() => expect(primary()).toBeEnabled());
    fireEvent.click(primary());
    expect(await screen.findByText("Both VB-CABLE devices found")).toBeVisible();
    await waitFor(() => expect(primary()).toBeEnabled());
    fireEvent.click(primary());
    expect(await screen.findByText("3 / 4 · Your microphone")).toBeVisible();
    expect(localStorage.getItem(kKeys.driverVerified)).toBe("true");

    // The check runs with fixed settings, stored as the user's.
    fireEvent.click(screen.getByRole("button", { name: "Start microphone check" }));
    await screen.findByRole("button", { name: "Stop microphone check" });
    expect(core.callsOf("start_bridge")).toEqual([
      {
        inputDeviceId: "usb",
        virtualMicrophoneBackend: "vbCable",
        noiseMode: "balanced",
        autoPause: false,
        speechControl: true,
        lowLatency: false,
      },
    ]);
    await waitFor(() => expect(localStorage.getItem(kKeys.noiseMode)).toBe("balanced"));

    // Loud output without detected speech proves only the input.
    world.bridge = { ...world.bridge, inputLevelDb: -20, outputLevelDb: -20 };
    expect(await screen.findByText("✓ Microphone signal received")).toHaveClass("passed");
    expect(screen.getByText("○ Processed signal produced")).toBeVisible();
    expect(primary()).toBeDisabled();
    world.bridge = { ...world.bridge, speechActive: true };
    expect(await screen.findByText("✓ Processed signal produced")).toHaveClass("passed");
    await waitFor(() => expect(primary()).toBeEnabled());
    fireEvent.click(primary());

    expect(await screen.findByText("4 / 4 · Your app")).toBeVisible();
    expect(primary()).toBeDisabled();
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(primary());
    expect(await screen.findByText("Cancelling noise")).toBeVisible();
    expect(localStorage.getItem(kKeys.setupComplete)).toBe("true");
    expect(core.callsOf("stop_bridge")).toEqual([]);
  });

  it("starts the proofs afresh when another microphone is chosen", async () => {
    localStorage.setItem(kKeys.driverVerified, "true");
    const { world } = guideCore();
    world.bridge = status({
      running: true,
      enabled: true,
      inputLevelDb: -10,
      outputLevelDb: -10,
    });
    render(<App />);
    fireEvent.click(primary());
    await waitFor(() => expect(primary()).toBeEnabled());
    fireEvent.click(primary());
    expect(await screen.findByText("✓ Microphone signal received")).toBeVisible();
    // The microphone list is locked while processing; stop first, then choose.
    fireEvent.click(screen.getByRole("button", { name: "Stop microphone check" }));
    await screen.findByRole("button", { name: "Start microphone check" });
    fireEvent.change(screen.getByRole("combobox", { name: "Choose a microphone" }), {
      target: { value: "head" },
    });
    expect(await screen.findByText("○ Waiting for your voice")).toBeVisible();
  });
});

describe("the driver panel", () => {
  function withoutCable() {
    const setup = guideCore();
    setup.world.devices = [mic("usb", "USB Microphone", true)];
    setup.world.driver = { busy: false, packaged: true, phase: "needsCheck" };
    return setup;
  }

  it("installs with consent and shows the outcome beside the refreshed state", async () => {
    const { core, world } = withoutCable();
    core.handlers.install_vb_cable = () => {
      world.driver = { busy: false, packaged: true, phase: "restartRequired" };
      world.devices = [mic("usb", "USB Microphone", true), cableInput, cableOutput];
      return "closed";
    };
    render(<App />);
    // A pending phase skips the welcome.
    expect(
      await screen.findByText(
        "Windows has restarted. Check both devices and verify the driver to continue.",
      ),
    ).toBeVisible();
    const install = screen.getByRole("button", { name: "Install virtual microphone" });
    await waitFor(() => expect(screen.getByRole("checkbox")).toBeEnabled());
    expect(install).toBeDisabled();
    fireEvent.click(screen.getByRole("checkbox"));
    await waitFor(() => expect(install).toBeEnabled());
    fireEvent.click(install);
    expect(
      await screen.findByText(/The installer closed\. If you chose Install Driver/),
    ).toBeVisible();
    expect(screen.getByText(/Restart Windows, then reopen Nyra NC/)).toBeVisible();
    expect(core.callsOf("install_vb_cable")).toEqual([{ consent: true }]);
    // Verification stays blocked until the restart.
    expect(primary()).toBeDisabled();
  });

  it("shows a failing install's sentence in the guide and no outcome", async () => {
    const { core } = withoutCable();
    core.handlers.install_vb_cable = () => {
      throw "The bundled VB-CABLE package is missing or damaged. Reinstall Nyra NC from a trusted source.";
    };
    render(<App />);
    const consent = await screen.findByRole("checkbox");
    await waitFor(() => expect(consent).toBeEnabled());
    fireEvent.click(consent);
    const install = screen.getByRole("button", { name: "Install virtual microphone" });
    await waitFor(() => expect(install).toBeEnabled());
    fireEvent.click(install);
    expect(
      await screen.findByText(/The bundled VB-CABLE package is missing or damaged/),
    ).toHaveClass("error");
    expect(screen.getByRole("checkbox")).toBeChecked();
    expect(screen.queryByText(/The installer closed/)).toBeNull();
  });
});

describe("an error in the driver step", () => {
  const kDamaged =
    "The bundled VB-CABLE package is missing or damaged. Reinstall Nyra NC from a trusted source.";
  const scrolled = vi.fn();

  // The page's intervals are the test's to advance; everything else runs on real time.
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["setInterval", "clearInterval"] });
    Element.prototype.scrollIntoView = scrolled;
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (Element.prototype as Partial<Element>).scrollIntoView;
    scrolled.mockReset();
  });

  // The second step, on a computer without the cable.
  async function onStepTwo(handlers: Record<string, Handler> = {}) {
    const setup = guideCore(handlers);
    setup.world.devices = [mic("usb", "USB Microphone", true)];
    render(<App />);
    await waitFor(() => expect(primary()).toBeEnabled());
    fireEvent.click(primary());
    await screen.findByText("VB-CABLE is not ready");
    return setup;
  }

  // One run of the step's four-second device re-check, to its end.
  async function recheck(core: FakeCore) {
    const reads = core.callsOf("list_audio_devices").length;
    act(() => vi.advanceTimersByTime(4000));
    await waitFor(() => expect(core.callsOf("list_audio_devices")).toHaveLength(reads + 1));
    await waitFor(() => expect(screen.getByRole("button", { name: "Check again" })).toBeEnabled());
  }

  // The second step after an installation the core refused; answers the refusal's notice.
  async function afterRefusedInstall() {
    const setup = await onStepTwo({
      install_vb_cable: () => {
        throw kDamaged;
      },
    });
    fireEvent.click(await screen.findByRole("checkbox"));
    const install = screen.getByRole("button", { name: "Install virtual microphone" });
    await waitFor(() => expect(install).toBeEnabled());
    fireEvent.click(install);
    return { ...setup, notice: await screen.findByText(kDamaged) };
  }

  it("stays through the device re-check, is brought into view, and goes when the user acts", async () => {
    const { core, notice } = await afterRefusedInstall();
    expect(notice).toHaveClass("notice", "error");
    // The scroll runs in an effect after the notice is drawn, so it may land a moment later.
    await waitFor(() => expect(scrolled.mock.contexts).toContain(notice));

    await recheck(core);
    await recheck(core);
    expect(screen.getByText(kDamaged)).toBeVisible();

    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await waitFor(() => expect(screen.queryByText(kDamaged)).toBeNull());
  });

  it("of a failed installation goes once the re-check finds the virtual microphone", async () => {
    const { core, world } = await afterRefusedInstall();
    world.devices = [...world.devices, cableInput, cableOutput];
    await recheck(core);
    expect(screen.queryByText(kDamaged)).toBeNull();
    await waitFor(() => expect(primary()).toBeEnabled());
  });

  it("of a failed read goes once the re-check reads the devices again", async () => {
    const { core, world } = await onStepTwo();
    const kUnreadable = "Не удалось прочитать аудиоустройства: нет доступа";
    core.handlers.list_audio_devices = () => {
      throw kUnreadable;
    };
    await recheck(core);
    expect(await screen.findByText(kUnreadable)).toBeVisible();
    core.handlers.list_audio_devices = () => world.devices;
    await recheck(core);
    expect(screen.queryByText(kUnreadable)).toBeNull();
  });
});

describe("on Linux", () => {
  it("creates the virtual microphone in the sound server, with no installer and no restart", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("en-US");
    const linuxCable = [
      { ...cableInput, name: "CABLE Input (Nyra NC Virtual Cable)" },
      { ...cableOutput, name: "CABLE Output (Nyra NC Virtual Cable)" },
    ];
    const { core, world } = guideCore({ get_app_info: () => appInfo({ platform: "linux" }) });
    world.devices = [mic("usb", "Built-in Audio Analog Stereo", true)];
    core.handlers.install_vb_cable = () => {
      world.devices = [...world.devices, ...linuxCable];
      return "alreadyReady";
    };
    render(<App />);
    expect(
      await screen.findByText("The virtual microphone check is required before using Nyra NC."),
    ).toBeVisible();
    expect(screen.getByText(/Nyra NC creates one in your system's sound server/)).toBeVisible();
    await waitFor(() => expect(primary()).toBeEnabled());
    fireEvent.click(primary());

    expect(await screen.findByText("The virtual microphone is not ready")).toBeVisible();
    const panel = screen.getByRole("region", { name: "Virtual microphone setup" });
    expect(panel).not.toHaveTextContent(/VB-Audio|Windows|installer|driver/);
    expect(screen.queryByRole("button", { name: "VB-Audio license / donate" })).toBeNull();
    expect(screen.getByRole("button", { name: "Sound settings" })).toBeVisible();
    fireEvent.click(screen.getByRole("checkbox"));
    const create = screen.getByRole("button", { name: "Create the virtual microphone" });
    await waitFor(() => expect(create).toBeEnabled());
    fireEvent.click(create);
    expect(
      await screen.findByText(
        "The virtual microphone is ready. Verify it below to continue; no restart is needed.",
      ),
    ).toBeVisible();
    expect(screen.getByText("Both virtual microphone devices found")).toBeVisible();
    await waitFor(() => expect(primary()).toBeEnabled());
    expect(primary()).toHaveTextContent("Verify and continue");
    fireEvent.click(primary());
    expect(await screen.findByText("3 / 4 · Your microphone")).toBeVisible();
    expect(core.callsOf("verify_vb_cable")).toHaveLength(1);
  });
});
