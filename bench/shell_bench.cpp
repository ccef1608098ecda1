// Round trip of a call that does nothing, page to core and back, over the browser shell; p50 and
// p99 of single calls are reported as counters (microseconds).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/shell/http/http_shell.h"

namespace {

using namespace nyra::shell;

// Sorts the samples in place and reads each percentile at the truncated rank q * (n - 1): with
// 5000 samples p50 is index 2499 and p99 index 4949, which leaves 50 slower calls above it. An
// empty vector returns first, because size() - 1 would wrap around.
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
  // run() gets its own thread because this one plays the page; port() and token() are read only
  // after build() has succeeded.
  std::thread main([&] { shell.run(); });
  httplib::Client client("127.0.0.1", shell.port());
  // The connection is kept open between calls and small writes go out without Nagle's delay, which
  // could otherwise show up in the latencies.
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
    // Leaves with break, not return: the shell must still be told to exit and its thread joined,
    // as destroying a joinable std::thread terminates the program.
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

// The embedded files stay brotli-compressed and are decompressed on every request.
class BrotliAssets final : public AssetProvider {
 public:
  void add(std::string path, const std::string& bytes) {
    // The encoder gets room for its worst case; `size` goes in as that capacity and comes back as
    // the number of bytes written, to which the buffer is then cut.
    std::string packed(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = packed.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(size);
    // The original length is kept beside the packed bytes so that get() can size its output
    // buffer.
    files_.emplace_back(std::move(path), std::move(packed), bytes.size());
  }
  // Unpacks into a new string on each call and caches nothing; an unknown path and a failed
  // decompression both give nullopt.
  std::optional<std::string> get(std::string_view path) const override {
    for (const auto& [key, packed, size] : files_) {
      if (key != path) continue;
      std::string out(size, '\0');
      std::size_t out_size = size;
      if (BrotliDecoderDecompress(
              packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &out_size,
              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::nullopt;
      }
      return out;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::tuple<std::string, std::string, std::size_t>> files_;
};

// A script of the interface's size (262,255 bytes) that compresses about as well as a bundle.
std::string script_like(std::size_t size) {
  std::string out;
  std::uint32_t seed = 7;
  static const char* kWords[] = {"const ", "function ",  "return ",    "=>",     "useState(",
                                 "props.", "className:", "\"nyra-nc.", "await ", "invoke(",
                                 "});\n",  "if(",        "null",       "true",   "false",
                                 "[]",     "{}",         "0",          "1",      ";"};
  while (out.size() < size) {
    // The fixed seed and wrapping 32-bit arithmetic give the same text on every run. Words are
    // picked by the upper bits because the low ones repeat quickly: the lowest three cycle through
    // all eight values, so a number follows the 7th word and then each eighth one.
    seed = seed * 1664525 + 1013904223;
    out += kWords[(seed >> 16) % (sizeof kWords / sizeof kWords[0])];
    if ((seed & 7) == 0) out += std::to_string(seed % 1000);
  }
  // Cuts off the last word's overshoot; the byte counts in BM_ServeLargestAsset rely on the exact
  // length.
  out.resize(size);
  return out;
}

void BM_ServeLargestAsset(benchmark::State& state) {
  auto assets = std::make_shared<BrotliAssets>();
  assets->add("/index.html", "<!doctype html>");
  assets->add("/assets/index.js", script_like(262255));
  // Argument 0 times lookup and decompression in process, argument 1 a request for the same asset
  // over HTTP, so the difference shows the cost of the transport.
  const bool over_http = state.range(0) != 0;
  if (!over_http) {
    for (auto _ : state) benchmark::DoNotOptimize(find_asset(*assets, "/assets/index.js"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 262255);
    return;
  }
  Context context;
  context.windows.push_back(WindowDefinition{});
  context.assets = assets;
  http::HttpShell shell({});
  if (!shell.build(Builder(), std::move(context))) {
    state.SkipWithError("cannot build the shell");
    return;
  }
  std::thread main([&] { shell.run(); });
  httplib::Client client("127.0.0.1", shell.port());
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto result = client.Get("/assets/index.js");
    if (!result || result->body.size() != 262255) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 262255);
  (void)shell.post([&] { (void)shell.app().request_exit(0); });
  main.join();
}
BENCHMARK(BM_ServeLargestAsset)->Arg(0)->Arg(1)->ArgName("http")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
