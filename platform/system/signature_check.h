// Whether the system trusts a file's code signature (Windows: WinVerifyTrustEx with the generic
// Authenticode action, no revocation check, cached data only).
#pragma once

#include <cstdint>

#include "platform/system/private_files.h"

namespace nyra::system {

enum class SignatureVerdict : std::uint8_t {
  kTrusted,      // a valid signature by a publisher the system trusts
  kUntrusted,    // unsigned, tampered with, or signed by someone not trusted
  kCannotCheck,  // the system has no way to judge this kind of signature
};

class SignatureChecker {
 public:
  virtual ~SignatureChecker() = default;
  // Judges the held copy of a file. Thread: the caller's; blocks for as long as the system takes.
  virtual SignatureVerdict check(const HeldFile& file) const = 0;
};

}  // namespace nyra::system
