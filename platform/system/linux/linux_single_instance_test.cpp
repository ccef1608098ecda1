/*
 * Makes several claims inside one process and checks who becomes first, what wakes the holder and
 * how a refused claim reads. flock ties a lock to the open file, so a second claim here meets a
 * held lease just as another process would. The environment is a map in the fixture, and a test
 * edits it to send the objects to another folder. A claim's result owns the channel and the lease,
 * so it must stay in scope while the test needs a holder.
 */
#include "platform/system/linux/linux_single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/system/linux/testing/instance_folder.h"
#include "testing/scratch_folder.h"

namespace nyra::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kId = "app.test.nc-nyra-nc";

// A fresh folder per test, with an environment that points the objects at it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = root_ / "runtime";
    fs::create_directory(runtime_);
    // Set explicitly because the umask may leave more: 0755 has 055 under the mask 0077, and
    // `claim` would refuse the folder.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    env_["XDG_RUNTIME_DIR"] = runtime_.string();
  }

  // A short patience suits tests whose activation has to fail, which would otherwise retry for two
  // seconds.
  std::unique_ptr<SingleInstanceObjects> objects(std::chrono::milliseconds patience = 2000ms) {
    return testing::single_instance_with(env_, patience);
  }

  // These two names repeat the ones `claim` builds and have to change together with them.
  fs::path socket_path() const { return runtime_ / (std::string(kId) + "-activate.sock"); }
  fs::path lock_path() const { return runtime_ / (std::string(kId) + "-instance.lock"); }

  nyra::testing::ScratchFolder scratch_;
  // Bound during construction, so `scratch_` must be declared before it.
  const fs::path& root_ = scratch_.path();
  fs::path runtime_;
  std::map<std::string, std::string> env_;
};

// Gives "claimed" for a first and for another instance alike, so a claim that wrongly succeeds
// fails a prefix comparison with readable text.
std::string error_of(const Result<InstanceClaim>& claim) {
  return claim ? std::string("claimed") : claim.error().message;
}

TEST_F(SingleInstanceTest, SecondStartSignalsTheFirst) {
  auto first = objects()->claim(kId);
  ASSERT_TRUE(first.has_value()) << error_of(first);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(*first));
  auto& holder = std::get<FirstInstance>(*first);
  // Claiming must not count as an activation of itself.
  EXPECT_EQ(holder.channel->wait(0ms), ActivationChannel::Wait::kTimedOut);

  // Three starts before the holder wakes make one activation.
  for (int i = 0; i < 3; ++i) {
    // Nobody accepts yet. The kernel queues the connection, so connecting succeeds, the wait for
    // an answer runs out, and the start still reports another instance.
    auto second = objects()->claim(kId);
    ASSERT_TRUE(second.has_value()) << error_of(second);
    EXPECT_TRUE(std::holds_alternative<OtherInstance>(*second));
  }
  // All three connections wait in the listener's queue, already closed by their makers. One wait
  // takes them all, which is why the next finds nothing.
  EXPECT_EQ(holder.channel->wait(5000ms), ActivationChannel::Wait::kSignalled);
  EXPECT_EQ(holder.channel->wait(0ms), ActivationChannel::Wait::kTimedOut);

  // The owner's own signal wakes the waiter.
  ASSERT_TRUE(holder.channel->signal().has_value());
  EXPECT_EQ(holder.channel->wait(5000ms), ActivationChannel::Wait::kSignalled);

  struct stat info {};
  ASSERT_EQ(::lstat(runtime_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The browser shell's first instance answers a later start with its address; the desktop
// program answers nothing.
TEST_F(SingleInstanceTest, ALaterStartReadsTheHoldersAnswer) {
  // With the empty answer the holder sends nothing, and closing the connection is all that ends
  // the read.
  for (const std::string& answer :
       {std::string("http://127.0.0.1:41234/#token=abc"), std::string()}) {
    auto first = objects()->claim(kId);
    ASSERT_TRUE(first.has_value()) << error_of(first);
    auto& holder = std::get<FirstInstance>(*first);
    holder.channel->set_answer(answer);
    std::atomic<bool> stop{false};
    std::thread listener([&] {
      // Short waits let the thread notice `stop` even if no start ever arrives.
      while (!stop && holder.channel->wait(20ms) != ActivationChannel::Wait::kSignalled) {
      }
    });
    // The reply comes well within this; an unanswered start would use all of it.
    const auto started = std::chrono::steady_clock::now();
    auto second = testing::single_instance_with(env_, 2000ms, 20000ms)->claim(kId);
    const auto took = std::chrono::steady_clock::now() - started;
    // Stopped and joined before the assertions: an ASSERT that returned with the thread still
    // joinable would end the program through std::terminate.
    stop = true;
    listener.join();
    ASSERT_TRUE(second.has_value()) << error_of(second);
    ASSERT_TRUE(std::holds_alternative<OtherInstance>(*second));
    EXPECT_EQ(std::get<OtherInstance>(*second).answer, answer);
    EXPECT_LT(took, 10000ms) << "the holder did not close the connection after its answer";
  }
}

TEST_F(SingleInstanceTest, ReleasedLeaseLetsTheNextStartBeFirst) {
  auto first = objects()->claim(kId);
  ASSERT_TRUE(first.has_value());
  auto& holder = std::get<FirstInstance>(*first);
  holder.lease->release();
  // The second release finds the descriptor already closed and does nothing.
  holder.lease->release();

  // The old channel still has its socket at the path; this claim gets the free lock, unlinks that
  // socket and binds its own.
  auto next = objects()->claim(kId);
  ASSERT_TRUE(next.has_value()) << error_of(next);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(*next));
  // The old channel going away leaves the new holder's socket in place.
  holder.channel.reset();
  EXPECT_TRUE(fs::exists(socket_path()));
  auto third = objects()->claim(kId);
  ASSERT_TRUE(third.has_value()) << error_of(third);
  EXPECT_TRUE(std::holds_alternative<OtherInstance>(*third));
  // Shows that the third start reached the new holder's socket.
  EXPECT_EQ(std::get<FirstInstance>(*next).channel->wait(5000ms),
            ActivationChannel::Wait::kSignalled);
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceIsReplaced) {
  // A socket file whose listener is gone, as a killed instance leaves it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    // bind creates the file and closing the descriptor does not delete it, so the path stays
    // behind with nobody listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto first = objects()->claim(kId);
  ASSERT_TRUE(first.has_value()) << error_of(first);
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(*first));
  auto second = objects()->claim(kId);
  ASSERT_TRUE(second.has_value()) << error_of(second);
  EXPECT_TRUE(std::holds_alternative<OtherInstance>(*second));
}

TEST_F(SingleInstanceTest, RefusesLinksAndForeignFiles) {
  // Target of the links below; its content is read at the end to show that nothing was written
  // through them.
  const fs::path elsewhere = root_ / "elsewhere";
  std::ofstream(elsewhere) << "x";
  // `expected_start` tells which step refused: the folder and the socket report the activation
  // event, the lock file reports the lease.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string expected_start;
  };
  const Case cases[] = {
      {"link at the socket path", [&] { fs::create_symlink(elsewhere, socket_path()); },
       "Cannot create instance activation event: "},
      {"file at the socket path", [&] { std::ofstream(socket_path()) << "x"; },
       "Cannot create instance activation event: "},
      {"link at the lock path", [&] { fs::create_symlink(elsewhere, lock_path()); },
       "Cannot acquire instance lease: "},
      {"folder at the lock path", [&] { fs::create_directory(lock_path()); },
       "Cannot acquire instance lease: "},
      {"runtime folder open to others",
       [&] { fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace); },
       "Cannot create instance activation event: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const auto claim = objects()->claim(kId);
    EXPECT_TRUE(error_of(claim).starts_with(c.expected_start)) << error_of(claim);
    // Clears up for the next case. remove deletes a link and not its target, takes an empty folder
    // too, and accepts a missing path.
    fs::remove(socket_path());
    fs::remove(lock_path());
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }
  EXPECT_EQ(std::ifstream(elsewhere).get(), 'x');
}

TEST_F(SingleInstanceTest, ActivationThatCannotReachTheHolderFailsInBoundedTime) {
  auto first = objects()->claim(kId);
  ASSERT_TRUE(first.has_value());
  // The holder's socket replaced by a plain file: the second start must not connect through it.
  fs::remove(socket_path());
  std::ofstream(socket_path()) << "x";
  // The lease is still held, so the claim goes on to `activate`, which gives up at the first look
  // because the file is not a socket.
  auto blocked = objects(50ms)->claim(kId);
  EXPECT_TRUE(error_of(blocked).starts_with("Cannot activate existing instance: "))
      << error_of(blocked);
  // No socket at all (the holder still starting, then never binding).
  fs::remove(socket_path());
  // Here absence is retried until the 50 ms are over, and the last error is reported.
  auto missing = objects(50ms)->claim(kId);
  EXPECT_TRUE(error_of(missing).starts_with("Cannot activate existing instance: "))
      << error_of(missing);
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderUsesAPrivateCacheFolder) {
  env_.erase("XDG_RUNTIME_DIR");
  // This folder does not exist yet, so the claim has to create home, .cache and the id folder in
  // turn.
  env_["HOME"] = (root_ / "home").string();
  auto first = objects()->claim(kId);
  ASSERT_TRUE(first.has_value()) << error_of(first);
  const fs::path folder = root_ / "home" / ".cache" / std::string(kId);
  EXPECT_TRUE(fs::exists(folder / (std::string(kId) + "-activate.sock")));
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  env_.erase("HOME");
  const auto none = objects()->claim(kId);
  EXPECT_EQ(error_of(none),
            "Cannot create instance activation event: neither XDG_RUNTIME_DIR nor a cache folder "
            "(XDG_CACHE_HOME, HOME) is set");
  // Our folder replaced by a link to a folder that would otherwise do.
  fs::create_directories(root_ / "linked-cache");
  // The target passes the checks by itself. Creating the folder meets EEXIST at the link and
  // carries on; the lstat in `check_private_folder` is what refuses it.
  fs::create_directory_symlink(folder, root_ / "linked-cache" / std::string(kId));
  env_["XDG_CACHE_HOME"] = (root_ / "linked-cache").string();
  const auto linked = objects()->claim(kId);
  EXPECT_TRUE(error_of(linked).starts_with("Cannot create instance activation event: "))
      << error_of(linked);
}

}  // namespace
}  // namespace nyra::system
