import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../shell";
import { FakeCore } from "../testing/fakeCore";
import { mic, modes, status } from "../testing/records";
import { SettingsPage, type SettingsPageProps } from "./SettingsPage";

function props(change: Partial<SettingsPageProps> = {}): SettingsPageProps {
  return {
    platform: "windows",
    initialTab: "general",
    onSetup: vi.fn(),
    status: status(),
    busy: false,
    loading: false,
    inputs: [mic("usb", "USB Microphone", true)],
    inputId: "usb",
    onInputChange: vi.fn(),
    onRefresh: vi.fn(),
    virtualMicrophone: "CABLE Output",
    noiseMode: "balanced",
    noiseModes: modes(["strongest"]),
    onNoiseModeChange: vi.fn(),
    speechControl: true,
    onSpeechControlChange: vi.fn(),
    autoPause: false,
    onAutoPauseChange: vi.fn(),
    lowLatency: false,
    onLowLatencyChange: vi.fn(),
    showInTaskbar: true,
    onShowInTaskbarChange: vi.fn(),
    version: "0.1.11",
    buildFingerprint: "abc",
    updatesConfigured: true,
    onUpdateBusy: vi.fn(),
    ...change,
  };
}

const sw = (name: string) => screen.getByRole("switch", { name: new RegExp(`^${name}`) });

afterEach(() => setTransport(null));

describe("locking while processing", () => {
  it("locks every processing control but keeps the taskbar switch and the guide usable", () => {
    render(<SettingsPage {...props({ status: status({ enabled: true }) })} />);
    expect(sw("Smart noise cancellation")).toBeDisabled();
    expect(sw("Pause when no app is connected")).toBeDisabled();
    expect(sw("Show in taskbar")).toBeEnabled();
    expect(screen.getByRole("button", { name: "Setup guide" })).toBeEnabled();
    fireEvent.click(screen.getByRole("button", { name: "Audio" }));
    for (const name of ["Microphone", "Noise suppression", "Response"]) {
      expect(screen.getByRole("combobox", { name: new RegExp(`^${name}`) })).toBeDisabled();
    }
    expect(screen.getByRole("button", { name: "Refresh devices" })).toBeDisabled();
  });

  it("a click anywhere on a switch's row switches it", () => {
    const p = props();
    render(<SettingsPage {...p} />);
    fireEvent.click(screen.getByText("Pause when no app is connected"));
    expect(p.onAutoPauseChange).toHaveBeenCalledWith(true);
  });
});

describe("audio tab", () => {
  it("shows the stored response, disabled, while speech control is off", () => {
    const p = props({ initialTab: "audio", speechControl: false, lowLatency: true });
    render(<SettingsPage {...p} />);
    const response = screen.getByRole("combobox", { name: "Response" });
    expect(response).toBeDisabled();
    expect(response).toHaveValue("quick");
  });

  it("maps the response choice to low latency", () => {
    const p = props({ initialTab: "audio" });
    render(<SettingsPage {...p} />);
    fireEvent.change(screen.getByRole("combobox", { name: "Response" }), {
      target: { value: "quick" },
    });
    expect(p.onLowLatencyChange).toHaveBeenCalledWith(true);
  });

  it("refuses an unavailable mode and marks it", () => {
    const p = props({ initialTab: "audio" });
    render(<SettingsPage {...p} />);
    const option = screen.getByRole("option", { name: "Strongest · unavailable" });
    expect(option).toBeDisabled();
    fireEvent.change(screen.getByRole("combobox", { name: "Noise suppression" }), {
      target: { value: "strongest" },
    });
    expect(p.onNoiseModeChange).not.toHaveBeenCalled();
  });

  it.each([
    [[], "0 inputs"],
    [[mic("a", "A")], "1 input"],
    [[mic("a", "A"), mic("b", "B"), mic("c", "C")], "3 inputs"],
  ])("counts %j", (inputs, text) => {
    render(<SettingsPage {...props({ initialTab: "audio", inputs })} />);
    expect(screen.getByText(text)).toBeInTheDocument();
  });
});

describe("about tab", () => {
  it("before the application information: placeholder version and build, no update buttons", () => {
    render(
      <SettingsPage
        {...props({
          initialTab: "about",
          version: "…",
          buildFingerprint: "local-preview",
          updatesConfigured: false,
        })}
      />,
    );
    expect(screen.getByText("Version …", { exact: false })).toBeInTheDocument();
    expect(screen.getByText("Build local-preview")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    expect(screen.getByText(/installed manually/)).toBeInTheDocument();
  });

  it.each([
    [
      "windows",
      "Version 0.1.11 · Windows",
      /^Downloading and verifying the update\. Windows may ask/,
    ],
    ["linux", "Version 0.1.11 · Linux", /^Downloading and verifying the update\.$/],
  ] as const)(
    "names the platform %s in the version line and the download",
    async (platform, line, download) => {
      // The install never settles here, so the download message stays.
      setTransport(
        new FakeCore({
          check_nc_update: () => ({ version: "0.2.0", notes: null }),
          install_nc_update: () => new Promise(() => {}),
        }),
      );
      render(<SettingsPage {...props({ initialTab: "about", platform })} />);
      expect(screen.getByText(line)).toBeInTheDocument();
      fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
      fireEvent.click(await screen.findByRole("button", { name: "Install 0.2.0" }));
      expect(await screen.findByRole("status")).toHaveTextContent(download);
    },
  );

  it("hides an empty build line", () => {
    render(<SettingsPage {...props({ initialTab: "about", buildFingerprint: "" })} />);
    expect(screen.queryByText(/^Build/)).toBeNull();
  });

  it("offers an update, drops it when a later check finds none, and forgets it on leaving", async () => {
    let offered: unknown = { version: "0.2.0", notes: null };
    setTransport(new FakeCore({ check_nc_update: () => offered }));
    render(<SettingsPage {...props({ initialTab: "about" })} />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("Version 0.2.0 is available.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Install 0.2.0" })).toBeEnabled();
    offered = null;
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("You're up to date.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /^Install/ })).toBeNull();
    offered = { version: "0.2.0", notes: null };
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await screen.findByRole("button", { name: "Install 0.2.0" });
    fireEvent.click(screen.getByRole("button", { name: "General" }));
    fireEvent.click(screen.getByRole("button", { name: "About" }));
    expect(screen.queryByRole("button", { name: /^Install/ })).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("does not offer installing while processing and shows the core's refusal as the message", async () => {
    setTransport(
      new FakeCore({
        check_nc_update: () => ({ version: "0.2.0", notes: "line one\nline two" }),
        install_nc_update: () => {
          throw "The update could not be verified or installed. Your current version has been kept.";
        },
      }),
    );
    const p = props({ initialTab: "about", status: status({ running: true }) });
    const { rerender } = render(<SettingsPage {...p} />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    const install = await screen.findByRole("button", { name: "Install 0.2.0" });
    expect(install).toBeDisabled();
    expect(screen.getByText(/Stop microphone processing before installing/)).toBeInTheDocument();
    rerender(<SettingsPage {...p} status={status()} />);
    fireEvent.click(install);
    expect(p.onUpdateBusy).toHaveBeenCalledWith(true);
    expect(
      await screen.findByText(/The update could not be verified or installed/),
    ).toBeInTheDocument();
    expect(p.onUpdateBusy).toHaveBeenLastCalledWith(false);
  });
});

describe("footer", () => {
  it.each([
    [props({ onReturnToSetup: vi.fn() }), "Back to setup guide"],
    [props({ status: status({ running: true, waitingForApp: true }) }), "Waiting for an app"],
    [props({ status: status({ running: true }) }), "Microphone processing running"],
    [props(), "Noise cancellation stopped"],
  ])("%#: %s", (p, text) => {
    const { container } = render(<SettingsPage {...p} />);
    const footer = container.querySelector(".settings-footer") as HTMLElement;
    expect(within(footer).getByText(text)).toBeInTheDocument();
    expect(within(footer).getByText("Local processing")).toBeInTheDocument();
  });
});
