/*
 * Carries sound from a microphone to the virtual cable on the bridge thread. bridge_thread_main
 * runs bridge_audio_thread, whose BridgeThread opens one session after another; a session owns
 * both streams and the worker, and gives them back in release(). In main_loop captured packets go
 * into one ring, the worker turns them into cleaned samples in a second ring, and the loop passes
 * those through the render queue to the cable. Names, levels, counters and flags go out through
 * BridgeShared. A waiting start gets one reply: success once a session runs or the thread waits
 * for an application, otherwise the error.
 */
#include "src/bridge/bridge_audio_thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/core/fault.h"
#include "base/core/named_thread.h"
#include "src/bridge/audio_devices.h"
#include "src/bridge/cable_endpoints.h"
#include "src/bridge/consumer_monitor.h"
#include "src/bridge/render_output.h"
#include "src/bridge/thread_parker.h"

namespace nyra {

namespace {

constexpr std::size_t kPullScratchSamples = 4800;  // 100 ms: bounds one turn's work
constexpr auto kRenderEventWait = std::chrono::milliseconds(5);
constexpr auto kWaitingPark = std::chrono::milliseconds(100);

std::unexpected<Error> platform_failure(const char* before, const audio::AudioError& error) {
  return fail(before + error.describe());
}

void store_backend(BridgeShared& shared) {
  auto guard = shared.virtual_microphone_backend.lock();
  if (!guard) raise_fault(kBackendLock);
  **guard = VirtualMicrophoneBackend::kVbCable;
}

// A processor that passes NaN or infinity on (passthrough copies the microphone as it is) must not
// reach the cable: such a sample would sound as a full-scale click or poison the listener's
// filters. Captured samples go to the worker unchanged; the cleaning processors reject non-finite
// hops.
void zero_non_finite(std::span<float> samples) {
  for (float& s : samples) {
    if (!std::isfinite(s)) s = 0.0f;
  }
}

// The bridge's side of one worker: the writing end of the capture ring, the reading end of the
// output ring, and the stop flag and parker it shares with the worker thread.
struct NoiseWorkerHandle {
  std::optional<SampleRingProducer> capture;
  std::optional<SampleRingConsumer> output;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ThreadParker> parker;
  NamedThread thread;  // not joinable after a start-up time-out: abandoned
};

// The flag is set before the wake-up, so a worker that was parked finds it set when it runs again.
// The join is skipped for an abandoned thread, which may still be busy. The bridge's ring ends are
// dropped last.
void stop_noise_worker(NoiseWorkerHandle& worker) {
  worker.stop->store(true);
  if (worker.thread.joinable()) {
    worker.parker->unpark();
    (void)worker.thread.join();
  }
  worker.capture.reset();
  worker.output.reset();
}

// Everything one session holds. Released in reverse order of creation, also when a fault unwinds.
struct BridgeSession {
  std::unique_ptr<audio::AudioClient> capture_audio_client;
  std::optional<NoiseWorkerHandle> worker;
  std::unique_ptr<RenderOutput> render;
  std::shared_ptr<audio::AudioEvent> capture_event;
  std::unique_ptr<audio::AudioCaptureClient> capture_client;
  std::vector<float> capture_packet;  // one sample per frame of the capture buffer
  std::vector<float> pull_scratch;
  std::unique_ptr<audio::AudioThreadRegistration> audio_registration;

  BridgeSession() = default;
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;
  // run_session normally calls release() itself; this second call then finds empty members and
  // does nothing. It does the work when a fault unwinds the stack.
  ~BridgeSession() { release(); }

  // Results are dropped because the session is ending anyway. After a loop that ended well this
  // runs twice, once from run_session and once from release().
  void stop_streams() {
    if (capture_audio_client) (void)capture_audio_client->stop();
    if (render) (void)render->stop();
  }

  // Both streams stop first; the worker is joined only after that.
  void release() {
    audio_registration.reset();
    stop_streams();
    capture_client.reset();
    capture_event.reset();
    capture_packet = {};
    render.reset();
    if (worker) {
      stop_noise_worker(*worker);
      worker.reset();
    }
    // The microphone's client was the first thing created, so it outlives the capture service, the
    // event and the worker.
    capture_audio_client.reset();
    pull_scratch = {};
  }
};

// Keeps references to the arguments and the environment, so both must outlive it;
// bridge_audio_thread holds the arguments in its own parameter for that reason.
class BridgeThread {
 public:
  BridgeThread(BridgeThreadArgs& args, const BridgeEnvironment& env)
      : args_(args), env_(env), shared_(*args.shared), system_(*env.system) {}

  // Alternates between waiting and sessions. Without auto-pause monitor_ stays null, the waiting
  // branch is never taken, and a session ends by the stop flag or an error. With it, a session
  // that returns success while the stop flag is clear was left because no application records any
  // more, and the loop goes back to waiting.
  Result<> run() {
    if (args_.auto_pause) {
      if (auto prepared = prepare_auto_pause(); !prepared) return prepared;
    }
    for (;;) {
      if (args_.stop->load()) return {};
      if (monitor_ && !monitor_->active()) {
        shared_.waiting_for_app.store(true);
        // Clears the readings of the last session, so that the status does not go on showing its
        // levels while nothing is processed.
        shared_.input_level_db.store(kNoLevelDb);
        shared_.output_level_db.store(kNoLevelDb);
        shared_.local_snr_db.store(std::numeric_limits<float>::quiet_NaN());
        shared_.queued_frames.store(0);
        // Waiting counts as a successful start: no session has to run before the caller gets its
        // answer.
        reply_success();
        // The stop flag is looked at between parks, so a stop can take up to 100 ms to be noticed
        // here.
        parker_.park_for(kWaitingPark);
        continue;
      }
      if (auto session = run_session(); !session) return session;
      if (args_.stop->load()) return {};
    }
  }

  // Dropped with the thread whatever the reason: joins the monitor thread.
  std::unique_ptr<ConsumerMonitor> monitor_;

 private:
  // Sends at most once. Each waiting round and each new session calls it, and replied_ turns the
  // later calls into nothing.
  void reply_success() {
    if (!replied_) {
      (void)args_.startup.send({});
      replied_ = true;
    }
  }

  // Looks for the microphone and both cable ends before the first wait, so a missing device fails
  // the start instead of showing up when an application begins to record. An error returned here
  // is sent to the caller by bridge_thread_main. The endpoints are not kept: each session finds
  // its own again.
  Result<> prepare_auto_pause() {
    if (auto joined = init_wasapi_com(system_); !joined) return joined;
    auto enumerator = system_.create_enumerator();
    if (!enumerator) return fail(enumerator.error().describe());
    auto microphone = select_device_by_id(**enumerator, AudioDirection::kCapture,
                                          args_.input_device_id, "microphone");
    if (!microphone) return std::unexpected(microphone.error());
    auto cable_input = find_vb_cable_input(**enumerator, "CABLE Input");
    if (!cable_input) return std::unexpected(cable_input.error());
    // Only the name is needed from this end, so it is moved out before the endpoint is dropped.
    std::string input_name = std::move(cable_input->name);
    cable_input->endpoint.reset();
    auto cable_output = find_vb_cable_output(**enumerator, "CABLE Output");
    if (!cable_output) return std::unexpected(cable_output.error());
    // An unreadable name is stored as absent and does not fail the start, unlike an unreadable id
    // of the cable output below, without which there is nothing to monitor.
    auto microphone_name = microphone->endpoint->friendly_name();
    store_text(shared_.input_name, kInputNameLock,
               microphone_name ? std::optional<std::string>(*microphone_name) : std::nullopt);
    store_text(shared_.internal_output_name, kInternalOutputNameLock, std::move(input_name));
    store_text(shared_.virtual_microphone_name, kVirtualMicrophoneNameLock, cable_output->name);
    store_backend(shared_);
    shared_.virtual_microphone_available.store(true);
    auto id = cable_output->endpoint->id();
    if (!id) return fail(id.error().describe());
    auto monitor = spawn_consumer_monitor(env_.system, *id);
    if (!monitor) return std::unexpected(monitor.error());
    monitor_ = std::move(*monitor);
    return {};
  }

  // The order matters. The microphone comes first because its name decides hands_free, which the
  // worker needs; the worker comes before the streams start, because its start-up can take seconds
  // and no sound should pile up meanwhile. Success is reported after both streams run. On an error
  // the session keeps what was opened so far, and run_session releases it.
  Result<> set_up(BridgeSession& session) {
    shared_.waiting_for_app.store(false);
    if (auto joined = init_wasapi_com(system_); !joined) return joined;
    auto enumerator = system_.create_enumerator();
    if (!enumerator) return platform_failure("WASAPI: ", enumerator.error());
    auto microphone = open_microphone(session, **enumerator);
    if (!microphone) return std::unexpected(microphone.error());
    if (auto started = start_worker(session, microphone->hands_free); !started) return started;
    if (auto opened = open_cable(session, **enumerator); !opened) return opened;
    if (auto started = start_capture(session, microphone->period); !started) return started;
    microphone->endpoint.reset();
    enumerator->reset();
    shared_.running.store(true);
    reply_success();
    // A failed registration is ignored: the session runs on without it.
    if (auto registration = system_.register_audio_thread()) {
      session.audio_registration = std::move(*registration);
    }
    return {};
  }

  // What set_up needs from the microphone after its client has moved into the session.
  struct OpenedMicrophone {
    std::unique_ptr<audio::AudioEndpoint> endpoint;
    audio::DevicePeriod period;
    bool hands_free = false;
  };

  // Finds the chosen microphone, records its name and activates its audio client.
  Result<OpenedMicrophone> open_microphone(BridgeSession& session,
                                           audio::DeviceEnumerator& enumerator) {
    auto microphone = select_device_by_id(enumerator, AudioDirection::kCapture,
                                          args_.input_device_id, "микрофон");
    if (!microphone) return std::unexpected(microphone.error());
    auto name = microphone->endpoint->friendly_name();
    const std::string input_name = name ? *name : std::string("Unknown microphone");
    store_text(shared_.input_name, kInputNameLock, input_name);
    // Takes back what the previous session or prepare_auto_pause recorded about the output. The
    // virtual microphone counts as available again when open_cable has succeeded, so a set-up that
    // fails in between leaves it unavailable.
    store_text(shared_.output_name, kOutputNameLock, std::nullopt);
    shared_.mirror_enabled.store(false);
    shared_.virtual_microphone_available.store(false);

    auto client = microphone->endpoint->activate_client();
    if (!client) return platform_failure("Не удалось создать capture client: ", client.error());
    session.capture_audio_client = std::move(*client);
    auto period = session.capture_audio_client->device_period();
    if (!period) return platform_failure("Не удалось узнать период микрофона: ", period.error());
    return OpenedMicrophone{std::move(microphone->endpoint), *period,
                            is_hands_free_name(input_name)};
  }

  // Finds both ends of the virtual cable, records their names and opens the render output.
  Result<> open_cable(BridgeSession& session, audio::DeviceEnumerator& enumerator) {
    auto cable_input = find_vb_cable_input(enumerator, "CABLE Input (VB-CABLE render endpoint)");
    if (!cable_input) return std::unexpected(cable_input.error());
    // Sound is written to the input end alone, but a cable without its output end is refused too,
    // since that is the end applications record from. Its endpoint is dropped once the name is
    // known.
    auto cable_output =
        find_vb_cable_output(enumerator, "CABLE Output (VB-CABLE virtual microphone)");
    if (!cable_output) return std::unexpected(cable_output.error());
    cable_output->endpoint.reset();
    store_text(shared_.internal_output_name, kInternalOutputNameLock, cable_input->name);
    store_text(shared_.virtual_microphone_name, kVirtualMicrophoneNameLock, cable_output->name);

    auto render = render_output_open(system_, *cable_input->endpoint, audio::float_format(2),
                                     cable_input->name);
    if (!render) return std::unexpected(render.error());
    session.render = std::move(*render);
    store_backend(shared_);
    shared_.virtual_microphone_available.store(true);
    return {};
  }

  // Initialises the microphone's client (shared, event-driven, mono float) and starts both streams.
  Result<> start_capture(BridgeSession& session, const audio::DevicePeriod& period) {
    audio::AudioClient& capture = *session.capture_audio_client;
    if (auto initialized = capture.initialize(audio::ShareMode::kShared,
                                              audio::kStreamFlagsEventCallback |
                                                  audio::kStreamFlagsAutoConvertPcm |
                                                  audio::kStreamFlagsSrcDefaultQuality,
                                              period.minimum_hns, 0, audio::float_format(1));
        !initialized) {
      return platform_failure(
          "Не удалось запустить микрофон. Проверьте доступ к микрофону в Windows: ",
          initialized.error());
    }
    // The stream was initialised as event-driven, so it needs a handle before it starts. main_loop
    // does not wait for this event: it wakes on the render event or its time-out and then drains
    // the microphone.
    auto event = system_.create_event();
    if (!event) return platform_failure("Capture event: ", event.error());
    if (auto registered = capture.set_event_handle(*event); !registered) {
      return platform_failure("Capture event: ", registered.error());
    }
    session.capture_event = std::move(*event);
    // The buffer size is known after initialize() and becomes the length of capture_packet, the
    // upper limit for one packet in main_loop.
    auto frames = capture.buffer_size();
    if (!frames) return platform_failure("Capture buffer: ", frames.error());
    auto service = capture.capture_service();
    if (!service) return platform_failure("Capture service: ", service.error());
    session.capture_client = std::move(*service);
    // Waiting for the worker may have outlasted the caller's patience: a start that timed out has
    // set this flag, and the microphone must not be switched on after that.
    if (args_.stop->load()) return fail("Audio startup cancelled");
    if (auto started = capture.start(); !started) {
      return platform_failure("Старт микрофона: ", started.error());
    }
    if (auto started = render_output_start(*session.render); !started) return started;
    // Both buffers get their full size here, so the loop needs no allocation for them. main_loop
    // holds spans over them, so they must not be resized while it runs.
    session.capture_packet.assign(*frames, 0.0f);
    session.pull_scratch.assign(kPullScratchSamples, 0.0f);
    return {};
  }

  // Makes the two rings, hands the worker the inner ends and keeps the outer ones, then waits for
  // its reply. The park callback, the stop flag and the shared record are owned jointly, so they
  // stay valid for a worker that outlives the session.
  Result<> start_worker(BridgeSession& session, bool hands_free) {
    auto [capture_producer, capture_consumer] = make_sample_ring(kCaptureRingSamples);
    auto [output_producer, output_consumer] = make_sample_ring(kOutputRingSamples);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto parker = std::make_shared<ThreadParker>();
    auto [reply, replies] = make_reply_channel<WorkerReply>();
    NoiseWorkerArgs start{
        std::move(reply),
        args_.options.resource_folder,
        args_.options.speech_control,
        args_.options.low_latency,
        hands_free,
        args_.options.noise_mode,
        stop,
        [parker](std::chrono::steady_clock::duration timeout) { parker->park_for(timeout); },
        std::move(capture_consumer),
        std::move(output_producer),
        args_.shared,
        env_.worker_hooks};
    auto thread = env_.spawn_worker(std::move(start));
    if (!thread) return fail("Cannot start noise suppression worker: " + thread.error().message);
    // Stored in the session before the wait, so that release() also covers the ways out below.
    session.worker.emplace(NoiseWorkerHandle{
        std::move(capture_producer), std::move(output_consumer), stop, parker, std::move(*thread)});
    std::optional<WorkerReply> message;
    const ReplyWait received = replies.receive_for(env_.worker_reply_wait, message);
    if (received == ReplyWait::kReceived && *message) return {};
    NoiseWorkerHandle& worker = *session.worker;
    // No usable worker: ask it to end, whichever way the wait failed.
    worker.stop->store(true);
    worker.parker->unpark();
    if (received == ReplyWait::kTimedOut) {
      // An empty thread object makes stop_noise_worker skip its join, which could otherwise block
      // for as long as the worker hangs.
      worker.thread = NamedThread();  // left to end by itself
      return fail("Noise suppression worker did not initialize");
    }
    (void)worker.thread.join();
    if (received == ReplyWait::kClosed) return fail("Noise suppression worker did not initialize");
    return std::unexpected(message->error());
  }

  // One turn after another until the session is left (success) or fails (its text).
  Result<> main_loop(BridgeSession& session) {
    NoiseWorkerHandle& worker = *session.worker;
    RenderOutput& render = *session.render;
    const std::span<float> packet(session.capture_packet);
    const std::span<float> scratch(session.pull_scratch);
    for (;;) {
      if (args_.stop->load()) return {};
      if (monitor_ && !monitor_->active()) return {};

      for (;;) {
        auto size = session.capture_client->next_packet_size();
        if (!size) return platform_failure("Микрофон отключился: ", size.error());
        if (*size == 0) break;
        // Checked before the read, because packet is the whole space the read may fill.
        if (*size > packet.size()) return fail("Unexpected capture buffer size");
        auto read = session.capture_client->read_packet(std::as_writable_bytes(packet));
        if (!read) return platform_failure("Ошибка чтения микрофона: ", read.error());
        const std::span<float> samples =
            packet.first(std::min<std::size_t>(read->frames, packet.size()));
        // Counts the frames of the whole flagged packet, since the size of the gap itself is not
        // used.
        if ((read->flags &
             (audio::kBufferFlagsDataDiscontinuity | audio::kBufferFlagsTimestampError)) != 0) {
          shared_.capture_discontinuity_frames.fetch_add(read->frames);
        }
        // The contents of a silent packet are not to be relied on. Zeros are pushed in their
        // place, so the stream keeps its length.
        if ((read->flags & audio::kBufferFlagsSilent) != 0) {
          std::fill(samples.begin(), samples.end(), 0.0f);
        }
        // The ring's push() returns how many samples it took. With 480 samples and room for 400,
        // 80 are added to dropped_frames.
        const std::size_t pushed = worker.capture->push(samples);
        shared_.dropped_frames.fetch_add(samples.size() - pushed);
        worker.parker->unpark();
      }

      // Looked at on each turn, because a dead worker would otherwise show up merely as an output
      // ring that stays empty.
      if (worker.thread.is_finished()) return worker_exit_text();

      // Takes up to 4800 samples; what is left stays in the ring for the next turn.
      const std::size_t taken = worker.output->pop(scratch);
      if (taken > 0) {
        const std::span<float> cleaned = scratch.first(taken);
        zero_non_finite(cleaned);
        // The queue's push() returns the samples lost, the opposite of the ring's push() above, so
        // its result is added directly.
        shared_.dropped_frames.fetch_add(render.queue().push(cleaned));
        // The pop made room in the output ring, so the worker is woken again.
        worker.parker->unpark();
      }
      // Taken after the push and before the write: the hook compares it with the length afterwards
      // to see whether the write consumed anything.
      const std::size_t queued_before = render.queue().len();
      shared_.queued_frames.store(queued_before);
      if (auto written = render_output_write(render, shared_); !written) return written;
      shared_.queued_frames.store(render.queue().len());
      if (env_.on_render_pass) env_.on_render_pass(render.queue(), queued_before);
      (void)render.event().wait(kRenderEventWait);
    }
  }

  // Returns an error in each case, as a worker that ends during a session is a failure. A text
  // already in last_error is preferred to the general sentence.
  Result<> worker_exit_text() {
    auto guard = shared_.last_error.lock();
    if (!guard) return fail("Worker error lock poisoned");
    const std::optional<std::string>& text = **guard;
    if (text.has_value()) return fail(*text);
    return fail("Noise suppression worker exited unexpectedly");
  }

  Result<> run_session() {
    BridgeSession session;
    if (auto ready = set_up(session); !ready) {
      // Released before the reply, so the devices are free again when the caller learns of the
      // failure and perhaps tries once more.
      session.release();
      // After an earlier success nobody waits for a reply; the error then reaches the status
      // through bridge_thread_main.
      if (!replied_) (void)args_.startup.send(std::unexpected(ready.error()));
      return ready;
    }
    auto looped = main_loop(session);
    if (looped) session.stop_streams();
    session.audio_registration.reset();
    // Cleared before release(), which may have to wait for the worker to end.
    shared_.running.store(false);
    session.release();
    replied_ = true;
    return looped;
  }

  BridgeThreadArgs& args_;
  const BridgeEnvironment& env_;
  BridgeShared& shared_;
  audio::AudioSystem& system_;
  bool replied_ = false;
  ThreadParker parker_;  // the waiting loop's timed park; nobody wakes it early
};

}  // namespace

Result<> bridge_audio_thread(BridgeThreadArgs args, const BridgeEnvironment& env) {
  Result<> outcome;
  {
    BridgeThread thread(args, env);
    outcome = thread.run();
  }  // the consumer monitor is stopped and joined here
  // Gives up the body's sending end. The wrapper still holds its own, so the caller can yet
  // receive the error text.
  args.startup.release();
  return outcome;
}

void bridge_thread_main(BridgeThreadArgs args, const BridgeEnvironment& env) {
  // Both copies must be taken before args is moved away below.
  ReplySender<Result<>> startup = args.startup;  // the wrapper's own sending end
  std::shared_ptr<BridgeShared> shared = args.shared;
  auto outcome = bridge_audio_thread(std::move(args), env);
  if (!outcome) {
    (void)startup.send(std::unexpected(outcome.error()));
    // Recorded whether or not a start is still waiting, so an error in a later session is seen in
    // the status.
    bridge_set_error(*shared, outcome.error().message);
  }
  clear_running_flags(*shared);
}

}  // namespace nyra
