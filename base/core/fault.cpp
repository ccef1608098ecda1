/*
 * Turns a message into a thrown Fault, unwinding the caller.
 */
#include "base/core/fault.h"

namespace nyra {

void raise_fault(const std::string& message) { throw Fault(message); }

}  // namespace nyra
