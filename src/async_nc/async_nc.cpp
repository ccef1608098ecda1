/*
 * Runs an audio processor on a thread of its own, with hops passing to and from it over two
 * bounded channels. start_async_nc makes the channels and shared state, spawns the thread and
 * waits for its reply; inference_worker_loop then takes requests, drops those of an outdated
 * generation and sends results back. A failure travels back as text in a locked slot. Shutdown
 * sets the stop flag, closes the request side and joins, in that order.
 */
#include "src/async_nc/async_nc.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/core/fault.h"
#include "base/core/realtime.h"

namespace nyra {

namespace {

constexpr const char* kUnsupportedContract = "Unsupported speech processing contract";
constexpr const char* kOutputOverload = "Noise cancellation output queue overload";
constexpr const char* kInvalidProcessedHop = "Invalid processed speech hop";
constexpr const char* kInitFailed = "Noise cancellation initialization failed";

// One request: reset at a new generation, process, check the output. Returns the value.
Result<float> handle_request(AudioProcessor& processor, const NcRequest& request, NcResult& result,
                             std::optional<std::uint64_t>& last_generation, std::size_t& discard,
                             std::size_t latency) {
  // Empty before the first request, so that one resets too. With a latency of 2, `discard` becomes
  // 2 and the loop holds back two results, sending from the third on. The generation is noted only
  // after a successful reset, so a failed one is tried again by the next request.
  if (last_generation != request.generation) {
    if (auto reset = processor.reset(); !reset) return std::unexpected(std::move(reset.error()));
    discard = latency;
    last_generation = request.generation;
  }
  auto value = processor.process(request.samples, result.samples);
  if (!value) return value;
  const bool finite = std::all_of(result.samples.begin(), result.samples.end(),
                                  [](float s) { return std::isfinite(s); });
  if (!finite) return fail(kInvalidProcessedHop);
  return value;
}

}  // namespace

void inference_worker_loop(InferenceThreadArgs args) {
  AsyncNcShared& shared = *args.shared;
  auto built = args.build();
  args.build = nullptr;
  if (!built) {
    args.reply.send(std::unexpected(std::move(built.error())));
    return;
  }
  const std::unique_ptr<AudioProcessor> processor = std::move(*built);
  const std::size_t latency = processor->latency_frames();
  if (latency > kMaxModelLatencyHops || processor->hop_size() != kHopSize) {
    args.reply.send(fail(kUnsupportedContract));
    return;
  }
  // An undelivered reply means the worker gave up; it has set `stop` and the loop ends at once.
  args.reply.send(latency);
  const RealtimeScheduling realtime = RealtimeScheduling::raise(kInferenceThreadPriority);

  NcRequest request;
  NcResult result;
  std::optional<std::uint64_t> last_generation;
  std::size_t discard = 0;
  for (;;) {
    if (shared.stop.load(std::memory_order_acquire)) return;
    if (!args.requests.receive(request)) return;
    // Closing the channel still lets queued requests through, so the flag is read again after the
    // wait to leave them unprocessed.
    if (shared.stop.load(std::memory_order_acquire)) return;
    const std::uint64_t generation = request.generation;
    if (generation != shared.generation.load(std::memory_order_acquire)) {
      // A skipped request must lower the count as a processed one does, or it would count as in
      // flight for good.
      shared.in_flight.fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    // The same result is reused for each hop; clearing it keeps old samples out if the processor
    // leaves some unwritten.
    result.samples.fill(0.0f);
    const auto start = std::chrono::steady_clock::now();
    auto value = handle_request(*processor, request, result, last_generation, discard, latency);
    shared.in_flight.fetch_sub(1, std::memory_order_acq_rel);
    // Read again because the pipeline may have moved on during processing. An outdated result
    // needs no discard bookkeeping, as the next generation's reset sets that count anew.
    const bool current = generation == shared.generation.load(std::memory_order_acquire);
    if (!value) {
      if (!current) continue;  // the failure belongs to an abandoned admission
      store_nc_error(shared, std::move(value.error().message));
      return;
    }
    if (!current) continue;
    shared.processed_samples.fetch_add(kHopSize, std::memory_order_relaxed);
    raise_atomic_max(shared.max_processing_us, elapsed_us(start));
    if (discard > 0) {
      --discard;
      continue;
    }
    result.generation = generation;
    result.value = *value;
    if (args.results.try_send(result) != SendStatus::kSent) {
      store_nc_error(shared, kOutputOverload);
      return;
    }
  }
}

void store_nc_error(AsyncNcShared& shared, std::string text) {
  auto guard = shared.error.lock();
  if (!guard) raise_fault(kNcErrorLockName);
  **guard = std::move(text);
  // Raised after the text is written, so a reader that sees the flag finds the text in place.
  shared.error_stored.store(true, std::memory_order_release);
}

std::optional<std::string> take_nc_error(AsyncNcShared& shared) {
  if (!shared.error_stored.load(std::memory_order_acquire)) return std::nullopt;
  auto guard = shared.error.lock();
  if (!guard) raise_fault(kNcErrorLockName);
  std::optional<std::string> text = std::exchange(**guard, std::nullopt);
  // Relaxed is enough: the lock is still held and orders this store against the one in
  // `store_nc_error`.
  shared.error_stored.store(false, std::memory_order_relaxed);
  return text;
}

AsyncNcLink::~AsyncNcLink() { async_nc_shutdown(*this); }

void async_nc_shutdown(AsyncNcLink& link) {
  // Null in a moved-from link, whose destructor still comes through here.
  if (link.shared != nullptr) link.shared->stop.store(true, std::memory_order_release);
  link.requests.reset();
  // Moving a link leaves its optional engaged, hence the `joinable` check below. Emptying it here
  // lets a second call, such as the destructor's, find nothing to join.
  if (link.thread.has_value()) {
    NamedThread thread = std::move(*link.thread);
    link.thread.reset();
    // The worker then reports only that noise cancellation ended; the fault's text goes to
    // standard error.
    if (thread.joinable()) report_thread_fault(kInferenceThreadName, thread.join());
  }
}

Result<AsyncNcStart> start_async_nc(ProcessorFactory build,
                                    std::chrono::milliseconds reply_timeout) {
  auto [reply_sender, reply_receiver] = make_reply_channel<InferenceReply>();
  auto [request_sender, request_receiver] = make_hop_channel<NcRequest>(kNcRequestCapacity);
  auto [result_sender, result_receiver] = make_hop_channel<NcResult>(kNcResultCapacity);
  auto shared = std::make_shared<AsyncNcShared>();

  // std::function needs a copyable body; the move-only ends travel behind a shared pointer.
  auto args = std::make_shared<InferenceThreadArgs>(
      InferenceThreadArgs{std::move(reply_sender), std::move(request_receiver),
                          std::move(result_sender), std::move(build), shared});
  auto thread = NamedThread::spawn(kInferenceThreadName,
                                   [args]() mutable { inference_worker_loop(std::move(*args)); });
  args.reset();
  if (!thread) return std::unexpected(std::move(thread.error()));

  AsyncNcLink link(std::move(result_receiver), std::move(request_sender), shared,
                   std::move(*thread));
  std::optional<InferenceReply> reply;
  const ReplyWait wait = reply_receiver.receive_for(reply_timeout, reply);
  if (wait != ReplyWait::kReceived) {
    // The timeout bounds only the wait for the reply: the join also waits for a build in progress,
    // since the stop flag is first read in the loop.
    async_nc_shutdown(link);
    return fail(kInitFailed);
  }
  if (!*reply) {
    async_nc_shutdown(link);
    return std::unexpected(std::move(reply->error()));
  }
  const std::size_t latency = **reply;
  if (latency > kMaxModelLatencyHops) {
    async_nc_shutdown(link);
    return fail(kUnsupportedContract);
  }
  return AsyncNcStart{std::move(link), latency};
}

}  // namespace nyra
