/*
 * Runs a real HttpShell inside the test process and talks to it over loopback HTTP as a browser
 * page would. The fixture builds the shell on the test's thread, runs its main loop on a second
 * one, and ends it by posting an exit request and joining. Requests made in between cross from the
 * server's threads to that loop and back, so a reply in hand means the main thread has already
 * answered the call. The tests cover the exit status, the request checks, call replies, assets,
 * event order and the control route.
 */
#include "platform/shell/http/http_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/core/address_wait.h"
#include "platform/shell/http/testing/control.h"
#include "platform/shell/testing/probe.h"
#include "testing/eventually.h"

namespace nyra::shell::http {
namespace {

using nyra::testing::eventually;
using testing::Journal;

// Knows two paths only. For any other it answers nullopt, which leaves the fallback to the shell's
// lookup, the part under test.
class PageAssets final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/index.html") return std::string("<!doctype html><p>page</p>");
    if (path == "/assets/app.js") return std::string("console.log(1)");
    return std::nullopt;
  }
};

// Grants window "main" just these three plugin commands. "plugin:window|maximize" is left out on
// purpose of the refusal case in CallsGoThroughTheSamePipeline, so adding it here would break that
// test.
Context page_context() {
  Context context = testing::main_window_context();
  context.assets = std::make_shared<PageAssets>();
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|minimize"}) {
    CommandGrant grant;
    grant.windows = {"main"};
    context.access.allowed[key] = {grant};
  }
  return context;
}

// The shell's main thread runs on its own thread here; the test is the browser.
class HttpShellTest : public ::testing::Test {
 protected:
  // The port is bound and the server started once build() succeeds, so a test may send requests as
  // soon as this returns. A call that arrives before run() has begun waits in the loop's queue. If
  // build() fails, the assertion leaves this method with no main thread started.
  void start(Builder builder, HttpOptions options = {}) {
    shell_ = std::make_unique<HttpShell>(std::move(options));
    builder.invoke_handler([this](App&, const Call& call) {
      if (call.name == "mark") {
        ++marks_;
        // Answers the count after this call, so the first "mark" to run gets 1. A test can tell
        // from the reply alone that no earlier one slipped through.
        call.reply.resolve(marks_.load());
        return true;
      }
      if (call.name == "echo") {
        call.reply.resolve(call.args);
        return true;
      }
      // False means the command is not known here; the caller then gets "Command nope not found".
      return false;
    });
    ASSERT_TRUE(shell_->build(std::move(builder), page_context()));
    main_ = std::thread([this] { status_ = shell_->run(); });
  }

  // The exit is requested on the main thread, through the loop. status_ is a plain int written by
  // that thread, so it may be read only after the join.
  int stop(int status = 0) {
    (void)shell_->post([this, status] { (void)shell_->app().request_exit(status); });
    main_.join();
    return status_;
  }

  void TearDown() override {
    // A std::thread destroyed while joinable ends the process, so a test that stopped early
    // through a failed assertion is wound up here. Tests that joined main_ themselves are skipped.
    if (main_.joinable()) stop();
  }

  httplib::Client client() const { return httplib::Client("127.0.0.1", shell_->port()); }
  httplib::Headers token_headers() const { return {{"X-Nyra-Token", shell_->token()}}; }

  httplib::Result ipc(const Json& call) {
    return client().Post("/ipc", token_headers(), call.dump(), "application/json");
  }

  std::unique_ptr<HttpShell> shell_;
  std::thread main_;
  // Stays -1 until run() returns, so it cannot be mistaken for a normal exit with 0.
  int status_ = -1;
  std::atomic<int> marks_{0};
};

TEST_F(HttpShellTest, LifecycleOrderAndStatus) {
  // Each round replaces shell_, which is allowed only because stop() has joined the previous main
  // thread. The second status, 3, shows that the requested value is passed on and not just a
  // default 0.
  for (const int status : {0, 3}) {
    auto journal = std::make_shared<Journal>();
    start(testing::probe_builder(journal));
    EXPECT_EQ(stop(status), status);
    EXPECT_EQ(journal->entries(), testing::probe_order());
  }
}

TEST_F(HttpShellTest, AddressCarriesPortAndToken) {
  start(Builder());
  // 16 random bytes at two hexadecimal digits each make 32 characters.
  EXPECT_EQ(shell_->token().size(), 32u);
  EXPECT_EQ(shell_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(shell_->address(),
            "http://127.0.0.1:" + std::to_string(shell_->port()) + "/#token=" + shell_->token());
  EXPECT_NE(random_token(), random_token());
}

TEST_F(HttpShellTest, RefusesStrangersAndRunsNothing) {
  start(Builder());
  const std::string call = R"({"id":1,"cmd":"mark","args":{}})";
  const std::string host = "127.0.0.1:" + std::to_string(shell_->port());
  const std::string token = shell_->token();
  // Most cases carry a valid "mark" call with one thing wrong, so a check that let it through
  // would show in marks_. The oversized body holds 2 << 20 = 2,097,152 filler bytes against a
  // default limit of 1,048,576 and gets 413 despite the right token. /control answers 404 because
  // no handler was given, so the route is not registered.
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"no token", "POST", "/ipc", {}, call, 401},
      {"wrong token", "POST", "/ipc", {{"X-Nyra-Token", std::string(32, '0')}}, call, 401},
      {"short token", "POST", "/ipc", {{"X-Nyra-Token", token.substr(0, 31)}}, call, 401},
      {"foreign host",
       "POST",
       "/ipc",
       {{"X-Nyra-Token", token}, {"Host", "evil.example"}},
       call,
       403},
      {"foreign origin",
       "POST",
       "/ipc",
       {{"X-Nyra-Token", token}, {"Origin", "http://evil.example"}},
       call,
       403},
      {"other port origin",
       "POST",
       "/ipc",
       {{"X-Nyra-Token", token}, {"Origin", "http://127.0.0.1:1"}},
       call,
       403},
      {"oversized",
       "POST",
       "/ipc",
       {{"X-Nyra-Token", token}},
       R"({"id":1,"cmd":"mark","args":{"x":")" + std::string(2 << 20, 'x') + R"("}})",
       413},
      {"events without token", "GET", "/events", {}, "", 401},
      {"events wrong token", "GET", "/events?token=" + std::string(32, 'f'), {}, "", 401},
      {"events foreign host", "GET", "/events?token=" + token, {{"Host", "evil.example"}}, "", 403},
      {"control absent", "POST", "/control", {{"X-Nyra-Token", token}}, R"({"op":"tray"})", 404},
      {"assets foreign host", "GET", "/", {{"Host", "evil.example"}}, "", 403},
  };
  for (const auto& c : cases) {
    auto result = std::string(c.method) == "POST"
                      ? client().Post(c.path, c.headers, c.body, "application/json")
                      : client().Get(c.path, c.headers);
    // Refusals are ordinary HTTP responses; an empty result would mean the connection itself
    // failed.
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->status, c.status) << c.what;
  }
  EXPECT_EQ(marks_, 0);
  // The same call with the token and the page's own origin runs.
  auto ok = client().Post("/ipc", {{"X-Nyra-Token", token}, {"Origin", "http://" + host}}, call,
                          "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body), Json::parse(R"({"id":1,"ok":true,"result":1})"));
}

TEST_F(HttpShellTest, CallsGoThroughTheSamePipeline) {
  start(Builder());
  // A command that fails still answers 200, with "ok" false and the caller's id. Only a body that
  // cannot be answered that way, being no JSON or having no id, gets 400, and its text is not
  // compared.
  struct Case {
    std::string body;
    int status;
    const char* reply;
  } cases[] = {
      {R"({"id":7,"cmd":"echo","args":{"a":[1]}})", 200,
       R"({"id":7,"ok":true,"result":{"a":[1]}})"},
      {R"({"id":8,"cmd":"plugin:window|maximize","args":{}})", 200,
       R"({"id":8,"ok":false,"error":"Command plugin:window|maximize not allowed by ACL"})"},
      {R"({"id":9,"cmd":"nope","args":{}})", 200,
       R"({"id":9,"ok":false,"error":"Command nope not found"})"},
      {R"({"id":10,"cmd":"echo","args":5})", 200,
       R"({"id":10,"ok":false,"error":"Arguments of command echo must be a JSON object"})"},
      {"not json", 400, nullptr},
      {R"({"cmd":"echo"})", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto result = client().Post("/ipc", token_headers(), c.body, "application/json");
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(result->status, c.status) << c.body;
    if (c.reply) {
      EXPECT_EQ(Json::parse(result->body), Json::parse(c.reply)) << c.body;
    }
  }
}

TEST_F(HttpShellTest, ServesAssetsInLookupOrder) {
  start(Builder());
  // No token is sent: a page has to load before its script can present one. Paths the provider
  // does not know get the index page with 200, not 404.
  for (const char* path : {"/", "/index.html", "/nosuch", "/assets/nosuch.js"}) {
    auto result = client().Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 200) << path;
    EXPECT_EQ(result->body, "<!doctype html><p>page</p>") << path;
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html") << path;
  }
  auto script = client().Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
}

TEST_F(HttpShellTest, EventStreamCarriesEveryEventOncePerListenerInOrder) {
  start(Builder());
  auto first = ipc({{"id", 1}, {"cmd", "plugin:event|listen"}, {"args", {{"event", "tick"}}}});
  auto second = ipc({{"id", 2}, {"cmd", "plugin:event|listen"}, {"args", {{"event", "tick"}}}});
  ASSERT_TRUE(first && second);
  // The result of listen is the listener's id, which each frame repeats in "listener"; the checks
  // below sort frames by it.
  const auto first_id = Json::parse(first->body)["result"].get<std::uint64_t>();
  const auto second_id = Json::parse(second->body)["result"].get<std::uint64_t>();

  constexpr int kThreads = 4;
  constexpr int kEach = 1250;  // 10,000 frames over two listeners
  // 4 threads x 1250 events x 2 listeners = 10,000, plus one frame for the last event, sent when a
  // single listener is left: 10,001.
  constexpr int kFrames = kThreads * kEach * 2 + 1;
  std::vector<Json> frames;
  // Frames sent before the stream opens wait for it, so the reader may connect at any time.
  std::thread reader([&] {
    httplib::Client stream("127.0.0.1", shell_->port());
    stream.set_read_timeout(std::chrono::seconds(30));
    std::string buffer;
    stream.Get("/events?token=" + shell_->token(), [&](const char* data, std::size_t size) {
      buffer.append(data, size);
      // A chunk may end inside a frame or hold several, so text is kept until a blank line closes
      // a block. The server's keep-alive ":" is a block too, and is dropped for lacking the "data:
      // " prefix.
      for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
        const std::string block = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (block.starts_with("data: ")) frames.push_back(Json::parse(block.substr(6)));
      }
      // Returning false cancels the request; the stream would otherwise stay open and the reader
      // could not be joined.
      return frames.size() < static_cast<std::size_t>(kFrames);
    });
  });

  // Holds the senders until all four are ready, so that their events really interleave.
  Latch go(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) (void)shell_->app().emit("tick", {{"t", t}, {"i", i}});
    });
  }
  // All senders must be done before the unlisten below, or the first listener would miss some of
  // their events and the total would fall short.
  for (auto& sender : senders) sender.join();
  auto removed = ipc({{"id", 3},
                      {"cmd", "plugin:event|unlisten"},
                      {"args", {{"event", "tick"}, {"eventId", first_id}}}});
  // The reply shows that the removal has run, so the next event can reach the second listener
  // only.
  ASSERT_TRUE(removed);
  (void)shell_->app().emit("tick", {{"t", 0}, {"i", kEach}});
  reader.join();

  // The reader's thread fills frames without a lock; it is read only now, after the join.
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  // For each listener, the next "i" expected from each sending thread.
  std::map<std::uint64_t, std::vector<int>> next;
  next[first_id].assign(kThreads, 0);
  next[second_id].assign(kThreads, 0);
  for (const auto& frame : frames) {
    auto& per_thread = next.at(frame["listener"].get<std::uint64_t>());
    const int t = frame["payload"]["t"];
    // Order is checked per sender, since events of different threads may mix freely. With 0 and 1
    // seen from thread 2, its counter is 2: a repeated 1 or a skip to 3 fails here.
    EXPECT_EQ(frame["payload"]["i"].get<int>(), per_thread[t]++);
  }
  EXPECT_EQ(next[first_id], std::vector<int>(kThreads, kEach));
  // Thread 0 counts 1251, because the last event was sent as t = 0, i = 1250 to continue its
  // sequence.
  EXPECT_EQ(next[second_id][0], kEach + 1);  // only the listener still registered got the last
}

TEST_F(HttpShellTest, ControlRouteDrivesTrayAndWindowModel) {
  ControlOps ops;
  // A program can add operations of its own beside the ones ControlOps brings, such as "tray" and
  // "window-state" used below.
  ops.add("ping", [](HttpShell&, const Json& request) -> Result<Json> { return request["n"]; });
  std::vector<std::string> seen;
  Builder builder;
  builder.setup([&seen](App& app) {
    TrayIcon tray;
    tray.id = "nyra-nc";
    tray.tooltip = "tip";
    tray.menu = {MenuItem::item("open", "Open"), MenuItem::make_separator()};
    tray.on_icon = [&seen](App&, const TrayEvent& event) {
      // Both the button and the state have to match, so the middle click sent below is recorded as
      // "other".
      seen.push_back(event.button == MouseButton::kLeft && event.state == ButtonState::kUp
                         ? "left up"
                         : "other");
    };
    tray.on_menu = [&seen](App&, std::string_view id) {
      seen.push_back("menu " + std::string(id));
    };
    return app.add_tray(std::move(tray));
  });
  HttpOptions options;
  options.control = ops.handler();
  start(std::move(builder), std::move(options));
  auto control = [&](const Json& request, const httplib::Headers& headers) {
    return client().Post("/control", headers, request.dump(), "application/json");
  };
  EXPECT_EQ(control({{"op", "tray"}}, {})->status, 401);
  // Reads the body whatever the outcome: an operation that fails is reported as "ok" false with an
  // error, not by a missing reply.
  auto run = [&](const Json& request) {
    auto result = control(request, token_headers());
    EXPECT_TRUE(result);
    return Json::parse(result->body);
  };
  EXPECT_EQ(run({{"op", "tray-event"}, {"kind", "click"}, {"button", "left"}, {"state", "up"}}),
            Json({{"ok", true}, {"result", nullptr}}));
  run({{"op", "tray-event"}, {"kind", "click"}, {"button", "middle"}, {"state", "up"}});
  run({{"op", "tray-menu"}, {"id", "open"}});
  // seen has no lock. The test reads it between requests, when the replies to the earlier ones
  // have already come back.
  EXPECT_EQ(seen, (std::vector<std::string>{"left up", "other", "menu open"}));
  EXPECT_EQ(run({{"op", "tray"}})["result"]["menu"][1], Json({{"separator", true}}));
  EXPECT_EQ(run({{"op", "tray-event"}, {"kind", "wiggle"}, {"button", "left"}, {"state", "up"}}),
            Json({{"ok", false}, {"error", "unknown kind wiggle"}}));
  EXPECT_EQ(run({{"op", "ping"}, {"n", 4}})["result"], 4);
  EXPECT_EQ(run({{"op", "nope"}})["error"], "Unknown control op nope");

  // Minimised through the page's route and read back through /control, which shows that both act
  // on the same window model.
  ASSERT_TRUE(ipc({{"id", 1}, {"cmd", "plugin:window|minimize"}, {"args", {{"label", "main"}}}}));
  EXPECT_EQ(run({{"op", "window-state"}})["result"]["minimized"], true);
  run({{"op", "window-fail"}, {"operation", "minimize"}, {"message", "no"}});
  // The failure set through /control comes back as this call's error. The label is left out this
  // time, and the call still reaches the operation of the calling window.
  auto refused = ipc({{"id", 2}, {"cmd", "plugin:window|minimize"}, {"args", Json::object()}});
  EXPECT_EQ(Json::parse(refused->body)["error"], "no");
  // Nobody stops the close: the last window goes and the application exits with 0.
  EXPECT_EQ(run({{"op", "window-close"}})["result"], false);
  // Joined without stop(): the loop has to end by itself because its last window closed. If it did
  // not, the test would hang here.
  main_.join();
  EXPECT_EQ(status_, 0);
}

}  // namespace
}  // namespace nyra::shell::http
