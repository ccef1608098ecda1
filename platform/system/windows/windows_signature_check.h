// Code signatures on Windows: WinVerifyTrustEx with the generic Authenticode action on the held
// file's path, no user interface, no revocation check and cached data only; the verification state
// is closed again whatever the answer.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/system/signature_check.h"

namespace nyra::system {

// The verdict for WinVerifyTrustEx's answer: 0 is trusted; an answer saying that no provider
// handles this action or kind of file means the system cannot judge it; every other answer (no
// signature, a bad digest, an untrusted or expired signer) is untrusted.
SignatureVerdict signature_verdict_from(std::int32_t answer);

std::unique_ptr<SignatureChecker> make_windows_signature_checker();

}  // namespace nyra::system
