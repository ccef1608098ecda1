// Processor time of the calling thread, for benchmarks that compare costs on a shared machine: time
// the thread spends preempted by other work does not count (ONNX Runtime, with one thread, runs on
// the calling thread).
#pragma once

#include <time.h>

namespace nyra::bench {

inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds of processor time spent in `run`, added to `total`.
template <typename Run>
void timed(double& total, Run&& run) {
  const double start = thread_seconds();
  run();
  total += thread_seconds() - start;
}

}  // namespace nyra::bench
