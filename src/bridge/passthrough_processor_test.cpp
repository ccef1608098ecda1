/*
 * Pins down the bypass: a bit-exact copy with no delay, NaN as a successful result, and a Fault
 * when the two spans differ in length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/core/fault.h"
#include "src/bridge/passthrough_processor.h"

namespace nyra {
namespace {

TEST(PassthroughProcessor, CopiesAndReportsNoSnr) {
  PassthroughProcessor p;
  EXPECT_EQ(p.hop_size(), 480u);
  EXPECT_EQ(p.latency_frames(), 0u);
  EXPECT_FALSE(p.stats().has_value());
  // The output starts at 9, outside the sine's range of -1 to 1, so a sample left unwritten cannot
  // pass for a copied one.
  std::vector<float> in(480), out(480, 9.0f);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01f * static_cast<float>(i));
  auto snr = p.process(in, out);
  ASSERT_TRUE(snr.has_value());
  EXPECT_TRUE(std::isnan(*snr));
  EXPECT_EQ(out, in);
  EXPECT_TRUE(p.reset().has_value());
}

TEST(PassthroughProcessor, UnequalLengthsAreAFault) {
  PassthroughProcessor p;
  std::vector<float> in(480), out(479);
  EXPECT_THROW((void)p.process(in, out), Fault);
}

}  // namespace
}  // namespace nyra
