/*
 * Runs a thread that moves audio from the capture ring to the output ring in hops of 480 samples,
 * or fails the way its script asks. A start takes a number, decides from it whether the script
 * applies, waits out the reply delay and replies; after a success it copies until the stop flag is
 * set or the scripted hop count is reached. Counters in the shared script show its progress from
 * outside.
 */
#include "src/bridge/testing/copy_worker.h"

#include <vector>

namespace nyra {

namespace {

constexpr std::size_t kHop = 480;
constexpr auto kSleep = std::chrono::milliseconds(5);

void run(NoiseWorkerArgs start, CopyWorkerScript& script) {
  const int number = script.starts.fetch_add(1);
  ++script.running;
  // Lowers the running count on whichever return ends the body.
  struct Leave {
    CopyWorkerScript& script;
    ~Leave() { --script.running; }
  } leave{script};
  // With scripted_starts at 2, starts 0 and 1 follow the script and start 2 just copies.
  const bool scripted = script.scripted_starts < 0 || number < script.scripted_starts;
  const CopyWorkerScript::Reply reply = scripted ? script.reply : CopyWorkerScript::Reply::kSuccess;

  const auto delay_end = std::chrono::steady_clock::now() + script.reply_delay;
  while (scripted && std::chrono::steady_clock::now() < delay_end && !start.stop->load()) {
    start.park(kSleep);
  }
  switch (reply) {
    case CopyWorkerScript::Reply::kError:
      start.startup_reply.send(fail(script.error_text));
      return;
    case CopyWorkerScript::Reply::kEndWithoutReply:
      return;
    case CopyWorkerScript::Reply::kNever:
      while (!start.stop->load()) start.park(kSleep);
      return;
    case CopyWorkerScript::Reply::kSuccess:
      break;
  }
  std::vector<float> hop(kHop, 0.0f);
  if (!start.startup_reply.send({})) return;
  long hops = 0;
  while (!start.stop->load()) {
    // Needing a full hop on one side and room for it on the other keeps pop and push whole, so no
    // samples are lost.
    if (start.capture.occupied() < kHop || start.output.vacant() < kHop) {
      start.park(kSleep);
      continue;
    }
    start.capture.pop(hop);
    start.output.push(hop);
    start.shared->processed_frames.fetch_add(kHop);
    script.copied.fetch_add(kHop);
    ++hops;
    if (scripted && script.exit_after_hops >= 0 && hops >= script.exit_after_hops) {
      if (script.record_error_on_exit) bridge_set_error(*start.shared, script.error_text);
      return;
    }
  }
}

}  // namespace

NoiseWorkerSpawner copy_worker(std::shared_ptr<CopyWorkerScript> script) {
  return [script](NoiseWorkerArgs args) {
    // std::function needs a copyable body; the move-only items travel behind a shared pointer.
    auto shared_args = std::make_shared<NoiseWorkerArgs>(std::move(args));
    return NamedThread::spawn(kNoiseWorkerThreadName,
                              [script, shared_args]() { run(std::move(*shared_args), *script); });
  };
}

}  // namespace nyra
