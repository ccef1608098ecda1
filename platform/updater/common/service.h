// The update service's protocol: the endpoint's template, the check's answer and versions.
//
// GET <endpoint> answers 204 when there is no update, or 200 with a JSON object
// {"version": semver, "notes": string or null, "url": package address, "signature": Base64 of the
// package's minisign signature file}. Anything else is a failed check.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "platform/updater/updater.h"

namespace nyra::updater {

// The platform the updater runs on, as the service names it.
#ifdef _WIN32
inline constexpr std::string_view kTarget = "windows";
#else
inline constexpr std::string_view kTarget = "linux";
#endif
inline constexpr std::string_view kArch = "x86_64";

// A semantic version (major.minor.patch, optional pre-release and build); build metadata is kept
// but takes no part in precedence.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// Replaces "{{target}}", "{{arch}}" and "{{current_version}}", written plainly or percent-encoded,
// by the percent-encoded values.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// The answer to a check: `status` and `body` as received; `current` is the running version.
Result<std::optional<UpdateDescription>> parse_check_answer(long status, std::string_view body,
                                                            const SemVer& current);

// A Content-Length value: plain decimal digits (surrounding blanks allowed) that fit 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace nyra::updater
