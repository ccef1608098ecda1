#include "src/lib/context_thread.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#endif

#include <cstdio>
#include <thread>

#include "base/core/fault.h"
#include "base/core/named_thread.h"
#include "src/context/testing/stand_in_assets.h"

namespace nyra {
namespace {

std::size_t current_stack_size() {
#ifdef _WIN32
  // The address space reserved for the stack.
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return high - low;
#else
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
#endif
}

EmbeddedAssets stand_in() { return EmbeddedAssets(testing::stand_in_asset_table()); }

TEST(ContextThread, BuildsOnceOnItsOwnThreadWithAn8MiBStack) {
#ifdef _WIN32
  // The default is the program's 2 MiB, so the size cannot come from it.
#else
  // Another default first, so the size cannot come from the process's default.
  pthread_attr_t defaults;
  pthread_attr_init(&defaults);
  pthread_attr_setstacksize(&defaults, 2 * 1024 * 1024);
  ASSERT_EQ(pthread_setattr_default_np(&defaults), 0);
  pthread_attr_destroy(&defaults);
#endif

  const auto main_thread = std::this_thread::get_id();
  int calls = 0;
  std::size_t stack = 0;
  bool on_main = true;
  std::string name;
  const AssetTable* received = nullptr;
  AppContext context = build_context_on_startup_thread(stand_in(), [&](EmbeddedAssets assets) {
    ++calls;
    on_main = std::this_thread::get_id() == main_thread;
    stack = current_stack_size();
    name = current_thread_name();
    received = assets.find("/index.html") == stand_in().find("/index.html")
                   ? &testing::stand_in_asset_table()
                   : nullptr;
    return generated_context_thread_main(assets);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(on_main);
  EXPECT_EQ(stack, 8388608u);
  EXPECT_EQ(name, "nyra-nc-context");
  EXPECT_NE(received, nullptr);
  EXPECT_EQ(context.config.product_name, "Nyra NC");
  EXPECT_EQ(context.assets.size(), 14u);
}

TEST(ContextThreadDeathTest, AFaultingBuilderEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      build_context_on_startup_thread(
          stand_in(), [](EmbeddedAssets) -> AppContext { raise_fault("bad built-in text"); }),
      ::testing::ExitedWithCode(101),
      "^Nyra NC: the generated application context failed during its creation\n$");
}

TEST(ContextThreadDeathTest, OutOfMemoryEndsTheProcessWithoutTheLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
  // Windows has no signals: an abort ends the process with 3.
  const auto aborted = ::testing::ExitedWithCode(3);
#else
  const auto aborted = ::testing::KilledBySignal(SIGABRT);
#endif
  EXPECT_EXIT(build_context_on_startup_thread(
                  stand_in(), [](EmbeddedAssets) -> AppContext { throw std::bad_alloc(); }),
              aborted, "^$");
}

// Linux only: Windows has no limit of a process's address space that keeps a thread's stack out.
#ifndef _WIN32

// In a child: address space for a few small allocations, none for an 8 MiB stack; reports the
// fault's text and whether the builder ran.
[[noreturn]] void start_without_address_space() {
  std::FILE* status = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (status == nullptr || std::fscanf(status, "%lu", &pages) != 1) std::_Exit(3);
  std::fclose(status);
  const rlim_t limit = pages * 4096 + 4 * 1024 * 1024;
  const rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
  bool called = false;
  std::string message;
  try {
    build_context_on_startup_thread(stand_in(), [&](EmbeddedAssets assets) {
      called = true;
      return generated_context_thread_main(assets);
    });
  } catch (const Fault& fault) {
    message = fault.what();
  }
  std::fprintf(stderr, "%s|%d\n", message.c_str(), called ? 1 : 0);
  std::_Exit(message.empty() ? 1 : 0);
}

TEST(ContextThreadDeathTest, AThreadThatCannotStartIsAFault) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space this test takes away";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_without_address_space(), ::testing::ExitedWithCode(0),
              "^unable to create thread with 8MiB stack: .*\\|0\n$");
}
#endif

}  // namespace
}  // namespace nyra
