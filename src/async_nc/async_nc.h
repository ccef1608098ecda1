// The inference thread "nyra-nc-inference": runs the noise-cancellation model beside the worker.
//
// With speech control the worker's `SourcePipeline` sends the hops it admits here, each tagged with
// the generation of its admission, and collects the processed hops in request order. A new
// generation makes the thread drop whatever it still holds of the old one and reset its processor;
// the first `latency_frames` results after a reset carry the processor's delay and are not sent.
// The pipeline owns the thread through an `AsyncNcLink`, whose release stops and joins it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/core/atomic_max.h"
#include "base/core/error.h"
#include "base/core/mutex.h"
#include "base/core/named_thread.h"
#include "src/async_nc/channel.h"
#include "src/processors/audio_processor.h"

namespace nyra {

inline constexpr const char* kInferenceThreadName = "nyra-nc-inference";
inline constexpr std::size_t kNcRequestCapacity = 32;
inline constexpr std::size_t kNcResultCapacity = 64;
// Requests sent and not yet finished by the inference thread, at most.
inline constexpr std::uint64_t kMaxInFlightRequests = 32;
// Largest processor delay, in hops, that the speech pipeline's timeline is built for.
inline constexpr std::size_t kMaxModelLatencyHops = 32;
inline constexpr std::chrono::milliseconds kInferenceStartTimeout{30'000};

struct NcRequest {
  std::array<float, kHopSize> samples{};
  std::uint64_t generation = 0;
};

struct NcResult {
  std::array<float, kHopSize> samples{};                  // every sample finite
  std::uint64_t generation = 0;                           // the request's generation
  float value = std::numeric_limits<float>::quiet_NaN();  // what `process` returned
};

// Shared by the pipeline (worker thread) and the inference thread.
struct AsyncNcShared {
  // First error of a current generation; the pipeline takes it out. Lock name "NC error lock".
  // Written and taken through `store_nc_error` and `take_nc_error`.
  Mutex<std::optional<std::string>> error;
  // Set under the lock with `error`, so the pipeline's hop looks without locking.
  std::atomic<bool> error_stored{false};
  std::atomic<std::uint64_t> generation{0};         // advanced only by the pipeline
  std::atomic<std::uint64_t> in_flight{0};          // raised by the pipeline, lowered here
  std::atomic<std::uint64_t> processed_samples{0};  // samples of current-generation requests
  std::atomic<std::uint64_t> max_processing_us{0};  // longest handling of one request
  std::atomic<bool> stop{false};
};

inline constexpr const char* kNcErrorLockName = "NC error lock";

// Stores `text` as the error for the pipeline; a poisoned lock is a fault.
// Thread: the inference thread, as it ends; real-time safe: no (locks).
void store_nc_error(AsyncNcShared& shared, std::string text);
// Takes the stored error out, if any; a poisoned lock is a fault. Locks only when an error has
// been stored. Thread: the pipeline's; real-time safe: yes until an error is stored.
std::optional<std::string> take_nc_error(AsyncNcShared& shared);

// Builds the processor on the inference thread (so it lives on the thread that runs it).
using ProcessorFactory = std::function<Result<std::unique_ptr<AudioProcessor>>()>;
// The inference thread's start-up reply: the processor's latency in hops, or an error text.
using InferenceReply = Result<std::size_t>;

// Everything the inference thread owns.
struct InferenceThreadArgs {
  ReplySender<InferenceReply> reply;
  HopReceiver<NcRequest> requests;
  HopSender<NcResult> results;
  ProcessorFactory build;
  std::shared_ptr<AsyncNcShared> shared;
};

// Thread body of "nyra-nc-inference". Thread: the inference thread.
void inference_worker_loop(InferenceThreadArgs args);

// The pipeline's handle on the inference thread. Releasing it stops and joins the thread.
struct AsyncNcLink {
  AsyncNcLink(HopReceiver<NcResult> results_in, HopSender<NcRequest> requests_in,
              std::shared_ptr<AsyncNcShared> shared_in, std::optional<NamedThread> thread_in)
      : results(std::move(results_in)),
        requests(std::move(requests_in)),
        shared(std::move(shared_in)),
        thread(std::move(thread_in)) {}
  AsyncNcLink(AsyncNcLink&&) noexcept = default;
  AsyncNcLink& operator=(AsyncNcLink&&) = delete;
  ~AsyncNcLink();

  HopReceiver<NcResult> results;
  std::optional<HopSender<NcRequest>> requests;  // taken away at shutdown
  std::shared_ptr<AsyncNcShared> shared;
  std::optional<NamedThread> thread;  // taken away when joined
};

// Sets `stop`, releases the request sender (ending the thread's wait once the queue is drained) and
// joins the thread; a fault that ended it is written to standard error. Thread: the pipeline's
// owner; real-time safe: no.
void async_nc_shutdown(AsyncNcLink& link);

struct AsyncNcStart {
  AsyncNcLink link;
  std::size_t latency = 0;  // hops
};

// Creates the channels and `AsyncNcShared`, starts the inference thread with `build`, and waits up
// to `reply_timeout` for its latency. Every failure shuts the thread down before it returns.
// Thread: the worker during start-up; real-time safe: no.
Result<AsyncNcStart> start_async_nc(
    ProcessorFactory build, std::chrono::milliseconds reply_timeout = kInferenceStartTimeout);

// Whole microseconds since `start` on the monotonic clock, 0 if none passed. Real-time safe: yes.
inline std::uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return nanos <= 0 ? 0 : static_cast<std::uint64_t>(nanos) / 1000;
}

}  // namespace nyra
