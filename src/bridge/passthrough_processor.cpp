/*
 * Copies each hop to the output unchanged and returns NaN as its result; spans of unequal length
 * fault before the copy.
 */
#include <algorithm>
#include <limits>

#include "base/core/fault.h"
#include "src/bridge/passthrough_processor.h"

namespace nyra {

Result<float> PassthroughProcessor::process(std::span<const float> input, std::span<float> output) {
  NYRA_ASSERT(input.size() == output.size());
  std::copy(input.begin(), input.end(), output.begin());
  return std::numeric_limits<float>::quiet_NaN();
}

}  // namespace nyra
