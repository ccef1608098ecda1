/*
 * Turns the text configuration of a model into the numbers that size the engine, and derives its
 * normalisation and attenuation factors. Absent sections or keys raise a fault, while malformed
 * values and unsupported model types come back as failed results. df_config_read goes through the
 * integers, then the normalisation factor, then the model type, and stops at the first failure, so
 * that order decides which error is reported.
 */
#include "deepfilter/internal/config_values.h"

#include <cmath>
#include <string>

#include "base/core/fault.h"

namespace nyra::deepfilter {
namespace {

// The named section wins over the fallback, and an empty fallback means no second lookup. The
// fault names the first section even when both were searched. The returned reference points at the
// found value, so the configuration must outlive its use.
const std::string& require_key(const DfConfig& config, std::string_view section,
                               std::string_view key, std::string_view fallback) {
  if (const std::string* value = config.find(section, key)) return *value;
  if (!fallback.empty()) {
    if (const std::string* value = config.find(fallback, key)) return *value;
  }
  raise_fault("Missing config key " + std::string(section) + "." + std::string(key));
}

void require_section(const DfConfig& config, std::string_view section) {
  if (!config.has_section(section)) {
    raise_fault("Missing config section " + std::string(section));
  }
}

}  // namespace

void df_config_require_sections(const DfConfig& config) {
  require_section(config, "deepfilternet");
  require_section(config, "df");
}

DfResult<std::uint64_t> df_config_u64(const DfConfig& config, std::string_view section,
                                      std::string_view key, std::string_view fallback) {
  return df_parse_u64(key, require_key(config, section, key, fallback));
}

DfResult<DfConfigValues> df_config_read(const DfConfig& config) {
  DfConfigValues v;
  struct Key {
    std::uint64_t* target;
    std::string_view section;
    std::string_view name;
    std::string_view fallback;
  };
  // Rows are read from top to bottom and the first bad value ends the read. Only df_order and
  // df_lookahead may also stand in the deepfilternet section.
  const Key keys[] = {
      {&v.sr, "df", "sr", {}},
      {&v.hop_size, "df", "hop_size", {}},
      {&v.fft_size, "df", "fft_size", {}},
      {&v.min_nb_erb_freqs, "df", "min_nb_erb_freqs", {}},
      {&v.nb_erb, "df", "nb_erb", {}},
      {&v.nb_df, "df", "nb_df", {}},
      {&v.df_order, "df", "df_order", "deepfilternet"},
      {&v.conv_lookahead, "deepfilternet", "conv_lookahead", {}},
      {&v.df_lookahead, "df", "df_lookahead", "deepfilternet"},
  };
  for (const Key& key : keys) {
    auto value = df_config_u64(config, key.section, key.name, key.fallback);
    if (!value) return std::unexpected(value.error());
    *key.target = *value;
  }
  // An explicit norm_alpha takes precedence, and norm_tau is required only without it. The derived
  // value needs sr and hop_size, so this has to follow the loop.
  if (const std::string* alpha = config.find("df", "norm_alpha")) {
    auto value = df_parse_f32("norm_alpha", *alpha);
    if (!value) return std::unexpected(value.error());
    v.alpha = *value;
  } else {
    auto tau = df_parse_f32("norm_tau", require_key(config, "df", "norm_tau", {}));
    if (!tau) return std::unexpected(tau.error());
    v.alpha = df_norm_alpha(v.sr, v.hop_size, *tau);
  }
  if (auto type = df_check_model_type(config); !type) return std::unexpected(type.error());
  return v;
}

DfResult<> df_check_model_type(const DfConfig& config) {
  require_section(config, "train");
  // The comparison is exact, including case: DeepFilterNet3 is refused.
  const std::string& model = require_key(config, "train", "model", {});
  if (model == "deepfilternet2") {
    return df_fail(
        "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
  }
  if (model != "deepfilternet3") return df_fail("Unsupported model type " + model);
  return {};
}

float df_norm_alpha(std::uint64_t sr, std::uint64_t hop_size, float norm_tau) {
  const float c = std::exp(-(static_cast<float>(hop_size) / static_cast<float>(sr)) / norm_tau);
  // 10^p must stay a 32-bit integer, so the search ends at p = 9; a factor that still rounds to
  // 1 there (or is not a number) is returned as computed.
  std::int32_t scale = 100;
  // Takes the fewest decimals, from three up, that keep the factor below 1. For 480 / 48000 and a
  // tau of 1, exp(-0.01) = 0.99005 becomes 0.99 at once; for a tau of 100, 0.9999 rounds to 1.000
  // at three decimals, so four are used.
  for (int p = 3; p <= 9; ++p) {
    scale *= 10;
    const float s = static_cast<float>(scale);
    const float v = std::round(c * s) / s;
    if (v < 1.0f) return v;
  }
  return c;
}

std::optional<float> df_attenuation_factor(float attenuation_limit_db) {
  const float a = std::fabs(attenuation_limit_db);
  // An empty result means no limit, while 1.0 means that the input passes through unchanged.
  // Between them, 20 dB gives 0.1.
  if (a >= 100.0f) return std::nullopt;
  if (a < 0.01f) return 1.0f;
  return std::pow(10.0f, -a / 20.0f);
}

}  // namespace nyra::deepfilter
