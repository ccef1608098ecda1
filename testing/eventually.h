// Waiting in tests for something another thread will make true.
#pragma once

#include <chrono>
#include <thread>

namespace nyra::testing {

// Polls `done` every millisecond until it holds or `limit` passes; returns whether it held.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace nyra::testing
