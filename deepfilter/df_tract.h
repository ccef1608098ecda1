// The DeepFilterNet3 engine: three streaming models (encoder, ERB-gain decoder, deep-filter
// decoder) over a short-time spectrum, cleaning 48 kHz audio hop by hop with a fixed delay of
// (fft_size − hop_size) + lookahead·hop_size samples (1,440 with the built-in model).
//
// Obtain an engine with `df_tract_load_default` (the built-in archive), copy it with
// `df_tract_clone`, run it with `df_tract_process`.
// Thread: one engine is driven by one thread at a time; copies are independent of each other.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "deepfilter/internal/df_error.h"
#include "deepfilter/internal/dsp_state.h"
#include "deepfilter/internal/model_archive.h"
#include "inference/inference.h"

namespace nyra::deepfilter {

// How the ERB decoder's mask is reduced over the channels.
enum class DfMaskReduction : std::uint8_t { kNone = 0, kMax = 1, kMean = 2 };

// Settings that do not come from the archive.
struct DfRuntimeParams {
  std::uint64_t channels = 1;
  bool post_filter_enabled = false;
  float post_filter_beta = 0.02f;
  float attenuation_limit_db = 100.0f;  // |value| ≥ 100: no limit
  float min_lsnr_db = -10.0f;           // below: all-zero ERB mask, no deep filter
  float max_lsnr_erb_db = 30.0f;        // ERB gains while min ≤ lsnr ≤ this
  // Deep filter too while lsnr ≤ this. As high as the ERB limit: this network's ERB gains are not
  // meant for the bins the deep filter replaces (about −12 dB there on clean voiced speech), so
  // gains without the filter would muffle the speech band exactly when the input is cleanest.
  float max_lsnr_df_db = 30.0f;
  DfMaskReduction mask_reduction = DfMaskReduction::kMean;
};

// A spectrum of `channels` rows of `n_freqs` bins.
using DfSpectrum = std::vector<Complex>;

// Spectra in arrival order with a fixed number of slots: every hop drops the oldest and appends
// the newest, so the queue never allocates after construction.
class DfSpectrumQueue {
 public:
  DfSpectrumQueue() = default;
  // `capacity` slots of `size` bins, holding `length` zero spectra.
  DfSpectrumQueue(std::size_t capacity, std::size_t length, std::size_t size);

  std::size_t size() const { return length_; }
  std::size_t capacity() const { return slots_.size(); }
  // Position 0 is the oldest.
  DfSpectrum& at(std::size_t position);
  const DfSpectrum& at(std::size_t position) const;
  void pop_front();
  // Appends a copy of `spectrum` into a free slot.
  void push_back(std::span<const Complex> spectrum);
  // Takes `other`'s contents into this queue's slots; both must have the same shape.
  void restore_from(const DfSpectrumQueue& other);

 private:
  std::vector<DfSpectrum> slots_;
  std::size_t head_ = 0;
  std::size_t length_ = 0;
};

// A streaming model runner that copies with its memory (a fault if the inference engine cannot
// copy it), so that a whole engine copies like a value.
class DfModelRunner {
 public:
  explicit DfModelRunner(inference::Runner runner) : runner_(std::move(runner)) {}
  DfModelRunner(const DfModelRunner& other);
  DfModelRunner& operator=(const DfModelRunner& other);
  DfModelRunner(DfModelRunner&&) noexcept = default;
  DfModelRunner& operator=(DfModelRunner&&) noexcept = default;
  // Takes `other`'s memory in place (a fault if the runners run different plans).
  void restore_from(const DfModelRunner& other);

  inference::Runner& operator*() { return runner_; }
  const inference::Runner& operator*() const { return runner_; }
  inference::Runner* operator->() { return &runner_; }
  const inference::Runner* operator->() const { return &runner_; }

 private:
  inference::Runner runner_;
};

struct DfTract {
  // Streaming runners, one hop per run.
  DfModelRunner enc_state;      // feat_erb, feat_spec → e0, e1, e2, e3, emb, c0, lsnr
  DfModelRunner erb_dec_state;  // emb, e3, e2, e1, e0 → mask (reduced over the channels)
  DfModelRunner df_dec_state;   // emb, c0 → coefs [C, 1, F, 2·O]

  DfSpectrum current_spectrum{};         // [C, N]: newest hop, later the enhanced spectrum
  std::vector<float> feat_erb{};         // [C, 1, 1, E]
  DfSpectrum feat_spec{};                // [C, 1, F] complex
  std::vector<float> enc_spec_input{};   // feat_spec reordered to [C, 2, 1, F]
  std::vector<float> zero_mask{};        // [C, E], used below min_lsnr_db
  std::vector<DfDspState> dsp_states{};  // one per channel
  DfSpectrumQueue masked_spectra{};      // conv_lookahead + df_order spectra
  DfSpectrumQueue noisy_spectra{};       // max(lookahead, df_order) spectra

  std::optional<float> attenuation_factor{};
  float alpha = 0.0f;
  std::uint64_t lookahead = 0;
  std::uint64_t n_freqs = 0;

  std::uint64_t sr = 0;
  std::uint64_t fft_size = 0;
  std::uint64_t hop_size = 0;
  std::uint64_t nb_erb = 0;
  std::uint64_t min_nb_erb_freqs = 0;
  std::uint64_t nb_df = 0;
  std::uint64_t df_order = 0;
  std::uint64_t conv_lookahead = 0;
  std::uint64_t df_lookahead = 0;

  std::uint64_t channels = 1;
  bool post_filter_enabled = false;
  float post_filter_beta = 0.02f;
  float min_lsnr_db = -10.0f;
  float max_lsnr_erb_db = 30.0f;
  float max_lsnr_df_db = 30.0f;
  DfMaskReduction mask_reduction = DfMaskReduction::kMean;

  // Model runs since construction, for diagnostics: silent hops and the gates skip runs.
  std::uint64_t enc_runs = 0;
  std::uint64_t erb_dec_runs = 0;
  std::uint64_t df_dec_runs = 0;
};

// The engine from the built-in archive with the default settings. A built-in model that does not
// load is a programming fault ("Could not load model config: …", "Could not load DfTract: …").
DfTract df_tract_load_default();
// Builds an engine from an archive's contents, which it releases model by model.
DfResult<DfTract> df_tract_new(DfModelArchive archive, const DfRuntimeParams& params);

// Cleans one hop. `noisy` and `enhanced` hold rows of hop_size samples, one per channel.
// Returns the local SNR estimate in dB: −15 for a hop of digital silence (mean square below
// 1e-7), which runs no model but keeps the delay; 35 when the attenuation factor is exactly 1
// (input passed through undelayed). Real-time safe: yes.
DfResult<float> df_tract_process(DfTract& state, std::span<const float> noisy,
                                 std::span<float> enhanced);
// An independent copy: model memories, spectra, queues and DSP states. A fault if the inference
// engine cannot copy a runner.
DfTract df_tract_clone(const DfTract& state);
// Makes `state` a copy of `source`, a copy of the same loaded engine, in place: no allocation, no
// model rebuilt. A fault when the two do not share their models and sizes. Real-time safe: yes.
void df_tract_restore(DfTract& state, const DfTract& source);
// Releases the engine and everything it owns.
void df_tract_drop(DfTract&& state);

// Which stages a hop's local SNR opens; each comparison is false for NaN, which opens both.
struct DfGates {
  bool erb = false;  // ERB gains
  bool df = false;   // deep filter
};
DfGates df_lsnr_gates(float lsnr, float min_lsnr_db, float max_lsnr_erb_db, float max_lsnr_df_db);

// Post-filter over whole groups of four bins: scales each enhanced bin by
// (1 + β)/(1 + β/sin²(π·g/2)), g = |enhanced|/|noisy| clamped to [1e-12, 1].
void df_gain_post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

}  // namespace nyra::deepfilter
