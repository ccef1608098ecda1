// Round trip of a call that does nothing over the window's script-message channel: the page
// calls `noop` again as soon as the previous reply arrives, so the time between two arrivals is one
// round trip (page → core → page). p50 and p99 are reported as counters (microseconds).
// Needs a display and a session bus:
//   platform/shell/gtk/testing/in_session.sh build/bench/shell_gtk_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/shell/gtk/gtk_shell.h"

namespace {

using namespace nyra::shell;

constexpr int kCalls = 5000;

constexpr char kPage[] = R"html(<!doctype html><script>
const shell = window.__nyraShell;
let next = 1;
const pending = new Map();
shell.handler = (m) => { const p = pending.get(m.id); pending.delete(m.id); if (p) p(m); };
function call(cmd, args) {
  const id = next++;
  window.webkit.messageHandlers.nyra.postMessage(JSON.stringify({id, cmd, args}));
  return new Promise((resolve) => pending.set(id, resolve));
}
(async () => { for (let i = 0; i <= 5000; ++i) await call('noop', {}); call('done', {}); })();
</script>)html";

class Page final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/index.html") return std::string(kPage);
    return std::nullopt;
  }
};

void BM_WindowNoopRoundTrip(benchmark::State& state) {
  auto made = gtk::GtkShell::create();
  if (!made) {
    state.SkipWithError("no display");
    return;
  }
  auto& shell = **made;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  arrivals.reserve(kCalls + 1);
  Context context;
  context.windows.push_back(WindowDefinition{});
  context.assets = std::make_shared<Page>();
  Builder builder;
  builder.invoke_handler([&](App& app, const Call& call) {
    if (call.name == "noop") {
      arrivals.push_back(std::chrono::steady_clock::now());
      call.reply.resolve(nullptr);
      return true;
    }
    if (call.name == "done") {
      (void)app.request_exit(0);
      return true;
    }
    return false;
  });
  if (!shell.build(std::move(builder), std::move(context))) {
    state.SkipWithError("cannot build the shell");
    return;
  }
  for (auto _ : state) shell.run();
  std::vector<double> micros;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    micros.push_back(
        std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["calls"] = static_cast<double>(micros.size());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[static_cast<std::size_t>(0.99 * (micros.size() - 1))];
  }
}
BENCHMARK(BM_WindowNoopRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
