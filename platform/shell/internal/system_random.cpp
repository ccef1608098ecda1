/*
 * Fills a buffer from the operating system's random source, looping until every byte is written or
 * a fault is raised.
 */
#include "platform/shell/internal/system_random.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <sys/random.h>

#include <cerrno>
#endif

#include <algorithm>

#include "base/core/fault.h"

namespace nyra::shell::internal {

void system_random(unsigned char* bytes, std::size_t size) {
#ifdef _WIN32
  while (size > 0) {
    // The Windows call takes a 32-bit count, so larger requests go in pieces of at most 2^30
    // bytes.
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      raise_fault("no random source");
    }
    bytes += chunk;
    size -= chunk;
  }
#else
  while (size > 0) {
    const ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      // An interrupting signal is no failure; the same request is repeated.
      if (errno == EINTR) continue;
      raise_fault("no random source");
    }
    // A call may return less than asked: 256 of 300 bytes leaves 44 for the next round.
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
#endif
}

}  // namespace nyra::shell::internal
