/*
 * Gives `kCannotCheck` for whatever file it is handed, without reading it, so signed and unsigned
 * files get the same verdict.
 */
#include "platform/system/linux/linux_signature_check.h"

namespace nyra::system {
namespace {

class LinuxSignatureChecker final : public SignatureChecker {
 public:
  SignatureVerdict check(const HeldFile& /*file*/) const override {
    return SignatureVerdict::kCannotCheck;
  }
};

}  // namespace

std::unique_ptr<SignatureChecker> make_linux_signature_checker() {
  return std::make_unique<LinuxSignatureChecker>();
}

}  // namespace nyra::system
