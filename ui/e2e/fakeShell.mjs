// A core stand-in installed into the page before its script runs: it plays the window's
// bootstrap (the "webkit" transport) and answers calls from a scenario the test can change.
// Runs inside the browser; everything it needs comes in `initial`.
export function installFakeShell(initial) {
  const world = structuredClone(initial);
  const calls = [];
  let held = [];
  const listeners = new Map();
  let nextListener = 1;
  const shell = {
    transport: "webkit",
    queue: [],
    handler: null,
    receive(message) {
      if (this.handler) this.handler(message);
      else this.queue.push(message);
    },
  };
  const reply = (id, ok, value) =>
    setTimeout(() => shell.receive(ok ? { id, ok, result: value } : { id, ok, error: value }));
  const answers = {
    get_app_info: () => world.appInfo,
    list_audio_devices: () => world.devices,
    get_driver_install_status: () => world.driver,
    get_bridge_status: () => world.bridge,
    set_taskbar_visible: () => null,
    start_bridge: (args) => {
      if (world.startError) throw world.startError;
      world.bridge = { ...world.bridge, ...world.runningBridge, enabled: true, running: true };
      world.lastStart = args;
      return world.bridge;
    },
    stop_bridge: () => {
      world.bridge = { ...world.bridge, enabled: false, running: false, waitingForApp: false };
      return world.bridge;
    },
    verify_vb_cable: () => true,
    install_vb_cable: () => {
      if (world.installError) throw world.installError;
      if (world.afterInstall) Object.assign(world, world.afterInstall);
      return world.installOutcome ?? "closed";
    },
    check_nc_update: () => world.update ?? null,
    install_nc_update: () => {
      throw "Stop microphone processing before installing an update.";
    },
    quit_app: () => {
      throw "Close the VB-Audio installer before quitting Nyra NC.";
    },
    hide_to_tray: () => null,
    open_sound_settings: () => null,
    open_microphone_settings: () => null,
    open_vb_cable_license: () => null,
    "plugin:window|current_monitor": () => null,
    "plugin:window|is_maximized": () => false,
    "plugin:window|is_fullscreen": () => false,
    "plugin:event|listen": (args) => {
      const id = nextListener++;
      listeners.set(id, args.event);
      return id;
    },
    "plugin:event|unlisten": (args) => (listeners.delete(args.eventId), null),
  };
  window.__nyraShell = shell;
  window.webkit = {
    messageHandlers: {
      nyra: {
        postMessage(text) {
          const call = JSON.parse(text);
          calls.push(call);
          const answer = answers[call.cmd];
          const respond = () => {
            try {
              if (answer) reply(call.id, true, answer(call.args) ?? null);
              else if (call.cmd.startsWith("plugin:window|")) reply(call.id, true, null);
              else reply(call.id, false, `Command ${call.cmd} not found`);
            } catch (error) {
              reply(call.id, false, error);
            }
          };
          // A command listed in `world.held` answers when the test releases it, so a state that
          // lasts until the answer is seen however slowly the machine draws it.
          if (world.held?.includes(call.cmd)) held.push([call.cmd, respond]);
          else respond();
        },
      },
    },
  };
  window.__fake = {
    world,
    calls,
    set(change) {
      Object.assign(world, change);
    },
    release(cmd) {
      world.held = world.held.filter((name) => name !== cmd);
      for (const [name, respond] of held) if (name === cmd) respond();
      held = held.filter(([name]) => name !== cmd);
    },
    emit(event, payload) {
      for (const [listener, name] of listeners) {
        if (name === event) shell.receive({ event, listener, payload });
      }
    },
  };
}
