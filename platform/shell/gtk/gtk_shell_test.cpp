// The window shell on a real display and bus (each test process runs in its own session: see
// testing/in_session.sh). The test's main thread runs the GTK loop; a driver thread plays the user,
// the window manager and the tray host, and reads window state back from the X server.
#include "platform/shell/gtk/gtk_shell.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "platform/shell/gtk/testing/sni_host.h"
#include "platform/shell/gtk/testing/x11_desktop.h"
#include "platform/shell/testing/probe.h"
#include "testing/eventually.h"

namespace nyra::shell::gtk {
namespace {

using nyra::testing::eventually;
using testing::Journal;
using testing::MapAssets;

// Upper bound for each wait on the page, the X server or the bus; a condition that has not come
// true by then fails its test.
constexpr auto kWebLimit = std::chrono::milliseconds(60000);

// The page's side of the channel, as the page library does it.
constexpr char kProbePage[] = R"html(<!doctype html><meta charset="utf-8"><title>probe page</title>
<script>
const shell = window.__nyraShell;
let next = 1;
const pending = new Map();
function call(cmd, args) {
  const id = next++;
  window.webkit.messageHandlers.nyra.postMessage(JSON.stringify({id, cmd, args}));
  return new Promise((resolve, reject) => pending.set(id, [resolve, reject]));
}
const counts = {};
let total = 0;
let ordered = true;
shell.handler = (m) => {
  if ('id' in m) {
    const p = pending.get(m.id);
    pending.delete(m.id);
    if (p) (m.ok ? p[0] : p[1])(m.ok ? m.result : m.error);
    return;
  }
  if (m.event !== 'tick') return;
  const t = m.payload.t;
  const want = counts[t] || 0;
  if (m.payload.i !== want) ordered = false;
  counts[t] = want + 1;
  if (++total === m.payload.total) call('report', {what: 'ticks', total, ordered});
};
for (const m of shell.queue.splice(0)) shell.handler(m);
// Bad input first: none of it may run a command or stop the channel.
const channel = window.webkit.messageHandlers.nyra;
channel.postMessage('not json');
channel.postMessage({id: 500, cmd: 'evil', args: {}});
channel.postMessage(JSON.stringify({id: 501, cmd: 'evil', args: {pad: 'x'.repeat(2 << 20)}}));
(async () => {
  const badArgs = await call('evil', [1]).catch((e) => e);
  const refused = await call('plugin:window|maximize', {label: 'main'}).catch((e) => e);
  await call('plugin:event|listen', {event: 'tick'});
  call('report', {what: 'loaded', path: location.pathname, refused, badArgs,
                  stored: localStorage.getItem('nyra-nc.probe')});
})();
</script>)html";

// What the page reported through the "report" command, by "what".
class Reports {
 public:
  // Reports are keyed by their "what", so a second report with the same key replaces the first,
  // and one without the field lands under the empty key.
  void add(const Json& report) {
    std::lock_guard lock(mutex_);
    reports_[report.value("what", "")] = report;
  }
  // Returns a copy made under the lock, so the driver can go on reading it while the page's next
  // report is being stored.
  std::optional<Json> find(const std::string& what) const {
    std::lock_guard lock(mutex_);
    const auto found = reports_.find(what);
    if (found == reports_.end()) return std::nullopt;
    return found->second;
  }
  bool has(const std::string& what) const { return find(what).has_value(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> reports_;
};

// Fixture for the two-thread pattern: the test's thread runs the shell's loop, while the driver
// reaches the shell only through tasks posted to that loop. What both sides touch is locked
// (reports_) or atomic (evil_).
class GtkShellTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test sees a null shell_.
  void SetUp() override {
    auto made = GtkShell::create();
    ASSERT_TRUE(made) << made.error().message;
    shell_ = std::move(*made);
  }

  // Builds the context for one main window. An empty url keeps the window's default one; "nosuch"
  // or "attack.html" replaces it.
  Context page_context(std::map<std::string, std::string> files = {}, std::string url = "") {
    Context context = testing::main_window_context();
    if (!url.empty()) context.windows[0].url = url;
    // emplace leaves an existing key alone, so a test that passes its own "/index.html" keeps it;
    // otherwise the probe page is added.
    files.emplace("/index.html", kProbePage);
    context.assets = std::make_shared<MapAssets>(std::move(files));
    // The page needs the listen grant to subscribe to "tick". Nothing here grants
    // plugin:window|maximize, which is what the refusal check in the unknown-path test relies on.
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"}) {
      CommandGrant grant;
      grant.windows = {"main"};
      context.access.allowed[key] = {grant};
    }
    return context;
  }

  // Adds the page's two commands to a builder that may already carry a test's own hooks. The
  // handler refers to this fixture, so it works only while the fixture lives.
  Builder page_builder(Builder builder = {}) {
    builder.invoke_handler([this](App&, const Call& call) {
      if (call.name == "report") {
        reports_.add(call.args);
        call.reply.resolve(nullptr);
        return true;
      }
      // Nothing legitimate sends this command with valid arguments, so a nonzero count proves that
      // a message which should have been stopped reached the handler.
      if (call.name == "evil") {
        ++evil_;
        call.reply.resolve(nullptr);
        return true;
      }
      return false;
    });
    return builder;
  }

  // Runs `f` on the main thread and waits for its result. Thread: the driver.
  template <typename F>
  auto on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    // The calling thread blocks on this promise until the loop has run the task. Calling on_main
    // from the main thread would therefore wait for itself, and calls must not be nested.
    std::promise<R> promise;
    // Capturing by reference works because get() below keeps this stack frame alive until the task
    // has set its value.
    auto posted = shell_->post([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        promise.set_value();
      } else {
        promise.set_value(f());
      }
    });
    // A refused post would leave the promise unset forever, so the failure is recorded and a
    // default value returned, which lets the driver run to its end. R must be
    // default-constructible for this.
    if (!posted) {
      ADD_FAILURE() << "the loop has ended";
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    return promise.get_future().get();
  }

  // Runs the loop on this thread while `driver` runs on another; the driver's end asks for exit.
  int run_with(std::function<void()> driver, int status = 0) {
    std::thread thread([&] {
      // The loop creates the windows once it runs; the driver may start before that.
      EXPECT_TRUE(eventually(
          [&] { return on_main([&] { return shell_->app().window("main") != nullptr; }); },
          kWebLimit));
      // An ASSERT inside the driver returns only from the driver's own function, so the exit
      // request below is still posted and run() can end.
      driver();
      (void)shell_->post([&] { (void)shell_->app().request_exit(status); });
    });
    // Blocks until the posted exit request ends the loop, then hands back its status. The join
    // comes after, since the thread refers to this function's parameters.
    const int ended = shell_->run();
    thread.join();
    return ended;
  }

  // Gives 0 when the window has no X11 id, with a test failure already recorded; callers that
  // cannot go on with 0 check for it.
  unsigned long xid() {
    auto id = on_main([&] { return shell_->x11_window("main"); });
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  std::unique_ptr<GtkShell> shell_;
  Reports reports_;
  std::atomic<int> evil_{0};
};

TEST_F(GtkShellTest, LifecycleOrderAndStatus) {
  auto journal = std::make_shared<Journal>();
  ASSERT_TRUE(shell_->build(testing::probe_builder(journal), page_context()));
  // The driver does nothing, so exit is requested as soon as the main window exists. Status 3
  // rather than the default 0 shows that the requested value is what run() returns.
  EXPECT_EQ(run_with([] {}, 3), 3);
  EXPECT_EQ(journal->entries(), testing::probe_order());
}

TEST_F(GtkShellTest, SetupHookFailureIsAFaultAfterMainExists) {
  bool main_existed = false;
  Builder builder;
  builder.setup([&](App& app) -> Result<void> {
    main_existed = app.window("main") != nullptr;
    return fail("tray");
  });
  ASSERT_TRUE(shell_->build(std::move(builder), page_context()));
  // build() must succeed and the hook's error must surface from run(). It is called directly,
  // because an exception leaving run_with would destroy a joinable thread and terminate the
  // process.
  EXPECT_THROW(shell_->run(), Fault);
  EXPECT_TRUE(main_existed);
}

TEST_F(GtkShellTest, WindowStatesReachTheWindowManager) {
  ASSERT_TRUE(shell_->build(page_builder(), page_context()));
  run_with([&] {
    const unsigned long id = xid();
    ASSERT_NE(id, 0u);
    x11::Desktop x;
    // State changes start only once the window is mapped, so that the steps below begin from a
    // visible window.
    ASSERT_TRUE(eventually([&] { return x.is_viewable(id); }, kWebLimit));
    Window* window = on_main([&] { return shell_->app().window("main"); });
    // One state change and its proof. op runs on the main thread through on_main, so it calls the
    // window directly; seen is polled on the driver thread, so it wraps its window calls in
    // on_main itself. The steps come in pairs, each second one undoing the first, so their order
    // matters.
    struct Step {
      const char* what;
      std::function<Result<void>()> op;
      std::function<bool()> seen;
    } steps[] = {
        {"skip taskbar", [&] { return window->set_skip_taskbar(true); },
         [&] { return x.has_state(id, "_NET_WM_STATE_SKIP_TASKBAR"); }},
        {"back in taskbar", [&] { return window->set_skip_taskbar(false); },
         [&] { return !x.has_state(id, "_NET_WM_STATE_SKIP_TASKBAR"); }},
        {"maximize", [&] { return window->toggle_maximize(); },
         [&] {
           // Maximized means both directions at once, and the window's own answer must agree with
           // the X server. An error from is_maximized counts as false, so it cannot pass the step.
           return x.has_state(id, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                  x.has_state(id, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
                  on_main([&] { return window->is_maximized().value_or(false); });
         }},
        {"restore", [&] { return window->toggle_maximize(); },
         [&] {
           return !x.has_state(id, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                  !x.has_state(id, "_NET_WM_STATE_MAXIMIZED_HORZ");
         }},
        {"minimize", [&] { return window->minimize(); },
         [&] {
           return x.has_state(id, "_NET_WM_STATE_HIDDEN") &&
                  on_main([&] { return window->is_minimized().value_or(false); });
         }},
        {"unminimize", [&] { return window->unminimize(); },
         [&] {
           // Here the default is true: an error counts as still minimized and so cannot pass for
           // success.
           return !x.has_state(id, "_NET_WM_STATE_HIDDEN") &&
                  !on_main([&] { return window->is_minimized().value_or(true); });
         }},
        {"hide", [&] { return window->hide(); }, [&] { return !x.is_viewable(id); }},
        {"show", [&] { return window->show(); }, [&] { return x.is_viewable(id); }},
    };
    for (const auto& step : steps) {
      // Window managers apply state changes asynchronously, so each effect is awaited before the
      // next step starts; otherwise a toggle could act on a state that has not settled.
      const auto done = on_main(step.op);
      EXPECT_TRUE(done) << step.what;
      EXPECT_TRUE(eventually(step.seen, kWebLimit)) << step.what;
    }
    // Read after all the steps, so a state change that brought decorations back would fail here
    // too.
    EXPECT_EQ(on_main([&] { return window->is_decorated(); }), false);
  });
}

TEST_F(GtkShellTest, WindowManagerCloseReachesTheHandlerAndTheWindowStays) {
  std::atomic<int> closes{0};
  Builder builder;
  builder.on_window_event([&](Window& window, WindowEvent& event) {
    // Other window events arrive here as well and must not be counted.
    if (event.kind() != WindowEventKind::kCloseRequested) return;
    ++closes;
    // Prevents the close, then hides the window, which gives the driver a change it can observe on
    // the X server while the window object lives on.
    event.prevent_close();
    (void)window.hide();
  });
  ASSERT_TRUE(shell_->build(page_builder(std::move(builder)), page_context()));
  run_with([&] {
    const unsigned long id = xid();
    x11::Desktop x;
    ASSERT_TRUE(eventually([&] { return x.is_viewable(id); }, kWebLimit));
    ASSERT_TRUE(x.request_close(id));
    EXPECT_TRUE(eventually([&] { return closes.load() == 1; }, kWebLimit));
    EXPECT_TRUE(eventually([&] { return !x.is_viewable(id); }, kWebLimit));
    EXPECT_TRUE(on_main([&] { return shell_->app().window("main") != nullptr; }));
  });
}

TEST_F(GtkShellTest, UnknownPathsGetThePageAndBadCallsRunNothing) {
  ASSERT_TRUE(shell_->build(page_builder(), page_context({}, "nosuch")));
  run_with([&] {
    // The page posts its malformed messages first and reports "loaded" only after its later calls
    // were answered, so evil_ is read after those messages were sent.
    ASSERT_TRUE(eventually([&] { return reports_.has("loaded"); }, kWebLimit));
    const Json loaded = *reports_.find("loaded");
    // No asset has this path: the probe page is served in its place, yet the address keeps the
    // requested path.
    EXPECT_EQ(loaded["path"], "/nosuch");
    EXPECT_EQ(loaded["refused"], "Command plugin:window|maximize not allowed by ACL");
    EXPECT_EQ(loaded["badArgs"], "Arguments of command evil must be a JSON object");
    EXPECT_EQ(evil_.load(), 0);
  });
}

TEST_F(GtkShellTest, EventsFromSeveralThreadsArriveOncePerListenerInOrder) {
  ASSERT_TRUE(shell_->build(page_builder(), page_context()));
  run_with([&] {
    // The page reports "loaded" after its listen call has resolved; ticks emitted earlier could be
    // missed.
    ASSERT_TRUE(eventually([&] { return reports_.has("loaded"); }, kWebLimit));
    // 4 threads of 2500 events make a total of 10000, the count at which the page reports. The
    // page tracks the next expected i per thread, so a gap, repeat or swap within one thread
    // clears "ordered", while interleaving between threads is allowed.
    constexpr int kThreads = 4;
    constexpr int kEach = 2500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          (void)shell_->app().emit("tick", {{"t", t}, {"i", i}, {"total", kThreads * kEach}});
        }
      });
    }
    // Joined before the ASSERT, which may return early: destroying a joinable thread would
    // terminate the process.
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(eventually([&] { return reports_.has("ticks"); }, kWebLimit));
    EXPECT_EQ((*reports_.find("ticks"))["ordered"], true);
  });
}

TEST_F(GtkShellTest, NavigationAwayFromTheAppIsRefusedAndRemoteCodeCallsNothing) {
  httplib::Server remote;
  std::atomic<int> requests{0};
  // Both the iframe and the changed location point here, so the counter catches either one getting
  // out; the served script would also try to run "evil".
  remote.Get("/", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content(
        "<script>window.webkit.messageHandlers.nyra.postMessage("
        "JSON.stringify({id: 9, cmd: 'evil', args: {}}));</script>",
        "text/html");
  });
  // Binding before the listening thread starts makes the port known in time to be written into the
  // page.
  const int port = remote.bind_to_any_port("127.0.0.1");
  std::thread server([&] { remote.listen_after_bind(); });
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The page tries the iframe at once and the navigation after 100 ms, then reports its address at
  // 800 ms. That report can come only from a document that is still in place.
  const std::string attack = R"(<!doctype html><title>attack</title><script>
const frame = document.createElement('iframe');
frame.src = ')" + address + R"(';
document.documentElement.appendChild(frame);
setTimeout(() => { location.href = ')" +
                             address + R"('; }, 100);
setTimeout(() => window.webkit.messageHandlers.nyra.postMessage(JSON.stringify(
    {id: 1, cmd: 'report', args: {what: 'done', href: location.href}})), 800);
</script>)";
  ASSERT_TRUE(
      shell_->build(page_builder(), page_context({{"/attack.html", attack}}, "attack.html")));
  run_with([&] {
    ASSERT_TRUE(eventually([&] { return reports_.has("done"); }, kWebLimit));
    EXPECT_EQ((*reports_.find("done"))["href"], "app://localhost/attack.html");
  });
  // listen_after_bind returns only once the server is stopped, so stop must precede join. The
  // counts are read after both.
  remote.stop();
  server.join();
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(evil_.load(), 0);
}

// ---- Tray, as its host sees it ----

TEST_F(GtkShellTest, TrayAsItsHostSeesIt) {
  // The host is ready before the shell is built, so it is already on the bus when the setup hook
  // adds the tray.
  testing::StatusNotifierHost host;
  ASSERT_TRUE(eventually([&] { return host.ready(); }, kWebLimit));
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  // Tray callbacks append while the driver reads, so both take seen_mutex.
  auto record = [&](std::string what) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(std::move(what));
  };
  Builder builder;
  builder.setup([&](App& app) {
    TrayIcon tray;
    tray.id = "nyra-nc";
    // Two pixels by one at four bytes each: 2 x 1 x 4 = 8 bytes.
    tray.icon = Image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    tray.tooltip = "Nyra NC \u2014 noise cancellation";
    tray.menu = {MenuItem::item("open", "Open Nyra NC"), MenuItem::item("settings", "Settings"),
                 MenuItem::make_separator(), MenuItem::item("quit", "Quit Nyra NC")};
    // Any event but a left-button release is recorded as "other", so an unwanted event shows up in
    // the final comparison instead of vanishing.
    tray.on_icon = [&](App&, const TrayEvent& event) {
      record(event == TrayEvent{TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp}
                 ? "left release"
                 : "other");
    };
    tray.on_menu = [&](App&, std::string_view id) { record("menu " + std::string(id)); };
    return app.add_tray(std::move(tray));
  });
  ASSERT_TRUE(shell_->build(page_builder(std::move(builder)), page_context()));
  run_with([&] {
    ASSERT_TRUE(eventually([&] { return !host.registered().empty(); }, kWebLimit));
    const std::string item = host.registered()[0];
    EXPECT_EQ(std::optional<std::string>(item), on_main([&] { return shell_->tray_bus_name(); }));

    GVariant* tooltip = host.property(item, "ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const gchar* title = nullptr;
    // Child 2 of the ToolTip structure is its title, after the icon name and the pixmaps. "&s"
    // borrows the text from the variant, so it is read before the unref below.
    g_variant_get_child(tooltip, 2, "&s", &title);
    EXPECT_EQ(std::string(title), "Nyra NC \xe2\x80\x94 noise cancellation");
    // The dash takes three bytes in UTF-8: 8 before it, 3 for it and 19 after it make 30. Text
    // encoded twice would be longer.
    EXPECT_EQ(std::string(title).size(), 30u);
    g_variant_unref(tooltip);

    GVariant* is_menu = host.property(item, "ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    // False tells the host that a left click should activate the item rather than just open its
    // menu.
    EXPECT_FALSE(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);

    // One Activate is one left release; middle clicks and scrolling do nothing.
    for (auto [method, parameters] : {std::pair{"SecondaryActivate", g_variant_new("(ii)", 0, 0)},
                                      std::pair{"Scroll", g_variant_new("(is)", 1, "vertical")}}) {
      // A missing reply is accepted; what counts is that neither call leaves an entry in seen.
      if (GVariant* reply = host.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                      method, parameters)) {
        g_variant_unref(reply);
      }
    }
    host.activate(item);

    // The menu: find each entry by its label, then click it as a host does.
    const auto menu = host.menu(item);
    EXPECT_EQ(menu.separators, 1);
    // Clicked in a different order from the menu's, so an id matched by position instead of by
    // label would give the wrong sequence.
    for (const char* label : {"Settings", "Open Nyra NC", "Quit Nyra NC"}) {
      ASSERT_TRUE(menu.ids.contains(label)) << label;
      host.click(item, menu.ids.at(label));
    }
    const std::vector<std::string> expected = {"left release", "menu settings", "menu open",
                                               "menu quit"};
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(seen_mutex);
          // Accepts more entries than expected, so that surplus events end the wait and then fail
          // the exact comparison. The lock is held only for each check, leaving the callbacks free
          // to append in between.
          return seen.size() >= expected.size();
        },
        kWebLimit));
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, expected);
  });
}

}  // namespace
}  // namespace nyra::shell::gtk
