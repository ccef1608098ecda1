/*
 * Cleans noisy audio hop by hop with three streaming neural models working on a short-time
 * spectrum. Construction turns an archive into planned runners, copies the settings into DfTract,
 * sizes the buffers from them and checks the runners' tensor sizes. Each hop is then analysed and
 * pushed on two queues. The encoder's local SNR decides which decoders run, and their gains and
 * filter taps shape a delayed spectrum that is synthesised back to samples. DfTract carries the
 * state from one hop to the next, so hops must be processed in order.
 */
#include "deepfilter/df_tract.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>

#include "base/core/fault.h"
#include "deepfilter/internal/config_values.h"

namespace nyra::deepfilter {

// ---- spectrum queue ----

DfSpectrumQueue::DfSpectrumQueue(std::size_t capacity, std::size_t length, std::size_t size)
    : slots_(std::max(capacity, length), DfSpectrum(size)), length_(length) {}

// Positions count from the oldest spectrum and wrap round the slots: with 5 slots and head_ at 3,
// position 4 is slot 2. After a pop_front the same spectrum sits one position lower.
DfSpectrum& DfSpectrumQueue::at(std::size_t position) {
  NYRA_ASSERT(position < length_);
  return slots_[(head_ + position) % slots_.size()];
}

const DfSpectrum& DfSpectrumQueue::at(std::size_t position) const {
  NYRA_ASSERT(position < length_);
  return slots_[(head_ + position) % slots_.size()];
}

void DfSpectrumQueue::pop_front() {
  // Popping an empty queue changes nothing, so length_ cannot wrap below zero.
  if (length_ == 0) return;
  // Just the head moves. The dropped spectrum stays in its slot until a later push writes over it.
  head_ = (head_ + 1) % slots_.size();
  --length_;
}

void DfSpectrumQueue::push_back(std::span<const Complex> spectrum) {
  // A full queue does not overwrite its oldest entry, so a caller with no spare slot must pop
  // before it pushes.
  NYRA_ASSERT(length_ < slots_.size());
  DfSpectrum& slot = slots_[(head_ + length_) % slots_.size()];
  // The copy below writes spectrum.size() bins into a slot of fixed size, so a longer spectrum
  // would run past its end.
  NYRA_ASSERT(slot.size() == spectrum.size());
  std::copy(spectrum.begin(), spectrum.end(), slot.begin());
  ++length_;
}

void DfSpectrumQueue::restore_from(const DfSpectrumQueue& other) {
  // Slots are copied index by index and head_ is taken over with them, so both rings must have the
  // same number of slots for the wrapped positions to agree.
  NYRA_ASSERT(slots_.size() == other.slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    NYRA_ASSERT(slots_[i].size() == other.slots_[i].size());
    std::copy(other.slots_[i].begin(), other.slots_[i].end(), slots_[i].begin());
  }
  head_ = other.head_;
  length_ = other.length_;
}

namespace {

// ---- model set-up ----

using inference::Dim;

// Keeps both levels of the failure: `what` names the stage that failed and the engine's own
// message goes along as its detail.
DfError engine_error(const std::string& what, const Error& error) {
  return DfError{what, {error.message}};
}

// What differs between the three graphs when they are set up. Position i in `facts` is the shape
// given to input i, and `inputs` and `outputs` fix the order in which run() takes tensors and
// output() numbers them.
struct ModelSetup {
  const char* member;
  std::vector<std::vector<Dim>> facts;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;  // empty: the ERB decoder's mask, chosen by the reduction
  // A hop streams one frame, so each run reads every GRU weight once: the decoders keep theirs in
  // 8 bits and read a quarter of the bytes, with no measurable change to the sound. The encoder
  // keeps 16 bits: everything downstream, the gates included, follows its outputs, and with 8-bit
  // weights there SI-SDR on hum fell by up to 0.25 dB.
  inference::WeightPrecision weights = inference::WeightPrecision::kInt8;
};

// Reads, fixes, analyses and pulses one model; the ERB decoder also gets its mask reduction.
// Releases `bytes` once the model is read.
DfResult<inference::Model> set_up_model(std::vector<std::uint8_t>& bytes, const ModelSetup& setup,
                                        std::optional<DfMaskReduction> reduction,
                                        std::uint64_t channels) {
  const std::string what = std::string("Could not set up ") + setup.member;
  auto model = inference::Model::read(bytes);
  // clear() alone would keep the capacity. Giving the memory back here means the serialised graph
  // does not stay around during the set-up steps that follow, and it happens even when reading
  // failed.
  bytes.clear();
  bytes.shrink_to_fit();
  if (!model) return std::unexpected(engine_error(what, model.error()));
  // The shapes set below name their time axis "S", so the symbol is made known to the model first.
  model->add_symbol("S");
  // Shapes are set by position before select_inputs is called, so index i means the graph's inputs
  // as they were read.
  for (std::size_t i = 0; i < setup.facts.size(); ++i) {
    auto fact = model->set_input_fact(
        i, inference::InputFact{inference::ElementType::kF32, setup.facts[i]});
    if (!fact) return std::unexpected(engine_error(what, fact.error()));
  }
  if (auto r = model->select_inputs(setup.inputs); !r) {
    return std::unexpected(engine_error(what, r.error()));
  }
  if (!setup.outputs.empty()) {
    if (auto r = model->select_outputs(setup.outputs); !r) {
      return std::unexpected(engine_error(what, r.error()));
    }
  }
  if (auto r = model->analyse(); !r) return std::unexpected(engine_error(what, r.error()));
  // Turns the open time axis S into steps of one frame, which is what lets each run take exactly
  // one hop.
  if (auto r = model->pulse("S", 1); !r) return std::unexpected(engine_error(what, r.error()));
  if (reduction) {
    if (model->output_count() == 0) raise_fault("ERB decoder graph has no output");
    const std::string mask = model->output_name(0);
    // Without a reduction the graph's tensor "m" is selected as it is, one row of gains per
    // channel. The two branches below replace it with a node that has merged axis 0, the channels,
    // into one row.
    std::string selected = "m";
    if (*reduction == DfMaskReduction::kMax) {
      auto node = model->append_reduce("reduce_mask_max", inference::ReduceOp::kMax, {0}, mask);
      if (!node) return std::unexpected(engine_error(what, node.error()));
      selected = *node;
    } else if (*reduction == DfMaskReduction::kMean) {
      // The mean is built as a sum times a constant 1/channels. For two channels with gains 0.4
      // and 0.8 the sum is 1.2, and times 0.5 it gives 0.6.
      auto sum = model->append_reduce("reduce_mask_sum", inference::ReduceOp::kSum, {0}, mask);
      if (!sum) return std::unexpected(engine_error(what, sum.error()));
      model->add_const("ch",
                       inference::Tensor{{1, 1, 1, 1}, {1.0f / static_cast<float>(channels)}});
      auto mean = model->append_mul("reduce_mask_div_ch", *sum, "ch");
      if (!mean) return std::unexpected(engine_error(what, mean.error()));
      selected = *mean;
    }
    if (auto r = model->select_outputs({selected}); !r) {
      return std::unexpected(engine_error(what, r.error()));
    }
  }
  inference::OptimiseOptions options;
  options.weights = setup.weights;
  options.pointwise_integers = true;
  if (auto r = model->optimise(options); !r) {
    return std::unexpected(engine_error(what, r.error()));
  }
  // The model sits inside a result with a different error type, so it has to be moved out
  // explicitly to avoid a copy.
  return std::move(*model);
}

DfResult<inference::Runner> make_runner(inference::Model&& model, const char* member) {
  const std::string what = std::string("Could not plan ") + member;
  auto plan = inference::make_plan(std::move(model));
  if (!plan) return std::unexpected(engine_error(what, plan.error()));
  auto runner = inference::Runner::create(std::move(*plan));
  if (!runner) return std::unexpected(engine_error(what, runner.error()));
  return std::move(*runner);
}

// An empty shape gives 1, the size of a scalar, and a zero dimension gives 0.
std::size_t element_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// The runners' planned sizes must be those the hop processing feeds and reads, so that no hop
// can fail on a shape.
DfResult<> check_runner(const inference::Runner& runner, const char* member,
                        const std::vector<std::size_t>& inputs,
                        const std::vector<std::size_t>& outputs) {
  // The counts are compared first, so the loops index just the tensors that exist. After that only
  // totals matter: shapes [1, 64, 1, 8] and [1, 512] both count 512 and are treated as equal.
  bool ok = runner.input_count() == inputs.size() && runner.output_count() == outputs.size();
  for (std::size_t i = 0; ok && i < inputs.size(); ++i) {
    ok = element_count(runner.input_shape(i)) == inputs[i];
  }
  for (std::size_t i = 0; ok && i < outputs.size(); ++i) {
    ok = element_count(runner.output_shape(i)) == outputs[i];
  }
  if (!ok) return df_fail(std::string("Unexpected tensor shapes in ") + member);
  return {};
}

DfDspState make_dsp_state(const DfTract& t) {
  DfDspState state = df_state_new(t.sr, t.fft_size, t.hop_size, t.nb_erb, t.min_nb_erb_freqs);
  df_erb_norm_init(state);
  df_unit_norm_init(state, t.nb_df);
  return state;
}

// Reads the sizes in `t`, so copy_settings must have run before. The queues start full of zero
// spectra, which gives the first hops a silent past and keeps the queue positions the same from
// the first hop on.
void df_tract_init_state(DfTract& t) {
  const std::size_t c = t.channels;
  const std::size_t spectrum_size = c * t.n_freqs;
  t.masked_spectra =
      DfSpectrumQueue(t.df_order + t.lookahead, t.conv_lookahead + t.df_order, spectrum_size);
  // Long enough for the deep filter's df_order spectra and for the look-ahead. The queue has no
  // spare slot, so each hop must pop before it pushes.
  const std::size_t noisy_length = std::max(t.lookahead, t.df_order);
  t.noisy_spectra = DfSpectrumQueue(noisy_length, noisy_length, spectrum_size);
  while (t.dsp_states.size() < c) t.dsp_states.push_back(make_dsp_state(t));
  t.current_spectrum.assign(spectrum_size, Complex());
  t.feat_erb.assign(c * t.nb_erb, 0.0f);
  t.feat_spec.assign(c * t.nb_df, Complex());
  t.enc_spec_input.assign(c * 2 * t.nb_df, 0.0f);
  t.zero_mask.assign(c * t.nb_erb, 0.0f);
}

// ---- per-hop helpers ----

std::span<Complex> row(DfSpectrum& spectrum, std::size_t c, std::size_t n) {
  return std::span(spectrum).subspan(c * n, n);
}

// Multiplies each band's bins by the band's gain; a one-row mask serves every row.
void apply_erb_gains(DfSpectrum& spectrum, std::size_t rows, std::size_t n,
                     std::span<const float> mask, std::size_t nb_erb,
                     const std::vector<std::size_t>& widths) {
  // The row count is taken from the mask's size: a mask reduced over the channels has one row,
  // while zero_mask has one per channel.
  const std::size_t mask_rows = mask.size() / nb_erb;
  NYRA_ASSERT(mask_rows == 1 || mask_rows >= rows);
  const std::size_t bands = std::min(nb_erb, widths.size());
  for (std::size_t c = 0; c < rows; ++c) {
    const float* gains = mask.data() + (mask_rows == 1 ? 0 : c) * nb_erb;
    Complex* bins = spectrum.data() + c * n;
    // Bands lie side by side from bin 0: widths 2 and 3 give the first gain to bins 0–1 and the
    // second to bins 2–4. Bins after the last band keep their value.
    std::size_t bin = 0;
    for (std::size_t b = 0; b < bands; ++b) {
      NYRA_ASSERT(bin + widths[b] <= n);
      for (std::size_t k = bin; k < bin + widths[b]; ++k) bins[k] *= gains[b];
      bin += widths[b];
    }
  }
}

// Low bins become a complex FIR filter over the last df_order noisy spectra.
void apply_deep_filter(DfTract& t, std::span<const float> coefs) {
  // Taps are laid out as [channel, bin, tap, re/im], so tap i of bin f starts at 2·(c·F·O + f·O +
  // i). Tap 0 belongs to the oldest spectrum in the noisy queue.
  const std::size_t n = t.n_freqs, f_count = t.nb_df, order = t.df_order;
  for (std::size_t c = 0; c < t.channels; ++c) {
    Complex* out = t.current_spectrum.data() + c * n;
    // The filter output replaces the low bins, so the ERB gains applied there are dropped, while
    // bins from nb_df upwards keep them. Clearing is also needed because the loop below adds up
    // one product per tap.
    std::fill(out, out + f_count, Complex());
    for (std::size_t i = 0; i < order; ++i) {
      const Complex* x = t.noisy_spectra.at(i).data() + c * n;
      const float* taps = coefs.data() + (c * f_count * order + i) * 2;
      for (std::size_t f = 0; f < f_count; ++f) {
        const float p = x[f].real(), q = x[f].imag();
        const float r = taps[f * order * 2], s = taps[f * order * 2 + 1];
        out[f] = Complex(out[f].real() + (p * r - q * s), out[f].imag() + (p * s + q * r));
      }
    }
  }
}

// The spans own nothing: they point into the engine's runners or its zero_mask, and are used up
// within the same hop.
struct StepResult {
  float lsnr = 0.0f;
  std::span<const float> mask;   // empty: no mask
  std::span<const float> coefs;  // empty: no deep filter
};

// Computes the features of current_spectrum, runs the encoder, and then runs only the decoders
// that its local SNR opens. It must be called before current_spectrum is reused for the enhanced
// signal.
DfResult<StepResult> run_models(DfTract& t) {
  const std::size_t n = t.n_freqs, e = t.nb_erb, f = t.nb_df;
  const std::size_t rows = std::min<std::size_t>(t.channels, t.dsp_states.size());
  for (std::size_t c = 0; c < rows; ++c) {
    const auto spectrum = row(t.current_spectrum, c, n);
    df_band_energy_db(t.dsp_states[c], spectrum, t.alpha, std::span(t.feat_erb).subspan(c * e, e));
    df_complex_feature(t.dsp_states[c], spectrum, t.alpha,
                       std::span(t.feat_spec).subspan(c * f, f));
  }
  // [C, 1, F, 2] → [C, 2, 1, F]: real parts, then imaginary parts.
  for (std::size_t c = 0; c < t.channels; ++c) {
    // With 3 bins, channel 1 has its real parts at 6–8 and its imaginary parts at 9–11.
    float* re = t.enc_spec_input.data() + c * 2 * f;
    float* im = re + f;
    for (std::size_t k = 0; k < f; ++k) {
      re[k] = t.feat_spec[c * f + k].real();
      im[k] = t.feat_spec[c * f + k].imag();
    }
  }
  const std::array<std::span<const float>, 2> enc_inputs = {t.feat_erb, t.enc_spec_input};
  if (auto r = t.enc_state->run(enc_inputs); !r) {
    return std::unexpected(engine_error("Encoder step failed", r.error()));
  }
  ++t.enc_runs;
  StepResult result;
  // Output 6 holds one value per channel. The first channel's value gates the decoders for the
  // whole hop.
  result.lsnr = t.enc_state->output(6)[0];
  const DfGates gates =
      df_lsnr_gates(result.lsnr, t.min_lsnr_db, t.max_lsnr_erb_db, t.max_lsnr_df_db);
  const inference::Runner& enc = *t.enc_state;
  // The encoder's outputs are numbered e0, e1, e2, e3, emb, c0, lsnr, so 4, 3, 2, 1, 0 hands over
  // emb, e3, e2, e1, e0, the order chosen when the decoder was set up. A change to either list
  // must be made in both places.
  if (gates.erb) {
    const std::array<std::span<const float>, 5> inputs = {
        enc.output(4), enc.output(3), enc.output(2), enc.output(1), enc.output(0)};
    if (auto r = t.erb_dec_state->run(inputs); !r) {
      return std::unexpected(engine_error("ERB decoder step failed", r.error()));
    }
    ++t.erb_dec_runs;
    // With the default limits, 10 dB gives a decoded mask and filter taps, −12 dB gives the zero
    // mask and no taps, and 35 dB leaves both spans empty, so the delayed spectrum passes
    // unscaled.
    result.mask = t.erb_dec_state->output(0);
  } else if (result.lsnr < t.min_lsnr_db) {
    result.mask = t.zero_mask;
  }
  if (gates.df) {
    const std::array<std::span<const float>, 2> inputs = {enc.output(4), enc.output(5)};
    if (auto r = t.df_dec_state->run(inputs); !r) {
      return std::unexpected(engine_error("Deep-filter decoder step failed", r.error()));
    }
    ++t.df_dec_runs;
    result.coefs = t.df_dec_state->output(0);
  }
  return result;
}

}  // namespace

// ---- construction ----

DfTract df_tract_load_default() {
  const DfRuntimeParams params;
  auto archive = df_model_archive_read(df_builtin_archive());
  if (!archive) raise_fault("Could not load model config: " + archive.error().full_text());
  auto tract = df_tract_new(std::move(*archive), params);
  if (!tract) raise_fault("Could not load DfTract: " + tract.error().full_text());
  return std::move(*tract);
}

namespace {

// The sizes the three graphs are fixed to: ERB bands, deep-filter bins and convolution channels.
struct DfGraphSizes {
  std::int64_t nb_erb = 0;
  std::int64_t nb_df = 0;
  std::int64_t conv_ch = 0;
};

// Reads just the three sizes the graph shapes need, ahead of the full configuration, so that graph
// errors can be reported first.
DfResult<DfGraphSizes> read_graph_sizes(const DfConfig& config) {
  DfGraphSizes sizes;
  for (auto [section, name, out] :
       {std::tuple{"df", "nb_erb", &sizes.nb_erb}, std::tuple{"df", "nb_df", &sizes.nb_df},
        std::tuple{"deepfilternet", "conv_ch", &sizes.conv_ch}}) {
    auto value = df_config_u64(config, section, name);
    if (!value) return std::unexpected(value.error());
    *out = static_cast<std::int64_t>(*value);
  }
  return sizes;
}

// Refuses a configuration the hop processing cannot run.
DfResult<> check_supported(const DfConfigValues& v, const DfRuntimeParams& params) {
  const std::size_t n_freqs = v.fft_size / 2 + 1;
  // Each test protects a later step: hop_size and nb_erb are divisors, df_order − 1 is a queue
  // position that would wrap at 0, and nb_df bins must fit in a row of n_freqs.
  if (params.channels == 0 || v.df_order == 0 || v.hop_size == 0 || v.nb_erb < 2 || v.nb_df < 2 ||
      v.nb_df > n_freqs) {
    return df_fail("Unsupported DeepFilterNet configuration");
  }
  return {};
}

struct DfRunners {
  inference::Runner enc;
  inference::Runner erb_dec;
  inference::Runner df_dec;
};

// Fixes the streaming shapes of the encoder and both decoders and plans each one.
DfResult<DfRunners> set_up_runners(DfModelArchive& archive, const DfGraphSizes& sizes,
                                   const DfRuntimeParams& params) {
  // The shapes follow the encoder's shrinking band axis. With 32 bands and 64 channels of
  // convolution, e0 has 32 bands, e1 has 16, e2 and e3 have 8, and emb is 32·64/4 = 512 values
  // wide.
  const std::int64_t c = static_cast<std::int64_t>(params.channels);
  const std::int64_t e = sizes.nb_erb, f = sizes.nb_df, k = sizes.conv_ch;
  const Dim s = Dim::named("S");
  auto fixed = [](std::int64_t n) { return Dim::fixed(n); };
  // The order of the output names is what run_models relies on when it reads outputs by number.
  auto enc = set_up_model(archive.enc,
                          {"enc.onnx",
                           {{fixed(c), fixed(1), s, fixed(e)}, {fixed(c), fixed(2), s, fixed(f)}},
                           {"feat_erb", "feat_spec"},
                           {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
                           inference::WeightPrecision::kInt16},
                          std::nullopt, params.channels);
  if (!enc) return std::unexpected(enc.error());
  auto erb_dec = set_up_model(archive.erb_dec,
                              {"erb_dec.onnx",
                               {{fixed(c), s, fixed(e * k / 4)},
                                {fixed(c), fixed(k), s, fixed(e / 4)},
                                {fixed(c), fixed(k), s, fixed(e / 4)},
                                {fixed(c), fixed(k), s, fixed(e / 2)},
                                {fixed(c), fixed(k), s, fixed(e)}},
                               {"emb", "e3", "e2", "e1", "e0"},
                               {}},
                              params.mask_reduction, params.channels);
  if (!erb_dec) return std::unexpected(erb_dec.error());
  auto df_dec = set_up_model(archive.df_dec,
                             {"df_dec.onnx",
                              {{fixed(c), s, fixed(e * k / 4)}, {fixed(c), fixed(k), s, fixed(f)}},
                              {"emb", "c0"},
                              {"coefs"}},
                             std::nullopt, params.channels);
  if (!df_dec) return std::unexpected(df_dec.error());

  // Planning starts once the three graphs have been set up, so a set-up error in a later graph is
  // reported before a planning error in an earlier one.
  auto enc_runner = make_runner(std::move(*enc), "enc.onnx");
  if (!enc_runner) return std::unexpected(enc_runner.error());
  auto erb_runner = make_runner(std::move(*erb_dec), "erb_dec.onnx");
  if (!erb_runner) return std::unexpected(erb_runner.error());
  auto df_runner = make_runner(std::move(*df_dec), "df_dec.onnx");
  if (!df_runner) return std::unexpected(df_runner.error());
  return DfRunners{std::move(*enc_runner), std::move(*erb_runner), std::move(*df_runner)};
}

// Besides copying, derives the number of bins (an fft_size of 960 gives 481) and the overall
// look-ahead, the larger of the two stages' values. The buffers and the size checks depend on
// these fields.
void copy_settings(DfTract& t, const DfConfigValues& values, const DfRuntimeParams& params) {
  t.sr = values.sr;
  t.hop_size = values.hop_size;
  t.fft_size = values.fft_size;
  t.min_nb_erb_freqs = values.min_nb_erb_freqs;
  t.nb_erb = values.nb_erb;
  t.nb_df = values.nb_df;
  t.df_order = values.df_order;
  t.conv_lookahead = values.conv_lookahead;
  t.df_lookahead = values.df_lookahead;
  t.alpha = values.alpha;
  t.attenuation_factor = df_attenuation_factor(params.attenuation_limit_db);
  t.n_freqs = t.fft_size / 2 + 1;
  t.lookahead = std::max(t.conv_lookahead, t.df_lookahead);
  t.channels = params.channels;
  t.post_filter_enabled = params.post_filter_enabled;
  t.post_filter_beta = params.post_filter_beta;
  t.min_lsnr_db = params.min_lsnr_db;
  t.max_lsnr_erb_db = params.max_lsnr_erb_db;
  t.max_lsnr_df_db = params.max_lsnr_df_db;
  t.mask_reduction = params.mask_reduction;
}

// Every runner's inputs and outputs have the sizes the hop processing reads and writes.
DfResult<> check_runners(const DfTract& t, std::size_t conv_ch) {
  const std::size_t ch = t.channels, E = t.nb_erb, F = t.nb_df, K = conv_ch;
  // A reduced mask has one row however many channels there are; without a reduction there is one
  // row per channel.
  const std::size_t mask_rows = t.mask_reduction == DfMaskReduction::kNone ? ch : 1;
  if (auto r = check_runner(*t.enc_state, "enc.onnx", {ch * E, ch * 2 * F},
                            {ch * K * E, ch * K * E / 2, ch * K * E / 4, ch * K * E / 4,
                             ch * E * K / 4, ch * K * F, ch});
      !r) {
    return r;
  }
  if (auto r =
          check_runner(*t.erb_dec_state, "erb_dec.onnx",
                       {ch * E * K / 4, ch * K * E / 4, ch * K * E / 4, ch * K * E / 2, ch * K * E},
                       {mask_rows * E});
      !r) {
    return r;
  }
  return check_runner(*t.df_dec_state, "df_dec.onnx", {ch * E * K / 4, ch * K * F},
                      {ch * F * 2 * t.df_order});
}

}  // namespace

DfResult<DfTract> df_tract_new(DfModelArchive archive, const DfRuntimeParams& params) {
  const DfConfig config = std::move(archive.config);
  df_config_require_sections(config);
  auto sizes = read_graph_sizes(config);
  if (!sizes) return std::unexpected(sizes.error());
  // A graph that cannot be set up is reported before a malformed value of the configuration.
  auto runners = set_up_runners(archive, *sizes, params);
  if (!runners) return std::unexpected(runners.error());
  auto values = df_config_read(config);
  if (!values) return std::unexpected(values.error());
  if (auto supported = check_supported(*values, params); !supported) {
    return std::unexpected(supported.error());
  }

  // DfModelRunner has no default constructor, so the runners are handed over at creation. The
  // other members keep their defaults until copy_settings and df_tract_init_state fill them.
  DfTract t{.enc_state = DfModelRunner(std::move(runners->enc)),
            .erb_dec_state = DfModelRunner(std::move(runners->erb_dec)),
            .df_dec_state = DfModelRunner(std::move(runners->df_dec))};
  copy_settings(t, *values, params);
  df_tract_init_state(t);
  // Runs after copy_settings because the expected sizes are worked out from the settings in `t`.
  if (auto checked = check_runners(t, static_cast<std::size_t>(sizes->conv_ch)); !checked) {
    return std::unexpected(checked.error());
  }
  return t;
}

// ---- per hop ----

DfGates df_lsnr_gates(float lsnr, float min_lsnr_db, float max_lsnr_erb_db, float max_lsnr_df_db) {
  DfGates gates;
  // Written as negated comparisons so that NaN opens the gate. Both limits are inclusive.
  gates.erb = !(lsnr < min_lsnr_db) && !(lsnr > max_lsnr_erb_db);
  // Requires the ERB gate too, so the deep filter never runs alone. With limits of −10, 30 and 20
  // dB, a hop at 25 dB gets gains but no filter.
  gates.df = gates.erb && !(lsnr > max_lsnr_df_db);
  return gates;
}

void df_gain_post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  // Rounds down to a multiple of four: of 481 bins, 480 are filtered and the last stays as it is.
  // With several channels the rows are counted as one run of bins, so just the end of the last row
  // can be left out.
  const std::size_t bins = std::min(noisy.size() / 4, enhanced.size() / 4) * 4;
  const float pi = std::numbers::pi_v<float>;
  for (std::size_t i = 0; i < bins; ++i) {
    const float e = std::hypot(enhanced[i].real(), enhanced[i].imag());
    const float n = std::hypot(noisy[i].real(), noisy[i].imag());
    float g = e / (n + 1e-12f);
    // NaN has to be caught before the clamps, since std::min would hand it on. A gain of 1 then
    // leaves the bin's scale unchanged.
    g = std::isnan(g) ? 1.0f : std::min(g, 1.0f);
    // The floor keeps `t` above zero, and so the division below finite, for a bin that was muted
    // completely.
    g = std::max(g, 1e-12f);
    const float t = g * std::sin((g * pi) * 0.5f);
    const float ratio = g / t;
    // Bins that were already reduced are reduced further. With β = 0.02, g = 1 gives 1, g = 0.5
    // gives 1.02/1.04 ≈ 0.98, and g = 0.1 gives about 0.56.
    const float p = ((1.0f + beta) * g / (1.0f + beta * (ratio * ratio))) / g;
    enhanced[i] *= p;
  }
}

DfResult<float> df_tract_process(DfTract& t, std::span<const float> noisy,
                                 std::span<float> enhanced) {
  const std::size_t hop = t.hop_size, n = t.n_freqs;
  const std::size_t rows_in = noisy.size() / hop;
  const std::size_t rows_out = enhanced.size() / hop;

  // Digital silence runs no model, but the analysis, both queues and the synthesis still move on,
  // as on a hop whose local SNR is −15 dB, so that the delay stays fixed through silence.
  float sum = 0.0f;
  // The mean is taken over the samples of all rows together, so one channel with sound keeps the
  // models running for the others.
  for (float x : noisy) sum += x * x;
  const bool silent = sum / static_cast<float>(noisy.size()) < 1e-7f;

  // Both queues drop their oldest spectrum before the new one is pushed, which keeps their
  // lengths, and so the delay, constant.
  t.masked_spectra.pop_front();
  t.noisy_spectra.pop_front();
  const std::size_t analysed = std::min({rows_in, std::size_t(t.channels), t.dsp_states.size()});
  for (std::size_t c = 0; c < analysed; ++c) {
    df_analyze_frame(noisy.subspan(c * hop, hop), row(t.current_spectrum, c, n), t.dsp_states[c]);
  }
  // Both queues get the same unprocessed spectrum. The gains later change the copy in
  // masked_spectra, while noisy_spectra stays untouched for the deep filter, the post-filter and
  // the attenuation mix.
  t.masked_spectra.push_back(t.current_spectrum);
  t.noisy_spectra.push_back(t.current_spectrum);

  // Comes after the queue updates, so the spectra stay current even though no model runs and
  // nothing is synthesised.
  if (t.attenuation_factor && *t.attenuation_factor == 1.0f) {
    // No reduction at all: the input passes undelayed.
    NYRA_ASSERT(rows_in == 1 || rows_in >= rows_out);
    for (std::size_t r = 0; r < rows_out; ++r) {
      const auto source = noisy.subspan((rows_in == 1 ? 0 : r) * hop, hop);
      std::copy(source.begin(), source.end(), enhanced.begin() + r * hop);
    }
    // Silence still reports −15 dB on this path.
    return silent ? -15.0f : 35.0f;
  }

  StepResult step;
  if (silent) {
    step.lsnr = -15.0f;
    step.mask = t.zero_mask;
  } else {
    auto models = run_models(t);
    // On failure nothing has been written to `enhanced`, but the queues have already taken in this
    // hop.
    if (!models) return std::unexpected(models.error());
    step = *models;
  }

  // This spectrum is conv_lookahead hops old: with df_order 5 and conv_lookahead 2 the queue holds
  // 7, the newest is at 6 and this one at 4. It is scaled in place, and only once, because the
  // next pop moves it to a position that is not read.
  DfSpectrum& delayed = t.masked_spectra.at(t.df_order - 1);
  if (!step.mask.empty()) {
    apply_erb_gains(delayed, t.channels, n, step.mask, t.nb_erb, t.dsp_states[0].erb_widths);
  }
  NYRA_ASSERT(delayed.size() == t.current_spectrum.size());
  // The newest spectrum is already stored in both queues, so its buffer can now hold the enhanced
  // one. The copy must precede the deep filter, which writes its low bins over it.
  std::copy(delayed.begin(), delayed.end(), t.current_spectrum.begin());
  if (!step.coefs.empty()) apply_deep_filter(t, step.coefs);

  const std::size_t noisy_length = std::max(t.lookahead, t.df_order);
  // Holds when df_order is greater than the look-ahead. With 5 and 2, the reference is position 2,
  // two hops behind the newest at 4.
  NYRA_ASSERT(noisy_length >= 1 + t.lookahead);
  const DfSpectrum& reference = t.noisy_spectra.at(noisy_length - 1 - t.lookahead);
  // The post-filter runs where the ERB gains may (a silent hop counts as −15 dB).
  if (t.post_filter_enabled &&
      df_lsnr_gates(step.lsnr, t.min_lsnr_db, t.max_lsnr_erb_db, t.max_lsnr_df_db).erb) {
    df_gain_post_filter(reference, t.current_spectrum, t.post_filter_beta);
  }
  if (t.attenuation_factor) {
    // Mixes a share of the noisy spectrum back in, after the post-filter so that its reduction is
    // limited too. With a factor of 0.1, a bin muted to zero comes back at a tenth of its noisy
    // level, 20 dB down.
    const float l = *t.attenuation_factor;
    for (std::size_t i = 0; i < t.current_spectrum.size(); ++i) {
      const Complex enh = t.current_spectrum[i], ref = reference[i];
      t.current_spectrum[i] = Complex(enh.real() * (1.0f - l) + ref.real() * l,
                                      enh.imag() * (1.0f - l) + ref.imag() * l);
    }
  }

  const std::size_t synthesised =
      std::min({t.dsp_states.size(), std::size_t(t.channels), rows_out});
  for (std::size_t c = 0; c < synthesised; ++c) {
    df_synthesize_frame(row(t.current_spectrum, c, n), enhanced.subspan(c * hop, hop),
                        t.dsp_states[c]);
  }
  return step.lsnr;
}

// ---- copy and release ----

DfModelRunner::DfModelRunner(const DfModelRunner& other)
    : runner_([&] {
        // A constructor cannot return an error, so a failed clone becomes a fault.
        auto copy = other.runner_.clone();
        if (!copy) raise_fault("Could not copy DfTract: " + copy.error().message);
        return std::move(*copy);
      }()) {}

DfModelRunner& DfModelRunner::operator=(const DfModelRunner& other) {
  // Assigning from a temporary picks the move assignment, so this does not call itself. The clone
  // is complete before the old runner is replaced.
  if (this != &other) *this = DfModelRunner(other);
  return *this;
}

void DfModelRunner::restore_from(const DfModelRunner& other) {
  if (auto restored = runner_.restore_from(other.runner_); !restored) {
    raise_fault("Could not restore DfTract: " + restored.error().message);
  }
}

// The member-wise copy is enough: vectors and queues copy their contents, DfModelRunner clones its
// model memory, and DfTract keeps no spans into itself.
DfTract df_tract_clone(const DfTract& state) { return state; }

namespace {

template <typename T>
void copy_same_size(std::vector<T>& to, const std::vector<T>& from) {
  // std::copy does not resize, so a shorter target would be written past its end.
  NYRA_ASSERT(to.size() == from.size());
  std::copy(from.begin(), from.end(), to.begin());
}

}  // namespace

// Members are copied one by one, so a field added to DfTract must be added here as well;
// df_tract_clone picks it up by itself.
void df_tract_restore(DfTract& state, const DfTract& source) {
  state.enc_state.restore_from(source.enc_state);
  state.erb_dec_state.restore_from(source.erb_dec_state);
  state.df_dec_state.restore_from(source.df_dec_state);
  copy_same_size(state.current_spectrum, source.current_spectrum);
  copy_same_size(state.feat_erb, source.feat_erb);
  copy_same_size(state.feat_spec, source.feat_spec);
  copy_same_size(state.enc_spec_input, source.enc_spec_input);
  copy_same_size(state.zero_mask, source.zero_mask);
  NYRA_ASSERT(state.dsp_states.size() == source.dsp_states.size());
  for (std::size_t c = 0; c < state.dsp_states.size(); ++c) {
    df_state_restore(state.dsp_states[c], source.dsp_states[c]);
  }
  state.masked_spectra.restore_from(source.masked_spectra);
  state.noisy_spectra.restore_from(source.noisy_spectra);
  // Settings are taken over along with the signal state, so a limit changed on `source` applies to
  // `state` from the next hop.
  state.attenuation_factor = source.attenuation_factor;
  state.alpha = source.alpha;
  state.lookahead = source.lookahead;
  state.n_freqs = source.n_freqs;
  state.sr = source.sr;
  state.fft_size = source.fft_size;
  state.hop_size = source.hop_size;
  state.nb_erb = source.nb_erb;
  state.min_nb_erb_freqs = source.min_nb_erb_freqs;
  state.nb_df = source.nb_df;
  state.df_order = source.df_order;
  state.conv_lookahead = source.conv_lookahead;
  state.df_lookahead = source.df_lookahead;
  state.channels = source.channels;
  state.post_filter_enabled = source.post_filter_enabled;
  state.post_filter_beta = source.post_filter_beta;
  state.min_lsnr_db = source.min_lsnr_db;
  state.max_lsnr_erb_db = source.max_lsnr_erb_db;
  state.max_lsnr_df_db = source.max_lsnr_df_db;
  state.mask_reduction = source.mask_reduction;
  state.enc_runs = source.enc_runs;
  state.erb_dec_runs = source.erb_dec_runs;
  state.df_dec_runs = source.df_dec_runs;
}

// An rvalue reference alone releases nothing. Moving into a local gives the contents an owner that
// is destroyed when the function returns.
void df_tract_drop(DfTract&& state) { DfTract released = std::move(state); }

}  // namespace nyra::deepfilter
