// Bytes from the operating system's cryptographic random source.
#pragma once

#include <cstddef>

namespace nyra::shell::internal {

// Fills `size` bytes at `bytes`; raises a fault when the system has no random source, since a
// guessable secret is worse than none. Thread: any.
void system_random(unsigned char* bytes, std::size_t size);

}  // namespace nyra::shell::internal
