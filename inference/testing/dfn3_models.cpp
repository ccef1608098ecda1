/*
 * Describes the three graphs as data and turns a description into a runner in stages. prepare
 * reads the file and fixes every dimension except time, which it names "S" and pulses to one
 * frame. finish then optimises the model, plans it and creates the runner. Each stage returns its
 * error at once, so a later stage only sees a model that passed the earlier ones.
 */
#include "inference/testing/dfn3_models.h"

#include <fstream>
#include <iterator>

namespace nyra::inference::testing {

std::vector<GraphSpec> dfn3_graphs(std::size_t c) {
  const std::size_t e = 32, f = 96, k = 64;
  // The flattened "emb" has shape {c, 1, 512}, since 32 * 64 / 4 = 512, so its time axis is 1. The
  // four-dimensional inputs keep time on axis 2. Shapes and axes are matched to the names by
  // position.
  return {
      {"enc.onnx",
       {"feat_erb", "feat_spec"},
       {{c, 1, 1, e}, {c, 2, 1, f}},
       {2, 2},
       {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
       {2, 2, 2, 2, 1, 2, 1}},
      {"erb_dec.onnx",
       {"emb", "e3", "e2", "e1", "e0"},
       {{c, 1, e * k / 4}, {c, k, 1, e / 4}, {c, k, 1, e / 4}, {c, k, 1, e / 2}, {c, k, 1, e}},
       {1, 2, 2, 2, 2},
       {"m"},
       {2}},
      {"df_dec.onnx", {"emb", "c0"}, {{c, 1, e * k / 4}, {c, k, 1, f}}, {1, 2}, {"coefs"}, {1}},
  };
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string dfn3_dir() { return NYRA_DFN3_DIR; }
std::string ort_library() { return NYRA_ORT_LIBRARY; }

Result<Model> prepare(const GraphSpec& spec) {
  const auto bytes = read_file(dfn3_dir() + "/" + spec.file);
  auto model = Model::read(bytes);
  if (!model) return model;
  // The symbol is registered before the loop below builds facts that refer to it by name.
  model->add_symbol("S");
  for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
    InputFact fact;
    for (std::size_t a = 0; a < spec.input_shapes[i].size(); ++a)
      fact.shape.push_back(a == spec.input_time_axes[i]
                               ? Dim::named("S")
                               : Dim::fixed(static_cast<std::int64_t>(spec.input_shapes[i][a])));
    if (auto r = model->set_input_fact(i, fact); !r) return std::unexpected(r.error());
  }
  if (auto r = model->select_inputs(spec.inputs); !r) return std::unexpected(r.error());
  if (auto r = model->select_outputs(spec.outputs); !r) return std::unexpected(r.error());
  if (auto r = model->analyse(); !r) return std::unexpected(r.error());
  // Pulsing comes last because it works on the analysed graph and needs the time axis still
  // symbolic.
  if (auto r = model->pulse("S", 1); !r) return std::unexpected(r.error());
  return model;
}

Result<Runner> make_runner(const GraphSpec& spec, bool wide_vectors, WeightPrecision weights) {
  return make_runner(spec, OptimiseOptions{wide_vectors, weights});
}

Result<Runner> make_runner(const GraphSpec& spec, const OptimiseOptions& options) {
  auto model = prepare(spec);
  if (!model) return std::unexpected(model.error());
  return finish(std::move(*model), options);
}

Result<Runner> finish(Model model, bool wide_vectors, WeightPrecision weights) {
  return finish(std::move(model), OptimiseOptions{wide_vectors, weights});
}

Result<Runner> finish(Model model, const OptimiseOptions& options) {
  if (auto r = model.optimise(options); !r) return std::unexpected(r.error());
  auto plan = make_plan(std::move(model));
  if (!plan) return std::unexpected(plan.error());
  return Runner::create(*plan);
}

// Copies one frame out of a row-major tensor, as one run of `inner` values per outer index. For
// shape {1, 2, 200, 96}, axis 2 and frame 5, outer is 2 and inner is 96, so the runs start at 480
// and 19680. `frame` must be below the axis length, as nothing here checks it.
std::vector<float> frame_of(const Tensor& t, std::size_t axis, std::size_t frame) {
  std::size_t outer = 1, inner = 1;
  for (std::size_t a = 0; a < axis; ++a) outer *= t.shape[a];
  for (std::size_t a = axis + 1; a < t.shape.size(); ++a) inner *= t.shape[a];
  const std::size_t frames = t.shape[axis];
  std::vector<float> out;
  out.reserve(outer * inner);
  for (std::size_t o = 0; o < outer; ++o) {
    const auto base = t.data.begin() + static_cast<std::ptrdiff_t>((o * frames + frame) * inner);
    out.insert(out.end(), base, base + static_cast<std::ptrdiff_t>(inner));
  }
  return out;
}

}  // namespace nyra::inference::testing
