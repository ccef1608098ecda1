/*
 * Plays back updater answers from a script and records what was asked. The factory and the
 * updaters it makes share one State, so a new script also reaches updaters that already exist, and
 * their calls show up in the factory's log. Once the factory is built, script and log are touched
 * only under the state's mutex.
 */
#include "platform/updater/testing/fake_updater.h"

namespace nyra::updater::testing {

class FakeUpdaterFactory::Fake final : public Updater {
 public:
  explicit Fake(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<std::optional<UpdateDescription>> check() override {
    std::lock_guard lock(state_->mutex);
    ++state_->log.checks;
    return state_->script.check;
  }

  Result<InstallEnd> download_and_install(const UpdateDescription&, const ChunkCallback& on_chunk,
                                          const InstallHooks& hooks) override {
    FakeUpdaterScript script;
    {
      // The script is copied so that the callbacks below run without the mutex, which is not
      // recursive: a callback that calls log() or set_script() would otherwise deadlock. A script
      // set meanwhile counts from the next call.
      std::lock_guard lock(state_->mutex);
      ++state_->log.downloads;
      script = state_->script;
    }
    if (script.on_download) script.on_download();
    for (const auto length : script.chunks) on_chunk(length, script.total);
    // A scripted failure comes after the chunks and skips the hook, so launches stays as it was.
    if (!script.install) return script.install;
    if (hooks.before_launch) hooks.before_launch();
    std::lock_guard lock(state_->mutex);
    ++state_->log.launches;
    return script.install;
  }

 private:
  std::shared_ptr<State> state_;
};

FakeUpdaterFactory::FakeUpdaterFactory(FakeUpdaterScript script)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

Result<std::unique_ptr<Updater>> FakeUpdaterFactory::make(const UpdaterSettings& settings) const {
  std::lock_guard lock(state_->mutex);
  ++state_->log.makes;
  state_->log.settings.push_back(settings);
  if (!state_->script.make) return std::unexpected(state_->script.make.error());
  return std::make_unique<Fake>(state_);
}

Result<> FakeUpdaterFactory::start_program_again() const {
  std::lock_guard lock(state_->mutex);
  ++state_->log.restarts;
  return {};
}

void FakeUpdaterFactory::set_script(FakeUpdaterScript script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

FakeUpdaterLog FakeUpdaterFactory::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

}  // namespace nyra::updater::testing
