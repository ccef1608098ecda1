// The hop path allocates nothing: every gate path, silence and the attenuation paths included.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "deepfilter/df_tract.h"
#include "testing/alloc_counter.h"

namespace nyra::deepfilter {
namespace {

TEST(DfTractAlloc, NoHeapAllocationPerHop) {
  DfTract t = df_tract_load_default();
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> noisy(480), out(480), silence(480, 0.0f);
  auto run = [&](int hops) {
    for (int h = 0; h < hops; ++h) {
      for (float& v : noisy) v = dist(rng);
      ASSERT_TRUE(df_tract_process(t, h % 7 == 3 ? silence : noisy, out));
    }
  };
  struct Setting {
    float min_db, max_erb_db, max_df_db;
    std::optional<float> attenuation;
    bool post_filter;
  };
  const Setting settings[] = {
      {-1e9f, 1e9f, 1e9f, std::nullopt, false},  // both decoders every hop
      {1e9f, 1e9f, 1e9f, std::nullopt, false},   // zero mask
      {-1e9f, -1e9f, -1e9f, 0.5f, true},         // no stage, attenuation mix
      {-1e9f, 1e9f, -1e9f, std::nullopt, true},  // ERB gains only, post-filter
      {-10.0f, 30.0f, 20.0f, 1.0f, false},       // pass-through
  };
  for (const Setting& s : settings) {
    t.min_lsnr_db = s.min_db;
    t.max_lsnr_erb_db = s.max_erb_db;
    t.max_lsnr_df_db = s.max_df_db;
    t.attenuation_factor = s.attenuation;
    t.post_filter_enabled = s.post_filter;
    run(3);  // warm
    const auto before = testing::thread_allocations();
    run(30);
    EXPECT_EQ(testing::thread_allocations() - before, 0u) << s.min_db << " " << s.max_erb_db;
  }
}

}  // namespace
}  // namespace nyra::deepfilter
