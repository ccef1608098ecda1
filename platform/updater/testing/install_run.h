// One run of an updater's download and install as a test sees it, and what a refused one must
// leave: the same for every transport's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/updater/updater.h"

namespace nyra::updater::testing {

struct InstallRun {
  Result<InstallEnd> result = fail("not run");
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  int launches = 0;  // before_launch hooks run

  std::uint64_t received() const {
    std::uint64_t sum = 0;
    for (const auto& chunk : chunks) sum += chunk.first;
    return sum;
  }
};

inline InstallRun run_install(Updater& updater, const UpdateDescription& description) {
  InstallRun run;
  run.result =
      updater.download_and_install(description,
                                   [&](std::size_t length, std::optional<std::uint64_t> total) {
                                     run.chunks.emplace_back(length, total);
                                   },
                                   {[&] { ++run.launches; }});
  return run;
}

// A refused installation: a failure, nothing started, nothing left where installers are written,
// nothing received beyond the cap, and for a length announced beyond the cap not even a chunk.
inline void expect_nothing_installed(const InstallRun& run, std::string_view what,
                                     const std::filesystem::path& temp_parent, std::uint64_t cap) {
  EXPECT_FALSE(run.result) << what;
  EXPECT_EQ(run.launches, 0) << what;
  EXPECT_TRUE(std::filesystem::is_empty(temp_parent)) << what;
  EXPECT_LE(run.received(), cap) << what;
  if (what == "announced length over the cap") {
    EXPECT_TRUE(run.chunks.empty()) << "refused before the body";
  }
}

}  // namespace nyra::updater::testing
