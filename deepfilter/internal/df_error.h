// Errors of the DeepFilterNet engine: one sentence plus the underlying errors that led to it.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace nyra::deepfilter {

struct DfError {
  std::string message;
  // Underlying errors, outermost first (e.g. the archive library's own description).
  std::vector<std::string> causes;

  // The message followed by each cause, each after ": ".
  std::string full_text() const {
    std::string text = message;
    for (const auto& cause : causes) text += ": " + cause;
    return text;
  }
};

template <typename T = void>
using DfResult = std::expected<T, DfError>;

inline std::unexpected<DfError> df_fail(std::string message, std::vector<std::string> causes = {}) {
  return std::unexpected<DfError>(DfError{std::move(message), std::move(causes)});
}

}  // namespace nyra::deepfilter
