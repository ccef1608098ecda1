// A boot identity that answers what a test gives it.
#pragma once

#include "platform/system/boot_id.h"

namespace nyra::driver_installer::testing {

class FixedBoot final : public system::BootIdentity {
 public:
  explicit FixedBoot(Result<system::BootGuid> answer) : answer_(std::move(answer)) {}
  Result<system::BootGuid> boot_guid() const override { return answer_; }

 private:
  Result<system::BootGuid> answer_;
};

}  // namespace nyra::driver_installer::testing
