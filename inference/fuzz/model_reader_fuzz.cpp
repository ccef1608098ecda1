// libFuzzer target: arbitrary bytes through the whole set-up (read, analyse, pulse, optimise, plan)
// and, when that succeeds, one run on zero input. Every failure must be an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "inference/inference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra::inference;
  auto model = Model::read(std::span<const std::uint8_t>(data, size));
  if (!model) return 0;
  model->add_symbol("S");
  if (!model->analyse()) return 0;
  if (!model->pulse("S", 1)) return 0;
  if (!model->optimise()) return 0;
  auto plan = make_plan(std::move(*model));
  if (!plan) return 0;
  auto runner = Runner::create(*plan);
  if (!runner) return 0;
  std::vector<std::vector<float>> inputs;
  for (std::size_t i = 0; i < runner->input_count(); ++i) {
    std::size_t n = 1;
    for (auto d : runner->input_shape(i)) n *= d;
    inputs.emplace_back(n, 0.0f);
  }
  std::vector<std::span<const float>> spans(inputs.begin(), inputs.end());
  (void)runner->run(spans);
  return 0;
}
