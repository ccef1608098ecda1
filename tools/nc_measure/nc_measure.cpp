// Developer tool: runs one noise mode over a 48 kHz mono WAV file hop by hop and reports the cost.
//
//   nc_measure --mode <noise mode> --in <in.wav> --out <out.wav> [--resources <dir>]
//
// Prints one JSON line: {"mode":…,"hops":…,"mean_us":…,"p99_us":…,"max_us":…}.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/nc_resources/nc_files.h"
#include "base/wav/wav.h"
#include "src/lib/command_records.h"
#include "tools/nc_measure/measure_modes.h"

namespace {

// Exit status 2 marks a bad command line or unusable input; failures while building the processor,
// running it or writing the result return 1 instead.
int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: nc_measure --mode <balanced|proven|strongest|basic|passthrough> "
               "--in <in.wav> --out <out.wav> [--resources <dir>] [--speech-control on|off]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nyra;
  std::map<std::string, std::string> args;
  // The bound keeps argv[i + 1] in range, so a trailing name without a value is skipped here and
  // caught by the parity check below. A repeated name keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) return usage("Arguments come in --name value pairs.");
    args[argv[i] + 2] = argv[i + 1];
  }
  // argc counts the program name too, so complete pairs make it odd: three pairs give 7.
  if (argc % 2 == 0) return usage("Arguments come in --name value pairs.");
  if (!args.count("mode") || !args.count("in") || !args.count("out")) {
    return usage("--mode, --in and --out are required.");
  }
  auto mode = read_noise_mode(nlohmann::json(args["mode"]));
  if (!mode) return usage(mode.error().message.c_str());

  bench::MeasureOptions options;
  options.mode = *mode;
  if (args.count("resources")) {
    options.resource_folder = args["resources"];
  } else if (auto found = find_resource_folder()) {
    options.resource_folder = *found;
  }
  if (args.count("speech-control")) {
    if (args["speech-control"] != "on" && args["speech-control"] != "off") {
      return usage("--speech-control takes on or off.");
    }
    options.speech_control = args["speech-control"] == "on";
  }

  auto input = read_wav(args["in"]);
  if (!input) return usage(input.error().message.c_str());
  if (input->sample_rate != kSampleRate || input->channels != 1) {
    return usage("The input must be a 48 kHz mono WAV file.");
  }
  auto processor = bench::make_measure_processor(options);
  if (!processor) {
    std::fprintf(stderr, "%s\n", processor.error().message.c_str());
    return 1;
  }
  AudioProcessor& p = **processor;
  const std::size_t hop = p.hop_size();
  std::vector<float> samples = std::move(input->samples);
  // Rounds up so that the tail is processed too, padded with silence: with a hop of 480, 1000
  // samples become (1000 + 479) / 480 = 3 hops, or 1440 samples. The output file has this padded
  // length.
  samples.resize((samples.size() + hop - 1) / hop * hop, 0.0f);
  std::vector<float> out(samples.size());
  std::vector<double> costs;
  costs.reserve(samples.size() / hop);
  for (std::size_t start = 0; start < samples.size(); start += hop) {
    // Only the process call is timed. With speech control on, that includes the wrapper's wait for
    // inference, up to a second per hop.
    auto begin = std::chrono::steady_clock::now();
    auto result = p.process(std::span(samples).subspan(start, hop), std::span(out).subspan(start, hop));
    auto end = std::chrono::steady_clock::now();
    if (!result) {
      std::fprintf(stderr, "Hop %zu failed: %s\n", start / hop, result.error().message.c_str());
      // Leaves before write_wav, so a failed run writes no output and prints no figures.
      return 1;
    }
    costs.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  if (auto written = write_wav(args["out"], WavAudio{kSampleRate, 1, out}); !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  double mean = 0.0;
  for (double c : costs) mean += c;
  // An input without samples has no costs; dividing by at least 1 keeps the mean at 0 instead of
  // NaN, which JSON cannot hold.
  mean /= std::max<std::size_t>(costs.size(), 1);
  std::vector<double> sorted = costs;
  std::sort(sorted.begin(), sorted.end());
  // Index into the ascending costs: 200 hops give 200 * 99 / 100 = 198, the second largest. Up to
  // 100 hops the index is the last one, so p99 equals the maximum.
  const double p99 = sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  const double max = sorted.empty() ? 0.0 : sorted.back();
  // The figures go to stdout and errors to stderr, so a caller can parse stdout directly.
  std::printf("{\"mode\":\"%s\",\"hops\":%zu,\"mean_us\":%.2f,\"p99_us\":%.2f,\"max_us\":%.2f}\n",
              std::string(to_string(*mode)).c_str(), costs.size(), mean, p99, max);
  return 0;
}
