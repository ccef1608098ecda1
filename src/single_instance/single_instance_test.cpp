/*
 * Exercises the single-instance guard as a plugin of an in-memory shell. A scratch folder holds
 * the system objects, so several claims or shells inside one test process meet each other as
 * separate program starts would. A second start signals the first, whose listener thread posts
 * work that takes effect when the test pumps the shell. Other cases cover a second instance that
 * ends during build, an answer passed back to it, and failures to create the activation event or
 * the listener thread. Tests that skip the normal exit stop the listener themselves.
 */
#include "src/single_instance/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/core/address_wait.h"
#include "base/core/fault.h"
#include "platform/shell/testing/in_memory_shell.h"
#include "testing/eventually.h"
#include "testing/scratch_folder.h"
#ifdef _WIN32
#include "platform/system/windows/testing/instance_names.h"
#else
#include "platform/system/linux/testing/instance_folder.h"
#endif

namespace nyra {
namespace {

namespace fs = std::filesystem;
using nyra::testing::eventually;
using shell::testing::InMemoryShell;
using shell::testing::ProcessExit;

shell::Context test_context() {
  shell::Context context;
  context.identifier = "app.test.nc";
  context.product_name = "Nyra NC";
  context.windows.push_back(shell::WindowDefinition{});
  return context;
}

class SingleInstanceGuardTest : public ::testing::Test {
 protected:
  // Each call makes a fresh set of objects over the same folder, which is what lets two claims in
  // one process collide.
  std::shared_ptr<system::SingleInstanceObjects> objects() const {
    return system::testing::single_instance_in(runtime_);
  }

  // Builds `shell` with the guard; `shown` counts show_main_window calls (main thread).
  Result<void> build(InMemoryShell& shell, SpawnThread spawn = {}) {
    // The callback captures the fixture, so a shell built here has to be finished with before the
    // fixture goes away.
    shell::Builder builder;
    SingleInstanceOptions options;
    options.objects = objects();
    options.show_main_window = [this](shell::App& app) {
      ++shown_;
      EXPECT_NE(app.window("main"), nullptr);
    };
    options.spawn = std::move(spawn);
    builder.plugin(build_single_instance_plugin(std::move(options)));
    return shell.build(std::move(builder), test_context());
  }

  // A later start of the program: claims and signals, as its set-up would.
  bool second_start() const {
    // The claim is a local and is dropped on return, so a second start leaves no claim of its own
    // behind.
    auto claim = objects()->claim(instance_id("app.test.nc"));
    return claim && std::holds_alternative<system::OtherInstance>(*claim);
  }

  nyra::testing::ScratchFolder scratch_;
  // A reference into scratch_, so scratch_ has to stay declared before it.
  const fs::path& runtime_ = scratch_.path();
  int shown_ = 0;
};

TEST_F(SingleInstanceGuardTest, SecondStartBringsTheFirstForwardOnce) {
  InMemoryShell shell;
  ASSERT_TRUE(build(shell).has_value());
  EXPECT_EQ(instance_id("app.orvalis.nc"), "app.orvalis.nc-nyra-nc");
  shell.start();
  ASSERT_NE(shell.app().states().find<Instance>(), nullptr);
  EXPECT_EQ(shown_, 0);

  ASSERT_TRUE(second_start());
  // The signal crosses a listener thread, so the test pumps the main-thread queue repeatedly until
  // the callback has run.
  EXPECT_TRUE(eventually([&] {
    shell.run_pending();
    return shown_ == 1;
  }));
  // Three more starts before the main thread gets to them: at least one activation, no error.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(second_start());
  // Signals that arrive close together may merge into one activation, so the wait asks for one
  // more call, not three.
  EXPECT_TRUE(eventually([&] {
    shell.run_pending();
    return shown_ >= 2;
  }));
  // One call from the first start plus at most one for each of the three later ones gives the
  // ceiling of 4.
  EXPECT_LE(shown_, 4);

  // Exit stops and joins the listener.
  ASSERT_TRUE(shell.app().request_exit(0).has_value());
  EXPECT_EQ(shell.finish(), 0);
  // The outer check shows that the lock is not poisoned; the inner one shows that the slot no
  // longer holds a thread.
  auto slot = shell.app().state<Instance>().listener.lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE((**slot).has_value());
}

TEST_F(SingleInstanceGuardTest, ActivationBeforeTheWindowExistsIsHonouredAtReady) {
  InMemoryShell shell;
  ASSERT_TRUE(build(shell).has_value());
  ASSERT_TRUE(second_start());
  Instance& instance = shell.app().state<Instance>();
  // Waits for the listener thread to raise the flag before pumping; without this the checks below
  // could pass simply because nothing had arrived yet.
  ASSERT_TRUE(eventually([&] { return instance.pending->load(); }));
  // What the listener posted finds no window yet and leaves the activation pending.
  shell.run_pending();
  EXPECT_EQ(shown_, 0);
  EXPECT_TRUE(instance.pending->load());
  // Starting the shell creates the window and consumes the pending activation, so the count goes
  // from 0 to exactly 1.
  shell.start();
  EXPECT_EQ(shown_, 1);
  EXPECT_FALSE(instance.pending->load());
  // This test does not run the shell's exit, so the listener is stopped by hand before the shell
  // is destroyed.
  stop_activation_listener(instance);
}

TEST_F(SingleInstanceGuardTest, SecondInstanceEndsWithStatusZeroBeforeAnyWindow) {
  // Plays the running instance. The result must stay alive through the build, because it owns the
  // lease and the channel read at the end.
  auto held = objects()->claim(instance_id("app.test.nc"));
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(std::holds_alternative<system::FirstInstance>(*held));
  InMemoryShell shell;
  // The in-memory shell reports a process exit by throwing ProcessExit, so reaching the line after
  // build means that the guard let the second instance continue.
  try {
    (void)build(shell);
    FAIL() << "the second instance went on";
  } catch (const ProcessExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  EXPECT_EQ(shell.cleanups(), 1);
  EXPECT_EQ(shell.model("main"), nullptr);
  EXPECT_FALSE(shell.tray().has_value());
  // The ending instance must have signalled the holder first. The five seconds are an upper bound
  // on the wait, not a delay.
  EXPECT_EQ(std::get<system::FirstInstance>(*held).channel->wait(std::chrono::milliseconds(5000)),
            system::ActivationChannel::Wait::kSignalled);
}

// The browser shell's way back to a running instance: a later start hears its address. Windows'
// activation event carries no answer.
#ifndef _WIN32
TEST_F(SingleInstanceGuardTest, ALaterStartHearsTheRunningInstancesAnswerBeforeItEnds) {
  // Two shells live side by side here: the first keeps its listener running and supplies the
  // answer, the second collects it during its build.
  InMemoryShell first;
  shell::Builder first_parts;
  SingleInstanceOptions answering;
  answering.objects = objects();
  answering.show_main_window = [](shell::App&) {};
  answering.answer = [] { return std::string("http://127.0.0.1:4/#token=t"); };
  first_parts.plugin(build_single_instance_plugin(std::move(answering)));
  ASSERT_TRUE(first.build(std::move(first_parts), test_context()).has_value());

  std::vector<std::string> heard;
  InMemoryShell second;
  shell::Builder second_parts;
  SingleInstanceOptions hearing;
  // Points at the same runtime folder as the first shell, so this claim finds the first instance.
  hearing.objects = system::testing::single_instance_with({{"XDG_RUNTIME_DIR", runtime_.string()}},
                                                          std::chrono::milliseconds(2000),
                                                          std::chrono::milliseconds(20000));
  hearing.show_main_window = [](shell::App&) {};
  hearing.on_running_instance = [&heard](const std::string& answer) { heard.push_back(answer); };
  second_parts.plugin(build_single_instance_plugin(std::move(hearing)));
  try {
    (void)second.build(std::move(second_parts), test_context());
    FAIL() << "the second instance went on";
  } catch (const ProcessExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  // Comparing the whole vector also proves that the answer was delivered exactly once.
  EXPECT_EQ(heard, std::vector<std::string>{"http://127.0.0.1:4/#token=t"});
  stop_activation_listener(first.app().state<Instance>());
}
#endif

TEST_F(SingleInstanceGuardTest, SetUpFailuresAreTheGuardsSentences) {
  {
    // The inner scope destroys this shell before the next case makes its own claim in the same
    // folder.
    InMemoryShell shell;
    // The injected spawn function fails without creating a thread, which makes the error text
    // predictable.
    const auto built = build(shell, [](std::string, std::function<void()>) -> Result<NamedThread> {
      return fail("Resource temporarily unavailable (os error 11)");
    });
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message,
              "Cannot start instance activation listener: Resource temporarily unavailable (os "
              "error 11)");
  }
  {
#ifdef _WIN32
    // Something other than an event under the event's name.
    const system::WindowsHandle taken =
        system::testing::take_activation_event_name(runtime_, instance_id("app.test.nc"));
    // The name has to be occupied before the build, or the failure under test would not occur.
    ASSERT_TRUE(taken.valid());
#else
    // A runtime folder that other users may write into.
    fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
#endif
    InMemoryShell shell;
    const auto built = build(shell);
    ASSERT_FALSE(built.has_value());
    // Compares just the guard's prefix; the full message is printed if it does not match.
    EXPECT_TRUE(built.error().message.starts_with("Cannot create instance activation event: "))
        << built.error().message;
  }
}

TEST_F(SingleInstanceGuardTest, PoisonedListenerSlotLeavesTheThreadRunningUnjoined) {
  auto claim = objects()->claim(instance_id("app.test.nc"));
  ASSERT_TRUE(claim.has_value());
  auto& first = std::get<system::FirstInstance>(*claim);
  Instance instance(first.channel, std::move(first.lease));
  // Throwing while the lock is held unwinds through its guard, and that is what poisons the slot.
  try {
    auto slot = instance.listener.lock();
    raise_fault("holder failed");
  } catch (const Fault&) {
  }
  InMemoryShell shell;
  // Built without the guard plugin, because the Instance under test is the local one above.
  ASSERT_TRUE(shell.build(shell::Builder(), test_context()).has_value());
  Latch ended(1);
  const auto started = start_activation_listener(
      instance, shell.app(),
      [&ended](std::string name, std::function<void()> body) {
        // Wraps the listener body so that the latch opens after the body has returned, giving the
        // test a way to see the end of a thread it cannot join.
        return NamedThread::spawn(std::move(name), [body = std::move(body), &ended] {
          body();
          ended.count_down();
        });
      },
      [](shell::App&) {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Instance listener lock poisoned");
  // Stopping cannot join it either, but the thread still sees stop and ends.
  stop_activation_listener(instance);
  // The thread refers to the local latch, so the test must not leave this scope before the body
  // has ended.
  ended.wait();
  instance.channel.reset();
}

}  // namespace
}  // namespace nyra
