// The updater against a local HTTPS server: download throughput, and peak memory while a 50 MiB
// package is downloaded, verified and unpacked (target: at most the package size + 16 MiB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/updater/common/package.h"
#include "platform/updater/testing/https_server.h"
#include "platform/updater/testing/signing.h"
#include "platform/updater/testing/test_curl_updater.h"

namespace {
namespace fs = std::filesystem;
using namespace nyra::updater;

constexpr std::size_t kPackageMiB = 50;

// Peak resident memory of this process since the last reset, in bytes.
std::uint64_t peak_resident_bytes() {
  // The kernel gives VmHWM in kB: stoull skips the padding and stops at the unit, so a line with
  // 20480 kB yields 20971520 bytes. Without such a line the result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// Writing 5 lowers the high-water mark to the current resident size. The temporary stream is
// flushed and closed at the end of the statement, so the reset is done when the function returns.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A site serving one package straight from its file, so the server holds only a small buffer.
struct BigPackageSite {
  BigPackageSite() {
    folder = std::move(TempFolder::create(fs::temp_directory_path()).value());
    temp_parent = folder.path() / "tmp";
    fs::create_directories(temp_parent);
    key = testing::make_key(folder.path(), "release");
    const auto program = folder.path() / "installer" / "nyra-nc-setup";
    fs::create_directories(program.parent_path());
    {
      // The inner scope closes the file, and so flushes it, before it is packed. The script's
      // `exit 0` comes first, so a shell running the program stops before the random bytes. Those
      // bytes hardly compress, which keeps the package near 50 MiB, and writing them in 1 MiB
      // blocks keeps memory use low.
      std::ofstream out(program, std::ios::binary);
      out << "#!/bin/sh\nexit 0\n";
      std::mt19937_64 random(7);
      std::string block(1 << 20, '\0');
      for (std::size_t mib = 0; mib < kPackageMiB; ++mib) {
        for (auto& c : block) c = static_cast<char>(random());
        out << block;
      }
    }
    fs::permissions(program, fs::perms::owner_all);
    package = folder.path() / "package.tar.gz";
    testing::make_package(program, package);
    fs::remove(program);
    size = fs::file_size(package);
    signature = testing::base64(testing::sign_file(key, package));
    // A genuine signature by the same key, but over other content: the check has to fail on the
    // package's bytes, not on an unknown key.
    const auto other = folder.path() / "other";
    testing::write_program(other, "other bytes");
    foreign_signature = testing::base64(testing::sign_file(key, other));

    server = std::make_unique<testing::HttpsServer>(folder.path());
    // The handler captures `this`, so the site must stay at its address while the server runs; the
    // static in site() ensures that.
    server->routes().Get("/package", [this](const httplib::Request&, httplib::Response& response) {
      auto file = std::make_shared<std::ifstream>(package, std::ios::binary);
      response.set_content_provider(
          size, "application/gzip",
          [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Sends at most 64 KiB per call, however much is asked for, and seeks to the offset
            // each time. A read that yields nothing returns false, which ends the transfer.
            std::string buffer(std::min<std::size_t>(length, 1 << 16), '\0');
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            sink.write(buffer.data(), static_cast<std::size_t>(file->gcount()));
            return file->gcount() > 0;
          });
    });
    server->start();
  }

  std::unique_ptr<Updater> updater() const {
    testing::TestCurlUpdaterFactory factory(
        {std::uint64_t{512} << 20, temp_parent, server->ca_file()});
    // The updater is given the public half of the key that signed both signatures, so only the
    // signed content decides between them.
    return std::move(factory.make({{server->url("/check")}, key.pubkey, "0.1.11"}).value());
  }
  UpdateDescription update(const std::string& with_signature) const {
    return {"0.2.0", std::nullopt, server->url("/package"), with_signature};
  }

  TempFolder folder;
  fs::path temp_parent;
  testing::TestKey key;
  fs::path package;
  std::uint64_t size = 0;
  std::string signature;
  std::string foreign_signature;
  // Declared last and so destroyed first: the server goes before the folder and the package path
  // its handler reads.
  std::unique_ptr<testing::HttpsServer> server;
};

BigPackageSite& site() {
  static BigPackageSite instance;  // made once: packing 50 MiB takes seconds
  return instance;
}

// Download and signature check of the whole package; the signature belongs to other bytes, so
// nothing is installed.
void BM_DownloadAndVerify(benchmark::State& state) {
  // The first call builds the package and starts the server, so it has to come before the timed
  // loop.
  auto& s = site();
  auto updater = s.updater();
  const auto update = s.update(s.foreign_signature);
  for (auto _ : state) {
    auto result = updater->download_and_install(update, {}, {});
    // Success is the failure here: an accepted foreign signature would mean that the check did not
    // cover the downloaded bytes.
    if (result) state.SkipWithError("a foreign signature verified");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
  state.counters["package_MiB"] = static_cast<double>(s.size) / (1 << 20);
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole installation: download, verification, unpacking and the installer's start.
void BM_InstallPeakMemory(benchmark::State& state) {
  auto& s = site();
  auto updater = s.updater();
  const auto update = s.update(s.signature);
  std::uint64_t worst = 0;
  for (auto _ : state) {
    reset_peak_resident();
    // Read right after the reset, this is the baseline. The mark only rises until the next reset,
    // so the unsigned difference below does not wrap.
    const auto before = peak_resident_bytes();
    auto result = updater->download_and_install(update, {}, {});
    const auto peak = peak_resident_bytes();
    if (!result) state.SkipWithError(result.error().message.c_str());
    worst = std::max(worst, peak - before);
    state.PauseTiming();
    // Clears what an installation left in the temporary folder, untimed, so that 50 MiB packages
    // do not pile up between iterations.
    for (const auto& entry : fs::directory_iterator(s.temp_parent)) fs::remove_all(entry.path());
    state.ResumeTiming();
  }
  state.counters["package_MiB"] = static_cast<double>(s.size) / (1 << 20);
  state.counters["peak_growth_MiB"] = static_cast<double>(worst) / (1 << 20);
  // Both sizes become doubles before the subtraction because growth below the package size gives a
  // negative figure. Growth of 60 MiB for a 50 MiB package reports 10, within the target of 16.
  state.counters["over_package_MiB"] =
      (static_cast<double>(worst) - static_cast<double>(s.size)) / (1 << 20);
}
BENCHMARK(BM_InstallPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
