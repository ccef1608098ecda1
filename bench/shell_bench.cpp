// Round trip of a call that does nothing, page to core and back, over the browser shell; p50 and
// p99 of single calls are reported as counters (microseconds).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/shell/http/http_shell.h"

namespace {

using namespace nyra::shell;

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_HttpNoopRoundTrip(benchmark::State& state) {
  Context context;
  context.windows.push_back(WindowDefinition{});
  Builder builder;
  builder.invoke_handler([](App&, const Call& call) {
    call.reply.resolve(nullptr);
    return true;
  });
  http::HttpShell shell({});
  if (!shell.build(std::move(builder), std::move(context))) {
    state.SkipWithError("cannot build the shell");
    return;
  }
  std::thread main([&] { shell.run(); });
  httplib::Client client("127.0.0.1", shell.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"X-Nyra-Token", shell.token()}};
  const std::string body = R"({"id":1,"cmd":"noop","args":{}})";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = client.Post("/ipc", headers, body, "application/json");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!result || result->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
  report_percentiles(state, micros);
  (void)shell.post([&] { (void)shell.app().request_exit(0); });
  main.join();
}
BENCHMARK(BM_HttpNoopRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
