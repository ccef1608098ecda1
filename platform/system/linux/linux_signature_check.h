// Code signatures on Linux: Windows Authenticode signatures cannot be judged here, so every file
// is "cannot check" and the program never runs a vendor's Windows installer on Linux.
#pragma once

#include <memory>

#include "platform/system/signature_check.h"

namespace nyra::system {

std::unique_ptr<SignatureChecker> make_linux_signature_checker();

}  // namespace nyra::system
