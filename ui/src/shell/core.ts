// Calls by name answered by a promise, and event listeners, over the chosen transport.
import { detectTransport, kNotConnected, type ShellMessage, type Transport } from "./transport";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

class ShellLink {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<number, EventHandler>();

  constructor(private readonly transport: Transport | null) {
    transport?.start((message) => this.receive(message));
  }

  get connected(): boolean {
    return this.transport !== null;
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const transport = this.transport;
    if (!transport) return Promise.reject(kNotConnected);
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      try {
        transport.post({ id, cmd, args });
      } catch (error) {
        this.pending.delete(id);
        reject(error);
      }
    });
  }

  async listen(event: string, handler: EventHandler, extra: Record<string, unknown> = {}) {
    const id = await this.invoke<number>("plugin:event|listen", { ...extra, event });
    this.listeners.set(id, handler);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      this.listeners.delete(id);
      this.invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    };
  }

  private receive(message: ShellMessage) {
    if ("event" in message) {
      this.listeners.get(message.listener)?.(message.payload);
      return;
    }
    const pending = this.pending.get(message.id);
    if (!pending) return;
    this.pending.delete(message.id);
    if (message.ok) pending.resolve(message.result);
    else pending.reject(message.error);
  }
}

let link: ShellLink | null = null;

function current(): ShellLink {
  link ??= new ShellLink(detectTransport());
  return link;
}

// Replaces the transport (tests and the preview build); the next call uses the new one.
export function setTransport(transport: Transport | null) {
  link = new ShellLink(transport);
}

// Whether the page has a way to reach the core at all (the window's channel or a token).
export function hasCoreLink(): boolean {
  return current().connected;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return current().invoke<T>(cmd, args);
}

export function listen(
  event: string,
  handler: EventHandler,
  extra?: Record<string, unknown>,
): Promise<Unlisten> {
  return current().listen(event, handler, extra);
}
