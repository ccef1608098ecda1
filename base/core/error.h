// Results of operations that can fail in normal use: a value or one sentence for the user.
//
// Use `Result<T>` for anything that can fail at run time (bad input, a missing file, a device that
// went away). Broken invariants are not errors: they raise a `Fault` (see fault.h).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace nyra {

// One human-readable sentence; it reaches the interface unchanged.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  bool operator==(const Error&) const = default;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace nyra
