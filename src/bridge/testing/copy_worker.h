// A stand-in for the noise-suppression worker: copies the capture ring to the output ring hop by
// hop, unchanged, with the worker's start-up reply, wake-ups and stop flag. Tests and tools use it
// where the real processing is beside the point; its script makes it fail the ways a worker can.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "src/bridge/bridge_audio_thread.h"

namespace nyra {

struct CopyWorkerScript {
  enum class Reply { kSuccess, kError, kNever, kEndWithoutReply };
  Reply reply = Reply::kSuccess;
  std::string error_text;                    // kError; or the text recorded when it exits
  std::chrono::milliseconds reply_delay{0};  // before the reply (stop ends the delay early)
  long exit_after_hops = -1;                 // end by itself after this many hops
  bool record_error_on_exit = false;         // with bridge_set_error(error_text)
  // Only the first `scripted_starts` starts follow the script; later ones just copy (-1: all).
  int scripted_starts = -1;

  std::atomic<int> starts{0};
  std::atomic<int> running{0};           // worker threads inside the body now
  std::atomic<std::uint64_t> copied{0};  // samples moved, all starts together
};

// Starts the stand-in under the worker's thread name.
NoiseWorkerSpawner copy_worker(std::shared_ptr<CopyWorkerScript> script);

}  // namespace nyra
