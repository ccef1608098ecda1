/*
 * Runs the shell in memory and checks lifecycle order, call dispatch with its access check,
 * message replies, event delivery, window closing, asset lookup and folder paths. The fixture
 * builds its shell before the test body but does not start it, so tests that use it call start()
 * before making calls. Results are read back from call outcomes, recorded frames, window models or
 * a shared journal. Tests that need another builder, or a fresh shell for each pass, make their
 * own shell.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/core/address_wait.h"
#include "platform/shell/testing/in_memory_shell.h"
#include "platform/shell/testing/probe.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"

namespace nyra::shell::testing {
namespace {

using nyra::testing::eventually;

// State for the "count" command, found by its type. A new one is managed for each build, so the
// first "count" call answers 1.
struct Counter {
  int value = 0;
};

// A shell with window "main", the grants the page's own title bar uses, and an application handler
// that serves "echo" (at once) and "later" (from another thread).
class ShellTest : public ::testing::Test {
 protected:
  // A failed build is a fatal failure here, so the test body is not run on a half-made shell.
  void SetUp() override { ASSERT_TRUE(build(Builder())); }

  Result<void> build(Builder builder) {
    Context context = main_window_context();
    // "plugin:probe|ping" is granted although no such plugin is added: the call passes the access
    // check and fails later as not found. "plugin:window|maximize" is left out on purpose of the
    // list, so it is refused by the access check instead.
    for (const char* key :
         {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
          "plugin:window|set_title", "plugin:window|is_maximized", "plugin:window|start_dragging",
          "plugin:event|listen", "plugin:event|unlisten", "plugin:probe|ping"}) {
      CommandGrant grant;
      grant.windows = {"main"};
      context.access.allowed[key] = {grant};
    }
    // Returning true means the call is taken, even if its reply comes later; returning false ends
    // in "Command ... not found". The handler captures the fixture, which must outlive the shell's
    // use of it.
    builder.invoke_handler([this](App& app, const Call& call) {
      if (call.name == "echo") {
        call.reply.resolve(call.args);
        return true;
      }
      if (call.name == "later") {
        // The reply is copied into the thread, because `call` is only a reference and may be gone
        // when the worker runs.
        workers_.emplace_back([reply = call.reply] { reply.resolve("done"); });
        return true;
      }
      if (call.name == "count") {
        ++app.state<Counter>().value;
        call.reply.resolve(app.state<Counter>().value);
        return true;
      }
      return false;
    });
    builder.manage(std::make_shared<Counter>());
    return shell_.build(std::move(builder), std::move(context));
  }

  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the process, so each worker is joined
    // before the members go.
    for (auto& worker : workers_) worker.join();
  }

  InMemoryShell shell_;
  std::vector<std::thread> workers_;
};

TEST(LifecycleTest, OrderAndRequestedStatus) {
  // The non-zero status shows that run() returns what was requested and not merely a default of 0.
  for (const int status : {0, 3}) {
    auto journal = std::make_shared<Journal>();
    InMemoryShell shell;
    ASSERT_TRUE(shell.build(probe_builder(journal), main_window_context()));
    // Posted before run(), so the request is taken by the loop itself, after the ready notices
    // that probe_order() expects ahead of the exits.
    ASSERT_TRUE(shell.post([&] { (void)shell.app().request_exit(status); }));
    EXPECT_EQ(shell.run(), status);
    EXPECT_EQ(journal->entries(), probe_order());
    EXPECT_EQ(shell.cleanups(), 1);
    // The loop has ended: nothing more is taken.
    EXPECT_FALSE(shell.post([] {}));
  }
}

// Plugins are set up in the order they were added, and the first failure ends the build with that
// plugin's message. The empty journal proves that "after" was not set up.
TEST(LifecycleTest, FailingPluginStopsTheBuildBeforeLaterPlugins) {
  class Refuses final : public Plugin {
   public:
    std::string name() const override { return "refuses"; }
    Result<void> setup(App&) override { return fail("no"); }
  };
  auto journal = std::make_shared<Journal>();
  Builder builder;
  builder.plugin(std::make_unique<Refuses>())
      .plugin(std::make_unique<ProbePlugin>("after", journal));
  InMemoryShell shell;
  const auto built = shell.build(std::move(builder), main_window_context());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "no");
  EXPECT_TRUE(journal->entries().empty());
}

// The hook runs in start(), not in build(): the build succeeds with a hook that will fail, and the
// error only surfaces as a Fault.
TEST(LifecycleTest, SetupHookFailureIsAFault) {
  Builder builder;
  builder.setup([](App&) -> Result<void> { return fail("tray"); });
  InMemoryShell shell;
  ASSERT_TRUE(shell.build(std::move(builder), main_window_context()));
  EXPECT_THROW(shell.start(), Fault);
}

TEST(LifecycleTest, ExitNowSkipsExitHandlers) {
  auto journal = std::make_shared<Journal>();
  InMemoryShell shell;
  ASSERT_TRUE(shell.build(probe_builder(journal), main_window_context()));
  try {
    shell.app().exit_now(0);
    // Reached only if exit_now returns; the in-memory shell throws ProcessExit in place of ending
    // the process.
    FAIL() << "exit_now returned";
  } catch (const ProcessExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  EXPECT_EQ(shell.cleanups(), 1);
  // The shell was built but not started, so only the plugin set-ups are recorded: no setup hook,
  // no ready notice and, despite the clean-up, no exit entry.
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"first:setup", "second:setup"}));
}

TEST(StatesTest, OnePerTypeInRegistrationOrder) {
  struct A {
    int v = 1;
  };
  struct B {};
  States states;
  EXPECT_TRUE(states.manage(std::make_shared<A>()));
  EXPECT_TRUE(states.manage(std::make_shared<B>()));
  // A second value of a managed type is refused and the first stays: v reads 1 below, not 7, and
  // the order gains no entry.
  EXPECT_FALSE(states.manage(std::make_shared<A>(A{7})));
  EXPECT_EQ(states.get<A>().v, 1);
  EXPECT_EQ(states.order(), (std::vector<std::type_index>{typeid(A), typeid(B)}));
  // For a type that is not managed, find answers null while get throws.
  EXPECT_EQ(states.find<int>(), nullptr);
  EXPECT_THROW(states.get<int>(), Fault);
}

TEST_F(ShellTest, CallsReachTheirHandlers) {
  shell_.start();
  // `value` is the result, or the rejection text when `ok` is false. Names match exactly, in case
  // and in spaces: "echo " keeps its trailing space, which gives the two spaces in its message.
  struct Case {
    const char* name;
    Json args;
    bool ok;
    Json value;
  } cases[] = {
      {"echo", {{"a", 1}}, true, {{"a", 1}}},
      {"count", Json::object(), true, 1},
      {"Echo", Json::object(), false, "Command Echo not found"},
      {"echo ", Json::object(), false, "Command echo  not found"},
      {"plugin:window|minimize", {{"label", "main"}}, true, nullptr},
      {"plugin:window|is_maximized", Json::object(), true, false},
      {"plugin:window|set_title", {{"value", 3}}, false, "set_title needs a text value"},
      {"plugin:window|maximize", Json::object(), false,
       "Command plugin:window|maximize not allowed by ACL"},
      {"plugin:probe|ping", Json::object(), false, "Command plugin:probe|ping not found"},
  };
  for (const auto& c : cases) {
    auto outcome = shell_.call(c.name, c.args);
    // ok() is also false before an answer arrives, so without this check an unanswered call could
    // pass for a rejection.
    ASSERT_TRUE(outcome->answered()) << c.name;
    EXPECT_EQ(outcome->ok(), c.ok) << c.name;
    EXPECT_EQ(outcome->value(), c.value) << c.name;
  }
  // The null result alone does not show that the minimize call reached the window, so the model is
  // asked too.
  EXPECT_TRUE(shell_.model("main")->state().minimized);
}

TEST_F(ShellTest, ReplyAnswersOnceFromAnyThread) {
  shell_.start();
  auto outcome = shell_.call("later");
  // The worker answers in its own time, so the outcome is polled.
  ASSERT_TRUE(eventually([&] { return outcome->answered(); }));
  EXPECT_EQ(outcome->value(), "done");

  int sent = 0;
  Reply reply([&](bool, Json) { ++sent; });
  EXPECT_TRUE(reply.resolve(1));
  EXPECT_FALSE(reply.reject("late"));
  // A copy shares the answered state with its source, so copying a used reply does not allow a
  // second answer.
  EXPECT_FALSE(Reply(reply).resolve(2));
  EXPECT_EQ(sent, 1);
}

TEST_F(ShellTest, BadMessagesGetASentenceOrAreDropped) {
  shell_.start();
  // A message with a usable id gets one reply, even when it is an error. A negative or missing id,
  // broken JSON, a top-level array or bytes that are not UTF-8 add no frame.
  struct Case {
    const char* text;
    const char* frame;  // nullptr: dropped
  } cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"x":true}})", R"({"id":1,"ok":true,"result":{"x":true}})"},
      {R"({"id":2,"cmd":"echo","args":[1]})",
       R"({"error":"Arguments of command echo must be a JSON object","id":2,"ok":false})"},
      {R"({"id":3,"cmd":"echo","args":"x"})",
       R"({"error":"Arguments of command echo must be a JSON object","id":3,"ok":false})"},
      {R"({"id":4,"args":{}})", R"({"error":"A call needs a command name","id":4,"ok":false})"},
      {R"({"id":5,"cmd":"nope","args":{}})",
       R"({"error":"Command nope not found","id":5,"ok":false})"},
      {R"({"id":-1,"cmd":"echo","args":{}})", nullptr},
      {R"({"cmd":"echo","args":{}})", nullptr},
      {R"({"id":6,"cmd":"echo")", nullptr},
      {"[1,2]", nullptr},
      {"\xff\xfe", nullptr},
  };
  for (const auto& c : cases) {
    // Frames pile up over the cases, so each case is judged by how many it adds.
    const auto before = shell_.frames("main").size();
    shell_.send_message(c.text);
    const auto frames = shell_.frames("main");
    if (c.frame == nullptr) {
      EXPECT_EQ(frames.size(), before) << c.text;
    } else {
      ASSERT_EQ(frames.size(), before + 1) << c.text;
      // Compared as values: the frame's key order is the shell's own.
      EXPECT_EQ(nlohmann::json::parse(frames.back()), nlohmann::json::parse(c.frame)) << c.text;
    }
  }
}

// Order is checked within each emitting thread only; frames of different threads may interleave
// freely. The listener on "other" must receive nothing.
TEST_F(ShellTest, EventsReachEveryListenerOnceInOrderPerThread) {
  shell_.start();
  auto first = shell_.call("plugin:event|listen", {{"event", "tick"}, {"target", "any"}});
  auto second = shell_.call("plugin:event|listen", {{"event", "tick"}});
  auto other = shell_.call("plugin:event|listen", {{"event", "other"}});
  ASSERT_TRUE(first->ok() && second->ok() && other->ok());
  const auto first_id = first->value().get<std::uint64_t>();
  const auto second_id = second->value().get<std::uint64_t>();
  ASSERT_NE(first_id, second_id);

  constexpr int kThreads = 4;
  constexpr int kEach = 2500;  // 10,000 events in all
  // Holds the threads until all have arrived, so that their emits overlap.
  Latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it; the rest is captured by reference and lives until
    // the joins below.
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) (void)shell_.app().emit("tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<std::uint64_t, std::vector<int>> next;  // listener → next index per thread
  next[first_id].assign(kThreads, 0);
  next[second_id].assign(kThreads, 0);
  for (const auto& text : shell_.frames("main")) {
    const Json frame = Json::parse(text);
    ASSERT_EQ(frame["event"], "tick");
    // at() throws for an unknown listener, so a frame sent to the "other" listener fails the test.
    auto& per_thread = next.at(frame["listener"].get<std::uint64_t>());
    const int t = frame["payload"]["t"];
    // The index must equal the number of frames already seen from that thread: the third frame
    // from thread 2 must carry i = 2. A lost, repeated or swapped frame breaks the match.
    EXPECT_EQ(frame["payload"]["i"].get<int>(), per_thread[t]++);
  }
  for (const auto& [listener, per_thread] : next) {
    // Frames missing from the end leave no gap for the check above, so the totals are compared as
    // well.
    for (int count : per_thread) EXPECT_EQ(count, kEach) << listener;
  }

  auto removed = shell_.call("plugin:event|unlisten", {{"event", "tick"}, {"eventId", first_id}});
  ASSERT_TRUE(removed->ok());
  const auto before = shell_.frames("main").size();
  (void)shell_.app().emit("tick", 1);
  const auto frames = shell_.frames("main");
  ASSERT_EQ(frames.size(), before + 1);
  EXPECT_EQ(Json::parse(frames.back())["listener"], second_id);
}

TEST_F(ShellTest, ResizeGoesToTheWindowsOwnListeners) {
  shell_.start();
  auto listener = shell_.call("plugin:event|listen", {{"event", kWindowResizedEvent}});
  ASSERT_TRUE(listener->ok());
  ASSERT_TRUE(shell_.call("plugin:window|toggle_maximize")->ok());
  const auto frames = shell_.frames("main");
  ASSERT_EQ(frames.size(), 1u);
  // The size is the one main_window_context() defines: maximizing the model sends the event but
  // leaves these numbers as they were.
  EXPECT_EQ(Json::parse(frames[0])["payload"], Json({{"width", 432}, {"height", 700}}));
}

TEST_F(ShellTest, CloseRequestGoesToTheHandler) {
  for (const bool stop : {true, false}) {
    InMemoryShell shell;
    std::vector<WindowEventKind> seen;
    Builder builder;
    builder.on_window_event([&](Window& window, WindowEvent& event) {
      seen.push_back(event.kind());
      if (stop && event.kind() == WindowEventKind::kCloseRequested) {
        // Stopping the close keeps the window's model alive; hiding it is the handler's own act.
        event.prevent_close();
        (void)window.hide();
      }
    });
    Context context = main_window_context();
    CommandGrant grant;
    grant.windows = {"main"};
    // main_window_context() grants nothing, so without this the page's close call would be
    // refused.
    context.access.allowed["plugin:window|close"] = {grant};
    ASSERT_TRUE(shell.build(std::move(builder), std::move(context)));
    shell.start();
    // The page's close button and the window manager's close take the same road.
    ASSERT_TRUE(shell.call("plugin:window|close")->ok());
    if (stop) {
      ASSERT_NE(shell.model("main"), nullptr);
      EXPECT_FALSE(shell.model("main")->state().visible);
      EXPECT_TRUE(shell.request_close("main"));
      EXPECT_FALSE(shell.exit_requested());
    } else {
      EXPECT_EQ(shell.model("main"), nullptr);
      EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::kCloseRequested,
                                                    WindowEventKind::kDestroyed}));
      // Closing the only window asks for exit with status 0. An empty optional does not equal 0,
      // so this also proves that a request was made.
      EXPECT_EQ(shell.exit_requested(), 0);
    }
  }
}

// A query and a trailing slash are ignored. "/about" finds "/about.html", "/docs" finds
// "/docs/index.html", and an unknown path falls back to "/index.html", so even "/assets/nosuch.js"
// comes back as text/html.
TEST(AssetTest, LookupOrder) {
  const MapAssets assets({{"/index.html", "page"},
                          {"/assets/app.css", "css"},
                          {"/about.html", "about"},
                          {"/docs/index.html", "docs"}});
  struct Case {
    const char* request;
    const char* bytes;
    const char* type;
  } cases[] = {
      {"/", "page", "text/html"},
      {"", "page", "text/html"},
      {"/index.html", "page", "text/html"},
      {"/assets/app.css", "css", "text/css"},
      {"/assets/app.css/", "css", "text/css"},
      {"/assets/app.css?v=1", "css", "text/css"},
      {"/about", "about", "text/html"},
      {"/docs", "docs", "text/html"},
      {"/docs/", "docs", "text/html"},
      {"/nosuch", "page", "text/html"},
      {"/assets/nosuch.js", "page", "text/html"},
  };
  for (const auto& c : cases) {
    const auto asset = find_asset(assets, c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->bytes, c.bytes) << c.request;
    EXPECT_EQ(asset->mime_type, c.type) << c.request;
  }
  // With no "/index.html" to fall back on, the lookup finds nothing.
  EXPECT_FALSE(find_asset(MapAssets({}), "/"));
}

TEST(PathsTest, ResourceFolderIsAskedForAtEachQuery) {
  std::optional<std::filesystem::path> found = "/opt/res";
  // The search captures `found` by reference, so the reset below changes its answer; a resolver
  // that kept its first result would still say "/opt/res".
  const auto paths = system_path_resolver("app.orvalis.nc", [&found] { return found; });
  EXPECT_EQ(*paths->resource_folder(), "/opt/res");
  found.reset();
  const auto none = paths->resource_folder();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Cannot resolve the resource folder.");

  // By default the program's own search answers, which honours NYRA_RESOURCES_DIR.
  const nyra::testing::ScopedEnv resources("NYRA_RESOURCES_DIR", "/srv/nyra-resources");
  EXPECT_EQ(*system_path_resolver("app.orvalis.nc")->resource_folder(), "/srv/nyra-resources");
}

#ifdef _WIN32
TEST(PathsTest, LocalDataUnderTheLocalApplicationData) {
  // A decoy: the folder found below must not come from this variable.
  const nyra::testing::ScopedEnv local("LOCALAPPDATA", "C:\\elsewhere");
  const auto folder = system_path_resolver("app.orvalis.nc")->local_data_folder();
  ASSERT_TRUE(folder);
  // The user's known folder, not whatever the environment says.
  EXPECT_EQ(folder->filename(), "app.orvalis.nc");
  EXPECT_EQ(folder->parent_path().filename(), "Local");
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(folder->parent_path()));
}
#else
TEST(PathsTest, LocalDataUnderTheDataHome) {
  // One resolver serves both halves, so the environment has to be read at each query and not when
  // the resolver is made.
  const auto paths = system_path_resolver("app.orvalis.nc");
  {
    const nyra::testing::ScopedEnv data("XDG_DATA_HOME", "/tmp/data-home");
    EXPECT_EQ(*paths->local_data_folder(), "/tmp/data-home/app.orvalis.nc");
  }
  // Without XDG_DATA_HOME the folder falls back to ".local/share" under HOME.
  const nyra::testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  const nyra::testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(*paths->local_data_folder(), "/home/u/.local/share/app.orvalis.nc");
}
#endif

}  // namespace
}  // namespace nyra::shell::testing
