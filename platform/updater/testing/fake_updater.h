// A scripted updater for tests of the update commands: each answer is set by the test, and what the
// commands asked of it is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/updater/updater.h"

namespace nyra::updater::testing {

struct FakeUpdaterScript {
  Result<> make = {};  // a failure: the settings cannot make an updater
  Result<std::optional<UpdateDescription>> check = std::optional<UpdateDescription>();
  std::vector<std::size_t> chunks;     // lengths reported during the download
  std::optional<std::uint64_t> total;  // the announced length
  Result<InstallEnd> install = InstallEnd::kInstallerStarted;
  // Runs when a download begins (a test may hold it there).
  std::function<void()> on_download;

  FakeUpdaterScript&& with_make(Result<> value) && {
    make = std::move(value);
    return std::move(*this);
  }
  FakeUpdaterScript&& with_check(Result<std::optional<UpdateDescription>> value) && {
    check = std::move(value);
    return std::move(*this);
  }
  FakeUpdaterScript&& with_chunks(std::vector<std::size_t> lengths,
                                  std::optional<std::uint64_t> announced) && {
    chunks = std::move(lengths);
    total = announced;
    return std::move(*this);
  }
  FakeUpdaterScript&& with_install(Result<InstallEnd> value) && {
    install = std::move(value);
    return std::move(*this);
  }
  FakeUpdaterScript&& with_on_download(std::function<void()> value) && {
    on_download = std::move(value);
    return std::move(*this);
  }
};

struct FakeUpdaterLog {
  int makes = 0;
  int checks = 0;
  int downloads = 0;
  int launches = 0;  // before_launch hooks run
  int restarts = 0;  // start_program_again calls
  std::vector<UpdaterSettings> settings;
};

class FakeUpdaterFactory : public UpdaterFactory {
 public:
  explicit FakeUpdaterFactory(FakeUpdaterScript script = {});
  Result<std::unique_ptr<Updater>> make(const UpdaterSettings& settings) const override;
  Result<> start_program_again() const override;

  // Thread: any.
  void set_script(FakeUpdaterScript script);
  FakeUpdaterLog log() const;

 private:
  struct State {
    mutable std::mutex mutex;
    FakeUpdaterScript script;
    FakeUpdaterLog log;
  };
  class Fake;
  std::shared_ptr<State> state_;
};

}  // namespace nyra::updater::testing
