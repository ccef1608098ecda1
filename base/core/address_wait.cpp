#include "base/core/address_wait.h"

#include <algorithm>
#include <climits>

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace nyra {

// The system calls see the atomic as the plain word it wraps.
static_assert(sizeof(WaitWord) == sizeof(std::uint32_t) && WaitWord::is_always_lock_free);

namespace {

#ifdef _WIN32
// WaitOnAddress takes whole milliseconds; INFINITE is one of them, so the longest finite wait is
// one less. Rounded up: a time-out must not end before it is due.
DWORD wait_milliseconds(std::chrono::steady_clock::duration timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

void sleep_on(const WaitWord& word, std::uint32_t old, DWORD milliseconds) {
  // The cast drops only the const of a word the call reads and never writes.
  auto* address = const_cast<WaitWord*>(&word);
  WaitOnAddress(address, &old, sizeof old, milliseconds);
}
#else
long futex(const WaitWord& word, int operation, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, &word, operation, value, timeout, nullptr, 0);
}
#endif

}  // namespace

void wait_while_equal(const WaitWord& word, std::uint32_t old) {
  while (word.load(std::memory_order_acquire) == old) {
#ifdef _WIN32
    sleep_on(word, old, INFINITE);
#else
    futex(word, FUTEX_WAIT_PRIVATE, old, nullptr);
#endif
  }
}

bool wait_while_equal_for(const WaitWord& word, std::uint32_t old,
                          std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (word.load(std::memory_order_acquire) != old) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
#ifdef _WIN32
    sleep_on(word, old, wait_milliseconds(left));
#else
    // A relative time-out on the monotonic clock, as FUTEX_WAIT reads it.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec relative{static_cast<time_t>(seconds.count()),
                            static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    futex(word, FUTEX_WAIT_PRIVATE, old, &relative);
#endif
  }
}

void wake_one(WaitWord& word) {
#ifdef _WIN32
  WakeByAddressSingle(&word);
#else
  futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr);
#endif
}

void wake_all(WaitWord& word) {
#ifdef _WIN32
  WakeByAddressAll(&word);
#else
  futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
#endif
}

}  // namespace nyra
