// How calls reach the shell and how its replies and events come back (one JSON message each).

export interface CallMessage {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export type ReplyMessage =
  { id: number; ok: true; result: unknown } | { id: number; ok: false; error: unknown };

export interface EventMessage {
  event: string;
  listener: number;
  payload: unknown;
}

export type ShellMessage = ReplyMessage | EventMessage;

// A call that cannot reach the core at all fails with this sentence.
export const kNotConnected = "Nyra NC's core is not connected.";

export interface Transport {
  // Hands every reply and event to `deliver`; called once, before the first post.
  start(deliver: (message: ShellMessage) => void): void;
  post(call: CallMessage): void;
}

interface WebkitBootstrap {
  transport: "webkit";
  queue: unknown[];
  handler: ((message: unknown) => void) | null;
}

declare global {
  interface Window {
    __nyraShell?: WebkitBootstrap;
    webkit?: { messageHandlers?: { nyra?: { postMessage(text: string): void } } };
  }
}

function asMessage(raw: unknown): ShellMessage | null {
  const value = typeof raw === "string" ? safeParse(raw) : raw;
  return value !== null && typeof value === "object" ? (value as ShellMessage) : null;
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function webkitTransport(bootstrap: WebkitBootstrap): Transport {
  return {
    start(deliver) {
      bootstrap.handler = (raw) => {
        const message = asMessage(raw);
        if (message) deliver(message);
      };
      const queued = bootstrap.queue.splice(0);
      for (const raw of queued) bootstrap.handler(raw);
    },
    post(call) {
      const channel = window.webkit?.messageHandlers?.nyra;
      if (!channel) throw new Error("The window's message channel is not available.");
      channel.postMessage(JSON.stringify(call));
    },
  };
}

export function httpTransport(origin: string, token: string): Transport {
  let deliver: (message: ShellMessage) => void = () => {};
  return {
    start(handler) {
      deliver = handler;
      const events = new EventSource(`${origin}/events?token=${encodeURIComponent(token)}`);
      events.onmessage = (frame) => {
        const message = asMessage(frame.data);
        if (message) deliver(message);
      };
    },
    post(call) {
      fetch(`${origin}/ipc`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Nyra-Token": token },
        body: JSON.stringify(call),
      })
        .then(async (response) => {
          if (!response.ok) {
            throw new Error(`The shell refused the call (HTTP ${response.status}).`);
          }
          const message = asMessage(await response.text());
          if (!message) throw new Error("The shell answered with something that is not JSON.");
          deliver(message);
        })
        .catch((error: unknown) => {
          // fetch fails with a TypeError only when no answer came at all: the core is gone.
          const sentence =
            error instanceof TypeError
              ? kNotConnected
              : error instanceof Error
                ? error.message
                : String(error);
          deliver({ id: call.id, ok: false, error: sentence });
        });
    },
  };
}

// webkit when the window's bootstrap is there; http when the address carries a token; else none.
export function detectTransport(): Transport | null {
  const bootstrap = window.__nyraShell;
  if (bootstrap?.transport === "webkit") return webkitTransport(bootstrap);
  const token = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash)?.[1];
  if (token) return httpTransport(window.location.origin, token);
  return null;
}
