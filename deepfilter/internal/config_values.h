// The configuration values the DeepFilterNet engine reads from config.ini, and the settings
// derived from them (normalisation factor, attenuation factor).
//
// A missing section or key is a programming fault (the built-in archive has them all); a value
// that does not have its key's format, or a wrong model type, is an error result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "deepfilter/internal/df_error.h"
#include "deepfilter/internal/model_archive.h"

namespace nyra::deepfilter {

struct DfConfigValues {
  std::uint64_t sr = 0;
  std::uint64_t hop_size = 0;
  std::uint64_t fft_size = 0;
  std::uint64_t min_nb_erb_freqs = 0;
  std::uint64_t nb_erb = 0;
  std::uint64_t nb_df = 0;
  std::uint64_t df_order = 0;
  std::uint64_t conv_lookahead = 0;
  std::uint64_t df_lookahead = 0;
  float alpha = 0.0f;
};

// Faults unless both sections exist.
void df_config_require_sections(const DfConfig& config);
// An unsigned key of `section`, else of `fallback` when one is given; faults when absent.
DfResult<std::uint64_t> df_config_u64(const DfConfig& config, std::string_view section,
                                      std::string_view key, std::string_view fallback = {});
// Reads the engine's values in their fixed order (sizes, orders, look-aheads, then alpha), then
// checks the model type.
DfResult<DfConfigValues> df_config_read(const DfConfig& config);
// "deepfilternet3" passes; "deepfilternet2" and any other value fail with their sentences.
DfResult<> df_check_model_type(const DfConfig& config);

// c = exp(−(hop_size/sr)/norm_tau) rounded to the fewest decimals (at least three) that leave it
// below 1.
float df_norm_alpha(std::uint64_t sr, std::uint64_t hop_size, float norm_tau);
// Linear share of the noisy spectrum in the output: none for |limit| ≥ 100, 1 for |limit| < 0.01,
// else 10^(−|limit|/20).
std::optional<float> df_attenuation_factor(float attenuation_limit_db);

}  // namespace nyra::deepfilter
