/*
 * Runs the checker on real paths, wrapped in a minimal HeldFile, then tests the mapping from
 * answers to verdicts with fixed codes. The first test depends on WinVerifyTrustEx itself; the
 * second makes no system call.
 */
#include "platform/system/windows/windows_signature_check.h"

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <gtest/gtest.h>

#include <fstream>

#include "platform/system/windows/testing/probe.h"
#include "testing/scratch_folder.h"

namespace nyra::system {
namespace {

namespace fs = std::filesystem;

// Only the path of a held file is read by the check.
class PathOnly final : public HeldFile {
 public:
  explicit PathOnly(fs::path path) : path_(std::move(path)) {}
  // The reference is valid while this object lives; the temporaries in the tests last until check
  // has returned.
  const fs::path& path() const override { return path_; }
  Result<std::string> read_contents(std::size_t) const override { return fail("not held"); }

 private:
  fs::path path_;
};

TEST(WindowsSignatureCheck, AnUnsignedProgramIsUntrusted) {
  nyra::testing::ScratchFolder scratch;
  const fs::path program = scratch / "VBCABLE_Setup_x64.exe";
  // The copied probe must carry no signature, or the expected verdict would not hold.
  fs::copy_file(testing::system_probe_path(), program);
  EXPECT_EQ(make_windows_signature_checker()->check(PathOnly(program)),
            SignatureVerdict::kUntrusted);
  // A file that is not there is not trusted either.
  EXPECT_EQ(make_windows_signature_checker()->check(PathOnly(scratch / "missing.sys")),
            SignatureVerdict::kUntrusted);
}

TEST(WindowsSignatureCheck, OnlyZeroIsTrustedAndOnlyMissingProvidersMeanCannotCheck) {
  // The row with 1 is neither zero nor an HRESULT error, and shows that an unlisted code falls to
  // kUntrusted.
  const struct {
    std::int32_t answer;
    SignatureVerdict verdict;
  } cases[] = {
      {0, SignatureVerdict::kTrusted},
      {static_cast<std::int32_t>(TRUST_E_NOSIGNATURE), SignatureVerdict::kUntrusted},
      {static_cast<std::int32_t>(TRUST_E_BAD_DIGEST), SignatureVerdict::kUntrusted},
      {static_cast<std::int32_t>(TRUST_E_EXPLICIT_DISTRUST), SignatureVerdict::kUntrusted},
      {static_cast<std::int32_t>(CERT_E_UNTRUSTEDROOT), SignatureVerdict::kUntrusted},
      {static_cast<std::int32_t>(CERT_E_EXPIRED), SignatureVerdict::kUntrusted},
      {1, SignatureVerdict::kUntrusted},
      {static_cast<std::int32_t>(TRUST_E_PROVIDER_UNKNOWN), SignatureVerdict::kCannotCheck},
      {static_cast<std::int32_t>(TRUST_E_ACTION_UNKNOWN), SignatureVerdict::kCannotCheck},
      {static_cast<std::int32_t>(TRUST_E_SUBJECT_FORM_UNKNOWN), SignatureVerdict::kCannotCheck},
  };
  // std::hex prints a negative answer as its 32-bit pattern, so a failing TRUST_E_NOSIGNATURE row
  // shows 800b0100, the usual way to write these codes.
  for (const auto& c : cases) {
    EXPECT_EQ(signature_verdict_from(c.answer), c.verdict) << std::hex << c.answer;
  }
}

}  // namespace
}  // namespace nyra::system
