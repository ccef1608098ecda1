/*
 * Opens a connection to a PulseAudio server and turns the library's asynchronous queries into
 * calls that return a result. A query passes a callback and a pointer to a struct on its own
 * stack, then blocks in `wait`; the callback runs on the loop's thread, fills the struct and
 * signals. Separately, a subscription keeps the map of recording streams current. Both threads
 * share this state under the loop lock, which callers of the queries must already hold.
 */
#include "platform/audio/pulse/internal/pulse_connection.h"

namespace nyra::audio::pulse {

namespace {

struct DeviceQuery {
  Connection* connection;
  std::vector<DeviceInfo>* out;
};

// A device whose active port is known to be unplugged is not active (a headset jack left empty).
std::uint32_t port_state(const void* port, int available) {
  return port != nullptr && available == PA_PORT_AVAILABLE_NO ? kDeviceStateUnplugged
                                                              : kDeviceStateActive;
}

// Sinks and sources answer with the same fields in different structures.
template <typename Info>
void add_device(const Info* info, int eol, DeviceQuery* query, DataFlow flow) {
  // The end marker carries no device. Only it wakes the waiter, so a list of five devices gives
  // one signal, not six.
  if (eol != 0 || info == nullptr) {
    query->connection->signal();
    return;
  }
  DeviceInfo device;
  device.name = info->name != nullptr ? info->name : "";
  device.description = info->description != nullptr ? info->description : "";
  device.index = info->index;
  device.flow = flow;
  // A device without ports has a null active port, which must not be dereferenced; it counts as
  // active. So does a port whose availability is unknown: only a definite "no" gives unplugged.
  device.state = port_state(info->active_port,
                            info->active_port != nullptr ? info->active_port->available : 0);
  query->out->push_back(std::move(device));
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  add_device(info, eol, static_cast<DeviceQuery*>(data), DataFlow::kRender);
}

// The end marker must pass the monitor test and reach `add_device`, or the waiter would not be
// signalled.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  // A monitor is a sink's output, not a microphone.
  if (eol == 0 && info != nullptr && info->monitor_of_sink != PA_INVALID_INDEX) return;
  add_device(info, eol, static_cast<DeviceQuery*>(data), DataFlow::kCapture);
}

struct ServerQuery {
  Connection* connection;
  std::string sink;
  std::string source;
  std::string name;
  bool answered = false;
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* query = static_cast<ServerQuery*>(data);
  if (info != nullptr) {
    // The strings belong to the library and last only for this callback, so they are copied.
    query->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    query->source = info->default_source_name != nullptr ? info->default_source_name : "";
    query->name = info->server_name != nullptr ? info->server_name : "";
    query->answered = true;
  }
  query->connection->signal();
}

AudioResult<ServerQuery> query_server(Connection& connection) {
  ServerQuery query{&connection, {}, {}, {}, false};
  // A finished operation is not enough: the library also finishes it with a null info on error,
  // and then `answered` is still false.
  if (!connection.wait(pa_context_get_server_info(connection.context(), &on_server, &query)) ||
      !query.answered) {
    return audio_fail(kAudclntEServiceNotRunning);
  }
  return query;
}

}  // namespace

AudioResult<std::shared_ptr<Connection>> Connection::open(const std::string& server,
                                                          const std::string& client_name,
                                                          std::chrono::milliseconds timeout) {
  std::shared_ptr<Connection> connection(new Connection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return audio_fail(kEOutOfMemory);
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
  if (connection->context_ == nullptr) return audio_fail(kEOutOfMemory);
  // Set before connecting and before the loop's thread exists, so no state change is missed. They
  // hold a raw pointer, which the destructor must clear.
  pa_context_set_state_callback(connection->context_, &Connection::on_context_state,
                                connection.get());
  pa_context_set_subscribe_callback(connection->context_, &Connection::on_event, connection.get());
  // Never starts a server of its own: a user without one is told so instead.
  if (pa_context_connect(connection->context_, server.empty() ? nullptr : server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return audio_fail(kAudclntEServiceNotRunning);
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return audio_fail(kEFail);

  // Declared after `connection`, so every return below unlocks before the destructor can run. The
  // destructor takes the lock itself and then joins the loop's thread, which would deadlock if
  // this thread still held it.
  LoopLock lock(*connection);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A server that accepts the socket but never answers must not hold the caller for ever: the
  // state callback signals every change, and a timed event wakes the wait at the deadline.
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection->loop_);
  timeval when{};
  pa_timeval_add(pa_gettimeofday(&when),
                 static_cast<pa_usec_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
  pa_time_event* alarm = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        static_cast<Connection*>(self)->signal();
      },
      connection.get());
  pa_context_state_t state = pa_context_get_state(connection->context_);
  // Any signal ends a single wait, so state and deadline are checked again each time. Connecting,
  // authorizing and setting the name are all good states short of ready; a failed or terminated
  // context leaves at once.
  while (PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY &&
         std::chrono::steady_clock::now() < deadline) {
    pa_threaded_mainloop_wait(connection->loop_);
    state = pa_context_get_state(connection->context_);
  }
  if (alarm != nullptr) api->time_free(alarm);
  if (state != PA_CONTEXT_READY) return audio_fail(kAudclntEServiceNotRunning);
  timeval now{};
  // The raise is made on the loop's own thread, so it is posted as an event due now. It can run
  // only once this thread gives up the lock, at the latest on return, and it frees itself because
  // no one keeps its pointer.
  api->time_new(
      api, pa_gettimeofday(&now),
      [](pa_mainloop_api* loop_api, pa_time_event* event, const timeval*, void* self) {
        static_cast<Connection*>(self)->loop_scheduling_ =
            RealtimeScheduling::raise(kBridgeThreadPriority);
        loop_api->time_free(event);
      },
      connection.get());
  // Subscribing before listing leaves no gap: a stream that appears in between is reported by an
  // event, and one seen twice just overwrites its own map entry.
  pa_operation* subscribed = pa_context_subscribe(
      connection->context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
      nullptr, nullptr);
  if (subscribed != nullptr) pa_operation_unref(subscribed);
  if (!connection->wait(pa_context_get_source_output_info_list(
          connection->context_, &Connection::on_recording_stream, connection.get()))) {
    return audio_fail(kAudclntEServiceNotRunning);
  }
  return connection;
}

// The loop is stopped unlocked, since stopping joins its thread. After that no callback can run
// concurrently, so the context needs no lock. Its callbacks are cleared first because
// disconnecting changes the state and would call back into this object. The loop is freed last, as
// the context uses its API.
Connection::~Connection() {
  if (loop_ != nullptr) {
    {
      LoopLock lock(*this);
      loop_scheduling_ = RealtimeScheduling();  // undone while the loop's thread still runs
    }
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool Connection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Connection::wait(pa_operation* operation) {
  if (operation == nullptr) return false;
  // The signal is shared by all callbacks, so a wakeup may be for something else; the loop then
  // sees the operation still running and waits again. A lost connection also signals, and `ready`
  // ends the loop.
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && ready()) {
    pa_threaded_mainloop_wait(loop_);
  }
  // Read before the release, which may free the operation.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done && ready();
}

void Connection::on_context_state(pa_context*, void* self) {
  static_cast<Connection*>(self)->signal();
}

// Runs on the loop's thread with the lock held, so it may change the map directly but must never
// call `wait`, which would block the thread that delivers the answer.
void Connection::on_event(pa_context* context, pa_subscription_event_type_t type,
                          std::uint32_t index, void* self) {
  auto* connection = static_cast<Connection*>(self);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    connection->recording_.erase(index);
    return;
  }
  pa_operation* operation =
      pa_context_get_source_output_info(context, index, &Connection::on_recording_stream, self);
  // Dropping the reference does not cancel the request; the answer still arrives in
  // `on_recording_stream`.
  if (operation != nullptr) pa_operation_unref(operation);
}

void Connection::on_recording_stream(pa_context*, const pa_source_output_info* info, int eol,
                                     void* self) {
  auto* connection = static_cast<Connection*>(self);
  if (eol != 0 || info == nullptr) {
    connection->signal();
    return;
  }
  // New and changed streams take the same path: a stream that is paused replaces its entry with
  // `corked` true.
  connection->recording_[info->index] = RecordingStream{info->source, info->corked != 0};
}

AudioResult<std::vector<DeviceInfo>> Connection::devices() {
  std::vector<DeviceInfo> devices;
  DeviceQuery query{this, &devices};
  // One query serves both lists in turn, sources first. If the second fails, the sources already
  // gathered are discarded.
  if (!wait(pa_context_get_source_info_list(context_, &on_source, &query)) ||
      !wait(pa_context_get_sink_info_list(context_, &on_sink, &query))) {
    return audio_fail(kAudclntEServiceNotRunning);
  }
  return devices;
}

AudioResult<std::string> Connection::default_name(DataFlow flow) {
  auto server = query_server(*this);
  if (!server) return std::unexpected(server.error());
  // The default source can be a monitor, which `devices` leaves out, so this name need not match
  // any listed device.
  return flow == DataFlow::kCapture ? server->source : server->sink;
}

AudioResult<std::string> Connection::server_name() {
  auto server = query_server(*this);
  if (!server) return std::unexpected(server.error());
  return server->name;
}

AudioResult<std::uint32_t> Connection::load_module(const std::string& name,
                                                   const std::string& arguments) {
  struct Loaded {
    Connection* connection;
    std::uint32_t index = PA_INVALID_INDEX;
  } loaded{this};
  auto on_loaded = [](pa_context*, std::uint32_t index, void* data) {
    auto* result = static_cast<Loaded*>(data);
    result->index = index;
    result->connection->signal();
  };
  if (!wait(
          pa_context_load_module(context_, name.c_str(), arguments.c_str(), on_loaded, &loaded))) {
    return audio_fail(kAudclntEServiceNotRunning);
  }
  // The call completed but the server gave no module index, which is a refusal rather than a lost
  // connection.
  if (loaded.index == PA_INVALID_INDEX) return audio_fail(kEFail);
  return loaded.index;
}

}  // namespace nyra::audio::pulse
