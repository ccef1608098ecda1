import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeCore } from "../testing/fakeCore";
import { invoke, listen, setTransport } from "./core";
import { handleDragPress, kDragAttribute, startsDrag } from "./drag";
import {
  detectTransport,
  httpTransport,
  kNotConnected,
  webkitTransport,
  type ShellMessage,
} from "./transport";

afterEach(() => {
  setTransport(null);
  delete window.__nyraShell;
  delete window.webkit;
  window.location.hash = "";
});

describe("invoke and listen", () => {
  it("resolves with the result and rejects with the sentence", async () => {
    const core = new FakeCore({
      echo: (args) => args,
      refuse: () => {
        throw "Шумодав уже запущен";
      },
    });
    setTransport(core);
    await expect(invoke("echo", { a: 1 })).resolves.toEqual({ a: 1 });
    await expect(invoke("refuse")).rejects.toBe("Шумодав уже запущен");
    await expect(invoke("missing")).rejects.toBe("Command missing not found");
    // Calls always carry an argument object.
    expect(core.calls.map((c) => c.args)).toEqual([{ a: 1 }, {}, {}]);
  });

  it("routes events by listener and stops after unlisten", async () => {
    const core = new FakeCore();
    setTransport(core);
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listen("navigate", first);
    await listen("navigate", second);
    core.emit("navigate", "settings");
    stopFirst();
    core.emit("navigate", "main");
    expect(first.mock.calls).toEqual([["settings"]]);
    expect(second.mock.calls).toEqual([["settings"], ["main"]]);
    await Promise.resolve();
    expect(core.callsOf("plugin:event|unlisten")).toEqual([{ event: "navigate", eventId: 1 }]);
  });

  it("rejects every call when no core is connected", async () => {
    setTransport(null);
    await expect(invoke("get_app_info")).rejects.toBe("Nyra NC's core is not connected.");
  });
});

describe("webkit transport", () => {
  it("drains what arrived before the page started, then takes replies as they come", async () => {
    const posted: string[] = [];
    window.webkit = { messageHandlers: { nyra: { postMessage: (text) => posted.push(text) } } };
    const bootstrap = {
      transport: "webkit" as const,
      queue: [] as unknown[],
      handler: null as ((m: unknown) => void) | null,
    };
    bootstrap.queue.push({ event: "navigate", listener: 9, payload: "main" });
    const delivered: ShellMessage[] = [];
    const transport = webkitTransport(bootstrap);
    transport.start((m) => delivered.push(m));
    expect(bootstrap.queue).toEqual([]);
    transport.post({ id: 1, cmd: "get_app_info", args: {} });
    expect(JSON.parse(posted[0])).toEqual({ id: 1, cmd: "get_app_info", args: {} });
    bootstrap.handler?.({ id: 1, ok: true, result: null });
    bootstrap.handler?.("not json");
    expect(delivered).toEqual([
      { event: "navigate", listener: 9, payload: "main" },
      { id: 1, ok: true, result: null },
    ]);
  });
});

describe("http transport", () => {
  it.each([
    ["no answer at all", () => Promise.reject(new TypeError("Failed to fetch")), kNotConnected],
    [
      "a refusal",
      () => Promise.resolve(new Response("", { status: 403 })),
      "The shell refused the call (HTTP 403).",
    ],
  ])("turns %s into one sentence", async (_, answer, sentence) => {
    vi.stubGlobal("fetch", vi.fn(answer));
    vi.stubGlobal("EventSource", class {});
    try {
      setTransport(httpTransport("http://127.0.0.1:9", "00ff"));
      await expect(invoke("get_app_info")).rejects.toBe(sentence);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("detectTransport", () => {
  it("prefers the window's bootstrap, then a token in the address, else none", () => {
    expect(detectTransport()).toBeNull();
    window.location.hash = "#token=0123456789abcdef0123456789abcdef";
    expect(detectTransport()).not.toBeNull();
    window.location.hash = "#token=";
    expect(detectTransport()).toBeNull();
  });
});

describe("drag regions", () => {
  document.body.innerHTML = `
    <header ${kDragAttribute}="deep" id="header">
      <span id="title">Nyra NC</span>
      <svg id="icon"><path id="icon-path" /></svg>
      <button id="button"><svg><path id="button-glyph" /></svg></button>
      <a id="link">x</a>
      <input id="field" />
      <label id="label">x</label>
      <span tabindex="0" id="focusable">x</span>
      <span tabindex="-1" id="unfocusable">x</span>
      <span contenteditable="true" id="editable">x</span>
      <span role="menuitem" id="menuitem">x</span>
      <span role="presentation" id="presentation">x</span>
      <button ${kDragAttribute}="deep" id="own-button">x</button>
      <div ${kDragAttribute}="false"><span id="blocked">x</span></div>
      <div ${kDragAttribute} id="shallow"><span id="shallow-child">x</span></div>
    </header>
    <div id="outside">x</div>`;

  it.each([
    ["header", true],
    ["title", true],
    ["icon-path", true],
    ["unfocusable", true],
    ["presentation", true],
    ["button", false],
    ["button-glyph", false],
    ["link", false],
    ["field", false],
    ["label", false],
    ["focusable", false],
    ["editable", false],
    ["menuitem", false],
    // An interactive element with its own drag attribute drags.
    ["own-button", true],
    ["blocked", false],
    // A region that is not "deep" drags only on itself.
    ["shallow", true],
    ["shallow-child", false],
    ["outside", false],
  ])("a press on #%s drags: %s", (id, drags) => {
    expect(startsDrag(document.getElementById(id))).toBe(drags);
  });

  it("drags on a left press, toggles maximise on a double click, ignores other buttons", () => {
    const actions = {
      drag: vi.fn(() => Promise.resolve()),
      toggle: vi.fn(() => Promise.resolve()),
    };
    const press = (button: number, detail: number, id = "title") => {
      const event = new MouseEvent("mousedown", { button, detail, bubbles: true });
      Object.defineProperty(event, "target", { value: document.getElementById(id) });
      return handleDragPress(event, actions);
    };
    press(0, 1);
    press(0, 2);
    press(2, 1);
    press(0, 1, "button");
    expect(actions.drag).toHaveBeenCalledTimes(1);
    expect(actions.toggle).toHaveBeenCalledTimes(1);
  });
});
