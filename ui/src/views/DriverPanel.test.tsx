import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DriverPanel, type DriverPanelProps } from "./DriverPanel";

function props(change: Partial<DriverPanelProps> = {}): DriverPanelProps {
  return {
    language: "en",
    platform: "windows",
    status: { busy: false, packaged: true, phase: "none" },
    hasEndpoint: false,
    cableReady: false,
    busy: false,
    onInstall: vi.fn(async () => "cancelled" as const),
    onError: vi.fn(),
    ...change,
  };
}

describe("DriverPanel", () => {
  it("keeps consent after a cancelled prompt, allows a second attempt, and switches language", async () => {
    const p = props();
    const { rerender } = render(<DriverPanel {...p} />);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByRole("button", { name: "Install virtual microphone" }));
    expect(await screen.findByText(/Administrator permission was cancelled/)).toBeInTheDocument();
    expect(screen.getByRole("checkbox")).toBeChecked();
    expect(screen.getByRole("button", { name: "Install virtual microphone" })).toBeEnabled();
    rerender(<DriverPanel {...p} language="ru" />);
    expect(screen.getByText(/Запрос прав администратора отменён/)).toBeInTheDocument();
    expect(screen.getByRole("region", { name: "Установка VB-CABLE" })).toBeInTheDocument();
  });

  it("clears an earlier outcome when the next attempt fails", async () => {
    const onInstall = vi
      .fn()
      .mockResolvedValueOnce("notInstalled")
      .mockRejectedValueOnce("Another VB-CABLE installation is already running.");
    const p = props({ onInstall });
    render(<DriverPanel {...p} />);
    fireEvent.click(screen.getByRole("checkbox"));
    const install = screen.getByRole("button", { name: "Install virtual microphone" });
    fireEvent.click(install);
    await screen.findByText(/the driver was not found/);
    fireEvent.click(install);
    await vi.waitFor(() =>
      expect(p.onError).toHaveBeenCalledWith("Another VB-CABLE installation is already running."),
    );
    expect(screen.queryByText(/the driver was not found/)).toBeNull();
  });

  it("shows the running installation while its own flag is lost", () => {
    render(
      <DriverPanel
        {...props({ status: { busy: true, packaged: true, phase: "restartRequired" } })}
      />,
    );
    expect(screen.getByRole("button", { name: "Installing…" })).toBeDisabled();
    expect(screen.getByText(/Finish the VB-Audio installer window/)).toBeInTheDocument();
    expect(screen.getByText(/Restart Windows, then reopen Nyra NC/)).toBeInTheDocument();
  });

  it("shows only the licence note and link when the pair is ready", () => {
    render(<DriverPanel {...props({ hasEndpoint: true, cableReady: true })} />);
    expect(screen.getByText(/separate donationware product/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "VB-Audio license / donate" })).toBeInTheDocument();
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getAllByRole("button")).toHaveLength(1);
  });
});
