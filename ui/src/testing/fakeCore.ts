// A core stand-in behind the shell library's transport: handlers per command, a call log, events.
import type { CallMessage, ShellMessage, Transport } from "../shell";

export type Handler = (args: Record<string, unknown>) => unknown;

// A normal, unmaximised window on no known monitor.
export const kWindowHandlers: Record<string, Handler> = {
  "plugin:window|set_title": () => null,
  "plugin:window|is_maximized": () => false,
  "plugin:window|is_fullscreen": () => false,
  "plugin:window|current_monitor": () => null,
  "plugin:window|set_min_size": () => null,
  "plugin:window|set_size": () => null,
};

export class FakeCore implements Transport {
  readonly calls: CallMessage[] = [];
  private deliver: (message: ShellMessage) => void = () => {};
  private nextListener = 1;
  private readonly listeners = new Map<number, string>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  start(deliver: (message: ShellMessage) => void) {
    this.deliver = deliver;
  }

  post(call: CallMessage) {
    this.calls.push(call);
    // Answers arrive later, as from a real core.
    void Promise.resolve().then(() => this.answer(call));
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  emit(event: string, payload: unknown) {
    for (const [id, name] of this.listeners) {
      if (name === event) this.deliver({ event, listener: id, payload });
    }
  }

  private async answer(call: CallMessage) {
    if (call.cmd === "plugin:event|listen") {
      const id = this.nextListener++;
      this.listeners.set(id, String(call.args.event));
      this.deliver({ id: call.id, ok: true, result: id });
      return;
    }
    if (call.cmd === "plugin:event|unlisten") {
      this.listeners.delete(Number(call.args.eventId));
      this.deliver({ id: call.id, ok: true, result: null });
      return;
    }
    const handler = this.handlers[call.cmd];
    if (!handler) {
      this.deliver({ id: call.id, ok: false, error: `Command ${call.cmd} not found` });
      return;
    }
    try {
      const result = await handler(call.args);
      this.deliver({ id: call.id, ok: true, result: result ?? null });
    } catch (error) {
      this.deliver({
        id: call.id,
        ok: false,
        error: error instanceof Error ? error.message : error,
      });
    }
  }
}
