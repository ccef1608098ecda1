// Counts heap allocations, for tests and benchmarks that must show the audio path allocates nothing.
// Link `nyra_alloc_counter` into the binary: it replaces the global operator new.
#pragma once

#include <cstdint>

namespace nyra::testing {

// Allocations made by the calling thread since it started.
std::uint64_t thread_allocations();
// Allocations made by every thread of the process.
std::uint64_t process_allocations();

}  // namespace nyra::testing
