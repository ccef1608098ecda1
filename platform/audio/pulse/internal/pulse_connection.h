// One connection to the sound server: a threaded main loop and its context. Every call into the
// server is made with the loop locked (`LoopLock`); callbacks run on the loop's thread with the
// lock held, so clearing a callback under the lock guarantees it no longer runs.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/realtime.h"
#include "platform/audio/audio_system.h"

namespace nyra::audio::pulse {

struct DeviceInfo {
  std::string name;  // the server's device name: the endpoint id
  std::string description;
  std::uint32_t index = PA_INVALID_INDEX;
  DataFlow flow = DataFlow::kCapture;
  std::uint32_t state = kDeviceStateActive;
};

struct RecordingStream {
  std::uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
};

class Connection {
 public:
  // Connects and waits until the context is ready; kAudclntEServiceNotRunning when no server
  // answers within `timeout`.
  static AudioResult<std::shared_ptr<Connection>> open(const std::string& server,
                                                       const std::string& client_name,
                                                       std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Call with the loop locked.
  bool ready() const;
  // Waits (loop locked) until the operation is done or cancelled, and releases it. False when the
  // operation could not be made or the connection failed meanwhile.
  bool wait(pa_operation* operation);
  // Signals whoever waits in `wait` (from callbacks).
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Loop locked. Devices of both directions (monitors left out), or an error when the server fails.
  AudioResult<std::vector<DeviceInfo>> devices();
  // Loop locked. The server's default sink or source name.
  AudioResult<std::string> default_name(DataFlow flow);
  // Loop locked. The recording streams now known, by stream index.
  const std::map<std::uint32_t, RecordingStream>& recording_streams() const { return recording_; }
  // Loop locked. The server's name as it reports it ("pulseaudio", or PipeWire's).
  AudioResult<std::string> server_name();
  // Loop locked. Loads a server module; its index, or kEFail when the server refuses it.
  AudioResult<std::uint32_t> load_module(const std::string& name, const std::string& arguments);

 private:
  Connection() = default;
  static void on_context_state(pa_context* context, void* self);
  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self);
  static void on_recording_stream(pa_context* context, const pa_source_output_info* info, int eol,
                                  void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // The loop's thread moves every stream's audio between the server and the streams' owners; on
  // a busy machine it must run in time as the bridge thread does. Set and undone under the lock.
  RealtimeScheduling loop_scheduling_;
  std::map<std::uint32_t, RecordingStream> recording_;
};

// RAII lock of a connection's loop.
class LoopLock {
 public:
  explicit LoopLock(const Connection& connection) : loop_(connection.loop()) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace nyra::audio::pulse
