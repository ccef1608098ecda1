// Programming faults: broken invariants that end the thread that meets them.
//
// A fault is raised only where an invariant is broken (a hop of the wrong length, a poisoned lock,
// a built-in model that does not load). It is caught by the thread launcher (named_thread.h), which
// records it for whoever joins the thread; it never ends the process, and it is never used to steer
// normal control flow.
#pragma once

#include <stdexcept>
#include <string>

namespace nyra {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message) : std::runtime_error(message) {}
};

// Raises a fault with `message`. Thread: any; real-time safe: no (it allocates), but only runs when
// the thread is about to end anyway.
[[noreturn]] void raise_fault(const std::string& message);

}  // namespace nyra

// Checks an invariant; on failure raises a fault "assertion failed: <expression>".
#define NYRA_ASSERT(expr)                                  \
  do {                                                     \
    if (!(expr)) ::nyra::raise_fault("assertion failed: " #expr); \
  } while (false)
