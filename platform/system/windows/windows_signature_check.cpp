/*
 * Asks WinVerifyTrustEx about the file at a held file's path and turns the answer into a verdict.
 * The checker keeps no state: one call verifies, a second closes the provider state, and the saved
 * first answer goes through signature_verdict_from.
 */
#include "platform/system/windows/windows_signature_check.h"

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <string>

namespace nyra::system {
namespace {

class WindowsSignatureChecker final : public SignatureChecker {
 public:
  SignatureVerdict check(const HeldFile& file) const override {
    // Kept in a local because file_info stores just the pointer, which must stay valid through
    // both calls.
    const std::wstring path = file.path().wstring();
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    data.dwUIContext = WTD_UICONTEXT_EXECUTE;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG answer = ::WinVerifyTrustEx(nullptr, &action, &data);
    // The same structure goes back because the first call left its state handle in it; without the
    // close that state would leak.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrustEx(nullptr, &action, &data);
    return signature_verdict_from(answer);
  }
};

}  // namespace

SignatureVerdict signature_verdict_from(std::int32_t answer) {
  // Both sides are cast to unsigned so that negative HRESULTs match: -2146762751 becomes
  // 0x800B0001, TRUST_E_PROVIDER_UNKNOWN.
  switch (static_cast<std::uint32_t>(answer)) {
    case 0:
      return SignatureVerdict::kTrusted;
    case static_cast<std::uint32_t>(TRUST_E_PROVIDER_UNKNOWN):
    case static_cast<std::uint32_t>(TRUST_E_ACTION_UNKNOWN):
    case static_cast<std::uint32_t>(TRUST_E_SUBJECT_FORM_UNKNOWN):
      return SignatureVerdict::kCannotCheck;
    default:
      return SignatureVerdict::kUntrusted;
  }
}

std::unique_ptr<SignatureChecker> make_windows_signature_checker() {
  return std::make_unique<WindowsSignatureChecker>();
}

}  // namespace nyra::system
