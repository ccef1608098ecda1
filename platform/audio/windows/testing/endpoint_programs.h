// Test support: another program on the audio system, as a call application or a media player would
// be. A player renders mono samples into a render endpoint, then silence; a recorder captures the
// left channel of a capture endpoint. Each runs its own thread through the Windows audio system,
// with 100 ms buffers so that a busy test machine does not make it the weak link.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/error.h"
#include "platform/audio/audio_system.h"

namespace nyra::audio::testing {

// The active endpoint of `flow` whose friendly name is `name`, or null. Thread: one that joined an
// apartment.
std::unique_ptr<AudioEndpoint> endpoint_named(DeviceEnumerator& enumerator, DataFlow flow,
                                              std::string_view name);

class EndpointProgram {
 public:
  // Plays `samples` into the render endpoint `name`, then silence until dropped.
  static Result<std::unique_ptr<EndpointProgram>> play(std::string name,
                                                       std::vector<float> samples);
  // Records the left channel of the capture endpoint `name` until dropped.
  static Result<std::unique_ptr<EndpointProgram>> record(std::string name);

  EndpointProgram(const EndpointProgram&) = delete;
  EndpointProgram& operator=(const EndpointProgram&) = delete;
  // Stops the stream and joins the thread.
  ~EndpointProgram();

  // Samples of the given signal handed to the engine so far (a player).
  std::size_t played() const { return played_.load(); }
  // Everything recorded so far (a recorder).
  std::vector<float> recording() const;
  // The first failure of the running stream, empty while none.
  std::string failure() const;

 private:
  EndpointProgram() = default;
  Result<> start(bool render, std::string name);
  void run(bool render, const std::string& name, std::promise<std::string>& answer);

  std::vector<float> samples_;
  std::atomic<std::size_t> played_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<float> recorded_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace nyra::audio::testing
