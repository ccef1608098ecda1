/*
 * Claims the program's instance lease at set-up and carries later activations from a listener
 * thread to the main thread. The listener only sets the `pending` flag and posts; the main thread
 * clears the flag and shows the window. An activation that comes before window "main" exists stays
 * pending until the ready event. Stopping sets `stop`, signals the channel and joins, and it may
 * be asked for by the exit event, by `release_instance` and by the destructor of `Instance`.
 */
#include "src/single_instance/single_instance.h"

#include <chrono>
#include <utility>
#include <variant>

namespace nyra {

namespace {

constexpr std::chrono::milliseconds kWaitSlice{1000};

void activation_listener_loop(std::shared_ptr<system::ActivationChannel> channel,
                              std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<std::atomic<bool>> pending, shell::App& app,
                              ShowMainWindow show) {
  using Wait = system::ActivationChannel::Wait;
  while (!stop->load()) {
    const Wait result = channel->wait(kWaitSlice);
    // Looked at again because stopping also signals the channel. Without this check that wake
    // would count as an activation.
    if (stop->load()) return;
    if (result == Wait::kSignalled) {
      // Set before the post so that the posted call finds it. With three signals before the main
      // thread gets to run, the first call takes the flag and shows the window, and the other two
      // find it false.
      pending->store(true);
      (void)app.post([&app, show] { handle_activation(app, show); });
    } else if (result == Wait::kFailed) {
      return;  // the instance runs on without reacting to later starts
    }
  }
}

// Steps 2 and 3 of an activation, also run at the ready notice.
void honour_pending(shell::App& app, Instance& instance, const ShowMainWindow& show) {
  // The window is checked before the flag is taken. The other way round, an early activation would
  // be used up with nothing to show.
  if (app.window("main") == nullptr) return;
  if (instance.pending->exchange(false)) show(app);
}

class SingleInstancePlugin final : public shell::Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceOptions options) : options_(std::move(options)) {
    if (!options_.spawn) {
      options_.spawn = [](std::string name, std::function<void()> body) {
        return NamedThread::spawn(std::move(name), std::move(body));
      };
    }
  }

  std::string name() const override { return std::string(kSingleInstancePluginName); }

  Result<void> setup(shell::App& app) override {
    auto claim = options_.objects->claim(instance_id(app.context().identifier));
    if (!claim) return std::unexpected(claim.error());
    if (const auto* other = std::get_if<system::OtherInstance>(&*claim)) {
      if (options_.on_running_instance) options_.on_running_instance(other->answer);
      app.exit_now(0);
    }
    // Reached only by the first instance: for a later start `exit_now` must not return, since
    // `std::get` would throw on the other alternative.
    auto& first = std::get<system::FirstInstance>(*claim);
    if (options_.answer) first.channel->set_answer(options_.answer());
    app.states().manage(
        std::make_shared<Instance>(std::move(first.channel), std::move(first.lease)));
    Instance& instance = app.state<Instance>();
    return start_activation_listener(instance, app, options_.spawn, options_.show_main_window);
  }

  void on_run_event(shell::App& app, shell::RunEvent event) override {
    Instance* instance = app.states().find<Instance>();
    if (instance == nullptr) return;
    if (event == shell::RunEvent::kExit) {
      stop_activation_listener(*instance);
    } else if (event == shell::RunEvent::kReady) {
      honour_pending(app, *instance, options_.show_main_window);
    }
  }

 private:
  SingleInstanceOptions options_;
};

}  // namespace

std::string instance_id(std::string_view identifier) {
  return std::string(identifier) + "-nyra-nc";
}

Result<> start_activation_listener(Instance& instance, shell::App& app, const SpawnThread& spawn,
                                   ShowMainWindow show) {
  // The thread gets its own references to the channel and flags and none to `instance`, so these
  // outlive `instance` if the thread is never joined. `app` is held by plain reference and must
  // outlive the thread.
  auto thread = spawn(
      std::string(kActivationThreadName),
      [channel = instance.channel, stop = instance.stop, pending = instance.pending, &app,
       show = std::move(show)] { activation_listener_loop(channel, stop, pending, app, show); });
  if (!thread) {
    return fail("Cannot start instance activation listener: " + thread.error().message);
  }
  auto slot = instance.listener.lock();
  if (!slot) return fail(std::string(kListenerPoisoned));  // the new thread runs on, unjoined
  **slot = std::move(*thread);
  return {};
}

void stop_activation_listener(Instance& instance) {
  // Must precede the signal, or the woken listener could still read false and go back to waiting.
  instance.stop->store(true);
  (void)instance.channel->signal();
  auto slot = instance.listener.lock();
  if (!slot) return;
  // Emptying the slot makes a repeated stop harmless: a second call finds no thread and does not
  // join twice.
  if (auto thread = std::exchange(**slot, std::nullopt); thread && thread->joinable()) {
    (void)thread->join();  // a fault that ended it changes nothing now
  }
}

void handle_activation(shell::App& app, const ShowMainWindow& show) {
  Instance* instance = app.states().find<Instance>();
  if (instance == nullptr) return;
  honour_pending(app, *instance, show);
}

void release_instance(shell::App& app) {
  Instance* instance = app.states().find<Instance>();
  if (instance == nullptr) return;
  // The listener ends before the lease is given up, so this process no longer reacts to
  // activations once another can become the first instance.
  stop_activation_listener(*instance);
  if (instance->lease) instance->lease->release();
}

Instance::~Instance() {
  // Stopping signals through the channel, hence the null check. The body runs before the members
  // are destroyed, so the lease is still held during the stop unless it was released earlier.
  if (channel) stop_activation_listener(*this);
}

std::unique_ptr<shell::Plugin> build_single_instance_plugin(SingleInstanceOptions options) {
  return std::make_unique<SingleInstancePlugin>(std::move(options));
}

}  // namespace nyra
