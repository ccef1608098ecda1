/*
 * Runs the real built-in network in 480-sample hops and checks the engine's results and internal
 * state: configuration, queue positions, model run counters and output delay. Tests that process
 * audio work on a clone of one shared engine or on an engine built from a freshly read archive,
 * because df_tract_process changes queues, overlap memory and counters. Expected spectra come from
 * df_analyze_frame on a copied DSP state that must advance in step with the engine. The network's
 * own output is not predictable here, so tests move the gate thresholds or attenuation factor to
 * force a path, then compare counters, exact spectra or the lag.
 */
#include "deepfilter/df_tract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "deepfilter/internal/model_archive.h"
#include "base/core/fault.h"
#include "testing/audio_fixtures.h"

namespace nyra::deepfilter {
namespace {

// Input, output and offsets are cut with this constant, so it has to equal the engine's hop_size,
// which the loading test pins to 480.
constexpr std::size_t kHop = 480;

// Loading plans three graphs; every test starts from a copy of one loaded engine.
const DfTract& pristine() {
  // The static is built on the first call and reused for the rest of the process. It is const
  // because processing alters the engine; a test that feeds audio must clone it first, or later
  // tests would start from used queues.
  static const DfTract engine = df_tract_load_default();
  return engine;
}

// The level is the standard deviation, so 0.05 gives a mean square near 2.5e-3, far above the
// roughly 1e-7 at which a hop counts as silence. The same seed yields the same samples, which lets
// two engines be compared on equal input.
std::vector<float> noise_hops(std::size_t hops, float level, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, level);
  std::vector<float> x(hops * kHop);
  for (float& v : x) v = dist(rng);
  return x;
}

// The output is as long as the input, while lsnr has one entry per whole hop.
struct HopRun {
  std::vector<float> output;
  std::vector<float> lsnr;
};

// Feeds whole hops and continues from whatever state t already holds, so two calls in a row act as
// one stream. A remainder shorter than a hop is not processed: of 1000 samples, 960 go through and
// the last 40 outputs stay zero. A failed hop records NaN, which keeps entry h of lsnr belonging
// to hop h.
HopRun process_all(DfTract& t, std::span<const float> x) {
  HopRun run{std::vector<float>(x.size()), {}};
  for (std::size_t start = 0; start + kHop <= x.size(); start += kHop) {
    auto lsnr =
        df_tract_process(t, x.subspan(start, kHop), std::span(run.output).subspan(start, kHop));
    EXPECT_TRUE(lsnr) << lsnr.error().full_text();
    run.lsnr.push_back(lsnr.value_or(std::numeric_limits<float>::quiet_NaN()));
  }
  return run;
}

// An empty span also counts as zero, so a size check has to stand beside this one wherever the
// length matters.
bool all_zero(std::span<const Complex> s) {
  return std::all_of(s.begin(), s.end(), [](Complex c) { return c == Complex(); });
}

TEST(DfTract, LoadsTheBuiltInModel) {
  const DfTract& t = pristine();
  EXPECT_EQ(t.sr, 48000u);
  EXPECT_EQ(t.fft_size, 960u);
  EXPECT_EQ(t.hop_size, 480u);
  EXPECT_EQ(t.nb_erb, 32u);
  EXPECT_EQ(t.nb_df, 96u);
  EXPECT_EQ(t.df_order, 5u);
  EXPECT_EQ(t.conv_lookahead, 2u);
  EXPECT_EQ(t.lookahead, 2u);
  EXPECT_EQ(t.n_freqs, 481u);
  EXPECT_EQ(t.alpha, 0.99f);
  EXPECT_FALSE(t.attenuation_factor.has_value());
  EXPECT_EQ(t.min_lsnr_db, -10.0f);
  EXPECT_EQ(t.max_lsnr_erb_db, 30.0f);
  EXPECT_EQ(t.max_lsnr_df_db, 30.0f);  // the deep filter runs wherever the ERB gains do
  // The queues start full of zero spectra rather than empty, so fixed positions such as 4 and 6
  // can be read from the very first hop.
  EXPECT_EQ(t.masked_spectra.size(), 7u);
  EXPECT_EQ(t.noisy_spectra.size(), 5u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(t.masked_spectra.at(i).size(), 481u);
    EXPECT_TRUE(all_zero(t.masked_spectra.at(i)));
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(all_zero(t.noisy_spectra.at(i)));
  EXPECT_EQ(t.dsp_states.size(), 1u);
  EXPECT_EQ(t.current_spectrum.size(), 481u);
  EXPECT_EQ(t.feat_erb.size(), 32u);
  EXPECT_EQ(t.feat_spec.size(), 96u);
  // (960 - 480) / 480 is one hop of overlap; two hops of look-ahead make three, or 3 * 480 = 1440
  // samples, the delay that the lag tests expect.
  EXPECT_EQ((t.fft_size - t.hop_size) / t.hop_size + t.lookahead, 3u);
}

TEST(DfTract, ConstructionFailures) {
  // Each case reads its own archive, since df_tract_new takes it by move and the cases damage
  // different parts.
  auto archive = [] {
    auto a = df_model_archive_read(df_builtin_archive());
    EXPECT_TRUE(a);
    return std::move(*a);
  };
  // A missing model is an error result of the constructor...
  DfModelArchive no_df_dec = archive();
  no_df_dec.df_dec.clear();
  auto built = df_tract_new(std::move(no_df_dec), DfRuntimeParams{});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "Could not set up df_dec.onnx");
  // ...reported before a malformed value and a wrong model type.
  DfModelArchive damaged = archive();
  // Three things are wrong at once, and the message tells which is met first: a truncated encoder
  // is reported ahead of the configuration values.
  damaged.enc.resize(1000);
  damaged.config.set("df", "sr", "48000.0");
  damaged.config.set("train", "model", "DeepFilterNet3");
  EXPECT_EQ(df_tract_new(std::move(damaged), DfRuntimeParams{}).error().message,
            "Could not set up enc.onnx");
  DfModelArchive wrong_type = archive();
  wrong_type.config.set("train", "model", "DeepFilterNet3");
  EXPECT_EQ(df_tract_new(std::move(wrong_type), DfRuntimeParams{}).error().message,
            "Unsupported model type DeepFilterNet3");
  // Without a configuration the sections are missing: a programming fault.
  DfModelArchive no_config = archive();
  // Unlike the cases above, this one surfaces as an exception and not as a failed result, so a
  // caller that only tests the result will not catch it.
  no_config.config = DfConfig();
  EXPECT_THROW((void)df_tract_new(std::move(no_config), DfRuntimeParams{}), Fault);
}

TEST(DfTract, LookaheadAndQueueLengthsFollowTheConfiguration) {
  auto a = df_model_archive_read(df_builtin_archive());
  ASSERT_TRUE(a);
  a->config.set("df", "df_lookahead", "3");
  DfRuntimeParams params;
  // The sign is ignored: -6 dB gives 10^(-6/20) = 0.5011872, as +6 dB would.
  params.attenuation_limit_db = -6.0f;
  params.mask_reduction = DfMaskReduction::kNone;
  auto t = df_tract_new(std::move(*a), params);
  ASSERT_TRUE(t) << t.error().full_text();
  EXPECT_EQ(t->lookahead, 3u);
  EXPECT_EQ(t->masked_spectra.size(), 7u);
  // A third look-ahead hop leaves the starting length at 7 but needs room for 8 spectra.
  EXPECT_EQ(t->masked_spectra.capacity(), 8u);
  EXPECT_EQ(t->noisy_spectra.size(), 5u);
  EXPECT_NEAR(*t->attenuation_factor, 0.5011872f, 1e-7f);
}

// The mean over a single channel is that channel's own value, so both engines must agree up to
// rounding.
TEST(DfTract, MeanMaskOfOneChannelEqualsTheUnreducedMask) {
  auto a = df_model_archive_read(df_builtin_archive());
  ASSERT_TRUE(a);
  DfRuntimeParams params;
  params.mask_reduction = DfMaskReduction::kNone;
  auto none = df_tract_new(std::move(*a), params);
  ASSERT_TRUE(none) << none.error().full_text();
  DfTract mean = df_tract_clone(pristine());
  // Both decoders on every hop, whatever the network thinks of plain noise.
  for (DfTract* t : {&*none, &mean}) t->min_lsnr_db = -1e9f, t->max_lsnr_erb_db = 1e9f;
  const auto x = noise_hops(20, 0.05f, 3);
  const HopRun r_none = process_all(*none, x);
  const HopRun r_mean = process_all(mean, x);
  // A count of 20 for 20 hops shows that masks were really computed on each hop; two engines that
  // bypassed the decoder would agree without testing the reduction.
  EXPECT_EQ(mean.erb_dec_runs, 20u);
  EXPECT_EQ(mean.erb_dec_runs, none->erb_dec_runs);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_NEAR(r_none.output[i], r_mean.output[i], 1e-6f) << i;
  }
}

TEST(DfTract, TwoChannelsKeepTheirRowsAndShareAReducedMask) {
  for (auto reduction : {DfMaskReduction::kMax, DfMaskReduction::kNone}) {
    auto a = df_model_archive_read(df_builtin_archive());
    ASSERT_TRUE(a);
    DfRuntimeParams params;
    params.channels = 2;
    params.mask_reduction = reduction;
    auto t = df_tract_new(std::move(*a), params);
    ASSERT_TRUE(t) << t.error().full_text();
    EXPECT_EQ(t->dsp_states.size(), 2u);
    EXPECT_EQ(t->current_spectrum.size(), 2u * 481u);
    // The reduction is visible in the decoder's own output shape: kMax leaves one mask row for
    // both channels, kNone one row per channel.
    EXPECT_EQ(t->erb_dec_state->output_shape(0)[0], reduction == DfMaskReduction::kMax ? 1u : 2u);
    // Each call takes 960 samples, 480 for each of the two channels, so ten hops of noise last for
    // five calls.
    const auto x = noise_hops(10, 0.05f, 4);
    std::vector<float> both(2 * kHop), out(2 * kHop);
    for (std::size_t h = 0; h < 5; ++h) {
      std::copy_n(x.begin() + h * 2 * kHop, 2 * kHop, both.begin());
      ASSERT_TRUE(df_tract_process(*t, both, out));
    }
  }
}

TEST(DfTract, SilentHopKeepsTheDelayWithoutRunningModels) {
  DfTract t = df_tract_clone(pristine());
  // Six audible hops fill the queues with real spectra, so a silent hop that failed to shift them
  // would show.
  const auto warm = noise_hops(6, 0.05f, 5);
  process_all(t, warm);
  const auto runs = t.enc_runs;
  const auto decoder_runs = t.erb_dec_runs + t.df_dec_runs;
  // Mean square 9e-8: silence; 1.024e-7: processed.
  std::vector<float> quiet(kHop, 3e-4f), audible(kHop, 3.2e-4f), out(kHop);
  // Analysis overlaps with the previous hop held in the state. The copy must therefore be taken
  // before the engine consumes the quiet hop, or the expected spectrum would be built on the wrong
  // history.
  DfDspState probe = t.dsp_states[0];
  std::vector<Complex> expected(481);
  df_analyze_frame(quiet, expected, probe);
  auto lsnr = df_tract_process(t, quiet, out);
  ASSERT_TRUE(lsnr);
  EXPECT_EQ(*lsnr, -15.0f);
  EXPECT_EQ(t.enc_runs, runs);
  EXPECT_EQ(t.erb_dec_runs + t.df_dec_runs, decoder_runs);
  // The analysis and both queues moved on: the newest spectrum is this hop's.
  EXPECT_EQ(t.noisy_spectra.at(4), expected);
  EXPECT_EQ(t.masked_spectra.at(6), expected);
  EXPECT_EQ(t.dsp_states[0].analysis_mem, probe.analysis_mem);
  ASSERT_TRUE(df_tract_process(t, audible, out));
  EXPECT_EQ(t.enc_runs, runs + 1);
  // A NaN sample is not silence.
  std::vector<float> nan_hop(kHop, 0.0f);
  // The other 479 samples are zero, so without the NaN this hop would be silent. Its mean square
  // is NaN and ordered comparisons with NaN are false, so the silence check has to be phrased so
  // that such a hop reaches the models.
  nan_hop[7] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(df_tract_process(t, nan_hop, out));
  EXPECT_EQ(t.enc_runs, runs + 2);
}

// Speech cut off mid-word, `hops` long, with a little noise so that it is never digital silence.
std::vector<float> phrase(const std::vector<float>& speech, std::size_t first_hop, std::size_t hops,
                          std::uint32_t seed) {
  // The caller must keep first_hop + hops within the speech. The added noise has a mean square
  // near 4e-6, about forty times the silence level, so even a pause between words runs the models.
  std::vector<float> x(speech.begin() + first_hop * kHop,
                       speech.begin() + (first_hop + hops) * kHop);
  const auto noise = noise_hops(hops, 0.002f, seed);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += noise[i];
  return x;
}

// The hop index of the loudest hop of `x` from `from` on.
std::size_t loudest_hop(const std::vector<float>& x, std::size_t from) {
  // The result is an index into x, not relative to the starting hop. Equal energies keep the
  // earlier hop, and if no whole hop is left the starting hop itself is returned.
  std::size_t best = from;
  double best_e = -1e300;
  for (std::size_t h = from; (h + 1) * kHop <= x.size(); ++h) {
    const double e = testing::energy_db(std::span(x).subspan(h * kHop, kHop));
    if (e > best_e) best_e = e, best = h;
  }
  return best;
}

TEST(DfTract, DigitalSilenceBetweenPhrasesKeepsEverythingInPlace) {
  auto speech = testing::speech_48k("Seven bright stars appeared above the quiet harbour.");
  ASSERT_TRUE(speech) << speech.error().message;
  // Two phrases that stop in the middle of loud speech, each followed by 8 hops of exact zeros.
  const std::size_t cut_a = loudest_hop(*speech, 40), cut_b = loudest_hop(*speech, cut_a + 30);
  // Each phrase is the 30 hops before the cut plus the loud hop itself, 31 in all. The searches
  // begin at 40 and at cut_a + 30, so neither subtraction can go below zero: a cut at hop 52 takes
  // hops 22 to 52.
  const auto a = phrase(*speech, cut_a - 30, 31, 11);
  const auto b = phrase(*speech, cut_b - 30, 31, 12);
  constexpr std::size_t kGap = 8;
  std::vector<float> x;
  for (const auto* p : {&a, &b}) {
    x.insert(x.end(), p->begin(), p->end());
    x.insert(x.end(), kGap * kHop, 0.0f);
  }
  // With an attenuation limit of 6 dB at least half of the noisy input always comes through, so
  // the check does not depend on what the network keeps.
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited" : "unlimited");
    DfTract t = df_tract_clone(pristine());
    if (limited) t.attenuation_factor = 0.5011872f;
    std::vector<float> out(x.size());
    std::vector<std::uint64_t> runs;
    for (std::size_t h = 0; h * kHop < x.size(); ++h) {
      const auto before = t.enc_runs;
      auto lsnr = df_tract_process(t, std::span(x).subspan(h * kHop, kHop),
                                   std::span(out).subspan(h * kHop, kHop));
      ASSERT_TRUE(lsnr);
      // Both end samples can be zero in ordinary audio, so the energy must confirm that the whole
      // hop is empty.
      const bool zero_hop = x[h * kHop] == 0.0f && x[h * kHop + 479] == 0.0f &&
                            testing::energy_db(std::span(x).subspan(h * kHop, kHop)) < -190.0;
      if (zero_hop) {
        EXPECT_EQ(*lsnr, -15.0f) << h;
        EXPECT_EQ(t.enc_runs, before) << h;
      }
    }
    // After this shift, aligned hop h is what the engine wrote during call h + 3, and it can be
    // compared with input hop h directly.
    const auto aligned = testing::advance(out, 1440);
    auto hop_db = [&](const std::vector<float>& v, std::size_t h) {
      return testing::energy_db(std::span(v).subspan(h * kHop, kHop));
    };
    const std::size_t a_end = 31, b_start = 31 + kGap;  // first hop after A, first hop of B
    // After the phrase the delay line drains to exact zeros (up to the deep filter's look-ahead
    // into B): nothing of A waits for B.
    for (std::size_t h = a_end + 1; h + 3 < b_start; ++h) {
      // The loop covers aligned hops 32 to 35. Hop 35 was written in call 38, the last before B
      // enters at 39, and hop 31 is left out because its windows still overlap the end of A.
      const auto hop_out = std::span(aligned).subspan(h * kHop, kHop);
      EXPECT_TRUE(std::all_of(hop_out.begin(), hop_out.end(), [](float v) { return v == 0.0f; }))
          << "aligned hop " << h;
    }
    if (limited) {
      // The last 30 ms of A come out in place, at least the limit's share of them.
      for (std::size_t h = a_end - 3; h < a_end; ++h) {
        EXPECT_GT(hop_db(aligned, h), hop_db(x, h) - 8.0) << "aligned hop " << h;
      }
    }
    // The search reaches 3000 samples, so even a doubled delay of 2880 would be found and reported
    // instead of falling outside the range.
    EXPECT_EQ(testing::best_lag(x, out, 3000), 1440u);
  }
}

TEST(DfTract, AttenuationFactorOnePassesTheInputWhileTheQueuesMove) {
  DfTract t = df_tract_clone(pristine());
  t.attenuation_factor = 1.0f;
  const auto x = noise_hops(3, 0.1f, 6);
  // The probe is advanced once per hop alongside the engine, so its overlap memory matches at each
  // comparison.
  DfDspState probe = t.dsp_states[0];
  std::vector<Complex> expected(481);
  std::vector<float> out(kHop);
  for (std::size_t h = 0; h < 3; ++h) {
    const auto hop = std::span(x).subspan(h * kHop, kHop);
    df_analyze_frame(hop, expected, probe);
    auto lsnr = df_tract_process(t, hop, out);
    ASSERT_TRUE(lsnr);
    EXPECT_EQ(*lsnr, 35.0f);
    // This path returns the current hop bit for bit, without the 1440-sample delay of the other
    // paths, and reports a fixed 35 dB because no encoder ran. The queues still take in the new
    // spectrum, so their history stays current.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), hop.begin()));
    EXPECT_EQ(t.noisy_spectra.at(4), expected);
    EXPECT_EQ(t.masked_spectra.at(6), expected);
  }
  EXPECT_EQ(t.noisy_spectra.size(), 5u);
  EXPECT_EQ(t.masked_spectra.size(), 7u);
  EXPECT_EQ(t.enc_runs, 0u);
}

// Thresholds are inclusive on both sides: 20.0 still runs the deep filter and 20.001 does not. NaN
// opens both gates, so the comparisons must be written to close a gate only when they are true.
// Values below the minimum and above the ERB maximum give the same two flags, although the engine
// removes everything in the first case and passes the spectrum in the second.
TEST(DfTract, LsnrGateTable) {
  struct Case {
    float lsnr;
    bool erb, df;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {-10.001f, false, false}, {-10.0f, true, true}, {0.0f, true, true},      {20.0f, true, true},
      {20.001f, true, false},   {30.0f, true, false}, {30.001f, false, false}, {nan, true, true},
  };
  for (const Case& c : cases) {
    const DfGates g = df_lsnr_gates(c.lsnr, -10.0f, 30.0f, 20.0f);
    EXPECT_EQ(g.erb, c.erb) << c.lsnr;
    EXPECT_EQ(g.df, c.df) << c.lsnr;
  }
}

// The engine applies the gates at their exact boundaries: thresholds are moved onto the local SNR
// that the network reports for a hop, then just past it.
TEST(DfTract, GatesAtTheNetworksOwnLsnr) {
  // Seven hops build up the history and the eighth is replayed from a clone in each case.
  // Identical state and input make the network report an identical SNR, which is why it can be
  // compared with exact equality.
  DfTract base = df_tract_clone(pristine());
  const auto x = noise_hops(8, 0.05f, 8);
  process_all(base, std::span(x).first(7 * kHop));
  const auto hop = std::span(x).subspan(7 * kHop, kHop);
  std::vector<float> out(kHop);
  DfTract probe = df_tract_clone(base);
  const float lsnr = df_tract_process(probe, hop, out).value();
  ASSERT_TRUE(std::isfinite(lsnr));
  // These are the neighbouring representable floats, so a gate that used the wrong kind of
  // comparison would flip in one of the cases.
  const float above = std::nextafter(lsnr, 1e9f), below = std::nextafter(lsnr, -1e9f);

  struct Case {
    const char* what;
    float min_db, max_erb_db, max_df_db;
    bool erb_runs, df_runs, zero_mask;
  };
  // Thresholds of ±1e9 hold a gate fully open or shut, which leaves one boundary under test per
  // row.
  const Case cases[] = {
      {"lsnr at min", lsnr, 1e9f, 1e9f, true, true, false},
      {"lsnr below min", above, 1e9f, 1e9f, false, false, true},
      {"lsnr at max df", -1e9f, 1e9f, lsnr, true, true, false},
      {"lsnr above max df", -1e9f, 1e9f, below, true, false, false},
      {"lsnr at max erb", -1e9f, lsnr, -1e9f, true, false, false},
      {"lsnr above max erb", -1e9f, below, -1e9f, false, false, false},
  };
  for (const Case& c : cases) {
    DfTract t = df_tract_clone(base);
    t.min_lsnr_db = c.min_db;
    t.max_lsnr_erb_db = c.max_erb_db;
    t.max_lsnr_df_db = c.max_df_db;
    const DfSpectrum delayed = t.masked_spectra.at(5);  // position 4 after this hop's shift
    // This copy and the one above must precede the call, which shifts the queue and replaces the
    // overlap memory.
    const std::vector<float> tail = t.dsp_states[0].synthesis_mem;
    EXPECT_EQ(df_tract_process(t, hop, out).value(), lsnr) << c.what;
    EXPECT_EQ(t.erb_dec_runs, base.erb_dec_runs + (c.erb_runs ? 1 : 0)) << c.what;
    EXPECT_EQ(t.df_dec_runs, base.df_dec_runs + (c.df_runs ? 1 : 0)) << c.what;
    if (c.zero_mask) {
      // Every bin zero: the output is only the overlap tail of the previous frame.
      EXPECT_TRUE(all_zero(t.current_spectrum)) << c.what;
      for (std::size_t j = 0; j < kHop; ++j) ASSERT_EQ(out[j], tail[j]) << c.what;
    }
    // Only the last row gets here: with both decoders skipped and no zero mask, the queued
    // spectrum must leave bit-identical.
    if (!c.erb_runs && !c.zero_mask) {
      EXPECT_EQ(t.current_spectrum, delayed) << c.what << ": passes unchanged";
    }
  }
}

// A new spectrum enters at position 6 and is output from position 4, two hops later; the overlap
// of the 960-sample window adds the third hop of delay. On the first hop, position 4 therefore
// still holds an initial zero spectrum.
TEST(DfTract, FirstHopUsesTheZeroSpectrumAtPositionFour) {
  DfTract t = df_tract_clone(pristine());
  const auto x = noise_hops(1, 0.1f, 9);
  // Filled with ones so that a hop left unwritten cannot pass for silence.
  std::vector<float> out(kHop, 1.0f);
  ASSERT_TRUE(df_tract_process(t, x, out));
  // Bins above the deep filter hold the gained zero spectrum; the filter's newest tap alone sees
  // this hop.
  EXPECT_TRUE(all_zero(std::span(t.current_spectrum).subspan(96)));
  DfTract no_df = df_tract_clone(pristine());
  // With the deep filter shut, the low 96 bins also come from the zero spectrum, and the output
  // must be exactly zero.
  no_df.max_lsnr_df_db = -1e9f;
  no_df.max_lsnr_erb_db = 1e9f;
  no_df.min_lsnr_db = -1e9f;
  ASSERT_TRUE(df_tract_process(no_df, x, out));
  EXPECT_TRUE(all_zero(no_df.current_spectrum));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

TEST(DfTract, OutputIsDelayedBy1440Samples) {
  auto speech = testing::speech_48k("Please call me back when you are free this afternoon.");
  ASSERT_TRUE(speech) << speech.error().message;
  // Cut to whole hops, since process_all would leave the output of a remainder at zero.
  speech->resize(speech->size() / kHop * kHop);
  const auto noisy = testing::mix_at_snr(*speech, testing::white_noise(speech->size()), 5.0);
  DfTract t = df_tract_clone(pristine());
  const HopRun run = process_all(t, noisy);
  EXPECT_EQ(testing::best_lag(*speech, run.output, 3000), 1440u);
  // Both counters must have moved, otherwise the lag would only have been shown for bypassed
  // stages.
  EXPECT_GT(t.erb_dec_runs, 0u);
  EXPECT_GT(t.df_dec_runs, 0u);
}

TEST(DfTract, CopiesAreIndependent) {
  DfTract a = df_tract_clone(pristine());
  const auto x = noise_hops(12, 0.05f, 10);
  process_all(a, std::span(x).first(6 * kHop));
  DfTract b = df_tract_clone(a);
  DfTract c = df_tract_clone(a);
  const HopRun ra = process_all(a, std::span(x).subspan(6 * kHop));
  // b runs after a has moved on, and c after both, so any shared queue or memory would make the
  // outputs differ.
  const HopRun rb = process_all(b, std::span(x).subspan(6 * kHop));
  EXPECT_EQ(ra.output, rb.output);
  EXPECT_EQ(ra.lsnr, rb.lsnr);
  // c saw nothing of what a and b processed since the copy.
  const HopRun rc = process_all(c, std::span(x).subspan(6 * kHop));
  EXPECT_EQ(rc.output, ra.output);
  // Processing b once more after a is gone checks that b does not lean on storage that a owned.
  df_tract_drop(std::move(a));
  const HopRun rc2 = process_all(b, std::span(x).first(kHop));
  EXPECT_EQ(rc2.lsnr.size(), 1u);
}

TEST(DfTract, PostFilter) {
  std::vector<Complex> noisy(481, Complex(1.0f, 0.0f));
  std::vector<Complex> enhanced(481, Complex(0.5f, 0.0f));
  // The magnitude of 0.6 + 0.8i is 1, equal to the noisy bin, so nothing was suppressed and the
  // filter must leave it alone. Bin 0 keeps half and is lowered further by 1.02 / 1.04, about 2 %.
  enhanced[1] = Complex(0.6f, 0.8f);  // g = 1
  df_gain_post_filter(noisy, enhanced, 0.02f);
  EXPECT_NEAR(enhanced[0].real(), 0.5f * 1.02f / 1.04f, 1e-6f);
  EXPECT_NEAR(enhanced[0].real() / 0.5f, 0.9808f, 1e-4f);
  EXPECT_NEAR(enhanced[1].real(), 0.6f, 1e-6f);
  EXPECT_NEAR(enhanced[1].imag(), 0.8f, 1e-6f);
  // 481 bins are 120 groups of four plus one, and that last bin is left as it was.
  EXPECT_EQ(enhanced[480], Complex(0.5f, 0.0f)) << "the bin after the last group of four";
  // Over a silent noisy bin g clamps to 1 (unchanged); a removed bin stays zero.
  std::vector<Complex> zero_noisy(4), some(4, Complex(0.0f, 0.0f));
  some[0] = Complex(0.3f, 0.0f);
  df_gain_post_filter(zero_noisy, some, 0.02f);
  EXPECT_EQ(some[0], Complex(0.3f, 0.0f));
  // Here both spectra are zero, so a bare ratio would be 0 / 0; the bin must still come out as
  // zero and not as NaN.
  EXPECT_EQ(some[1], Complex());
}

}  // namespace
}  // namespace nyra::deepfilter
