/*
 * Turns each incoming hop into one output hop from a fixed number of hops earlier, letting through
 * processed speech and fading the rest to silence. A call stores the input in a ring of slots,
 * asks the detector, steps the speech phase, collects finished results, submits admitted hops,
 * collects again, and finally shows and scales the delayed hop. Results carry no hop index, so
 * they are matched by order to the list of sent hops. A generation number separates one admission
 * from the next. Bumping it and clearing that list have to go together, otherwise late results
 * would land on the wrong hops.
 */
#include "src/source_pipeline/source_pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/core/fault.h"

namespace nyra {

namespace {

// Serves both ways: an idle hop at or above it opens an onset, and a hop below it clears the latch
// that blocks a new onset.
constexpr float kOnsetProbability = 0.2f;
constexpr std::uint64_t kMaxOnsetHops = 29;
// Two hops of 480 samples at the fast release step of 1/960 take the gain from 1 to 0.
constexpr std::uint64_t kHangoverHops = 2;
// With latency 1 and delay 14 the oldest pre-roll hop is 15 back in a ring of 55, so a refused hop
// can wait 39 more hops before its slot is overwritten.
constexpr std::size_t kSpareTimelineSlots = 40;
constexpr std::uint64_t kMissesToFail = 32;
// Failure needs both the miss count and this span, so a burst of quickly processed hops does not
// trip it.
constexpr auto kMissWindow = std::chrono::milliseconds(320);
constexpr float kSamplesPerMs = 48.0f;
constexpr float kFastReleaseStep = 1.0f / 960.0f;
// Means that no result was collected; callers test for it with isfinite.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The per-sample gain step of a ramp lasting `ms`.
float ramp_step(std::uint32_t ms) { return 1.0f / (static_cast<float>(ms) * kSamplesPerMs); }

}  // namespace

SpeechControlTuning choose_speech_control_tuning(bool low_latency, bool hands_free) {
  return low_latency && !hands_free ? kLowLatencySpeechTuning : kDefaultSpeechTuning;
}

// The extra hop leaves the inference thread time to answer after the last hop it needs has been
// sent. Latency 9 with a pre-roll of 8 gives 10.
std::size_t source_output_delay(std::size_t model_latency, std::size_t pre_roll_hops) {
  return std::max(pre_roll_hops, model_latency + 1);
}

std::size_t source_timeline_length(std::size_t model_latency, std::size_t pre_roll_hops) {
  return model_latency + source_output_delay(model_latency, pre_roll_hops) + kSpareTimelineSlots;
}

// The sent-hop list takes its capacity from slots_, so slots_ must stay declared before it.
SourcePipeline::SourcePipeline(std::size_t model_latency, SpeechControlTuning tuning,
                               std::unique_ptr<VoiceActivity> detector, AsyncNcLink link, Clock now)
    : latency_(model_latency),
      delay_(source_output_delay(model_latency, tuning.pre_roll_hops)),
      attack_step_(ramp_step(tuning.attack_ms)),
      release_step_(ramp_step(tuning.release_ms)),
      detector_(std::move(detector)),
      link_(std::move(link)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      slots_(source_timeline_length(model_latency, tuning.pre_roll_hops)),
      in_flight_hops_(slots_.size()) {
  NYRA_ASSERT(model_latency <= kMaxModelLatencyHops);
  NYRA_ASSERT(detector_ != nullptr && link_.shared != nullptr);
  NYRA_ASSERT(tuning.attack_ms > 0 && tuning.release_ms > 0);
  // Adopts the link's current generation, so that requests and results compare equal from the
  // first hop.
  generation_ = link_.shared->generation.load(std::memory_order_acquire);
}

SourcePipeline::~SourcePipeline() { async_nc_shutdown(link_); }

std::uint64_t SourcePipeline::advance_generation() {
  // fetch_add returns the old value, so one is added to get the generation now in force. Results
  // stamped with an earlier one are dropped on receipt.
  generation_ = link_.shared->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  return generation_;
}

// Forgets which hops were sent, so call it after advance_generation; a current result would
// otherwise find no hop waiting. It leaves last_submitted_ to the caller.
void SourcePipeline::clear_admission() {
  in_flight_hops_.clear();
  front_fill_ = 0;
  output_established_ = false;
  missed_hops_ = 0;
  miss_window_start_.reset();
}

void SourcePipeline::enter_hangover(SpeechFlags& flags) {
  phase_ = SpeechPhase::kHangover;
  hangover_hops_ = kHangoverHops;
  // Keeps a lingering middling probability from opening a new onset straight after this one.
  // Confirmed speech still gets through.
  onset_latch_ = true;
  flags.release = true;
}

// Advances the phase by one hop. In the flags, admit sends the hop to processing, speech sets the
// gain target to 1, and release selects the fast fade.
SourcePipeline::SpeechFlags SourcePipeline::step_speech_phase(float p, bool speech) {
  SpeechFlags flags;
  switch (phase_) {
    case SpeechPhase::kIdle:
      if (speech) {
        phase_ = SpeechPhase::kSpeech;
        onset_latch_ = false;
        flags.admit = flags.speech = true;
      } else if (onset_latch_) {
        // The hop that clears the latch stays idle; an onset can open on the next one at the
        // earliest.
        if (p < kOnsetProbability) onset_latch_ = false;
      } else if (p >= kOnsetProbability) {
        phase_ = SpeechPhase::kOnset;
        onset_hops_ = 1;
        // Admitted before speech is confirmed, so that processing has a head start. The output
        // stays silent because the speech flag is not set.
        flags.admit = true;
      }
      break;
    case SpeechPhase::kOnset:
      if (speech) {
        phase_ = SpeechPhase::kSpeech;
        flags.admit = flags.speech = true;
      } else if (++onset_hops_ <= kMaxOnsetHops) {
        // The opening hop counted as 1, so hops 2 to 29 are admitted here and the 30th falls
        // through to the hangover.
        flags.admit = true;
      } else {
        enter_hangover(flags);
      }
      break;
    case SpeechPhase::kSpeech:
      if (speech) {
        flags.admit = flags.speech = true;
      } else {
        enter_hangover(flags);
      }
      break;
    case SpeechPhase::kHangover:
      if (speech) {
        // Entering the hangover closed the admission, so this hop opens a new one, pre-roll
        // included.
        phase_ = SpeechPhase::kSpeech;
        onset_latch_ = false;
        flags.admit = flags.speech = true;
      } else {
        // The entering hop has already released once. A count of 2 releases again, and a count of
        // 1 returns to idle without the flag, which makes two fast-fading hops.
        const std::uint64_t c = hangover_hops_;
        hangover_hops_ = c > 0 ? c - 1 : 0;
        if (c > 1) {
          flags.release = true;
        } else {
          phase_ = SpeechPhase::kIdle;
        }
      }
      break;
  }
  return flags;
}

// Writes one result into the oldest hop still waiting. With front_fill_ at 0, a single pass copies
// a whole hop and pops it.
Result<> SourcePipeline::distribute(const NcResult& result) {
  std::size_t offset = 0;
  while (offset < kHopSize) {
    if (in_flight_hops_.empty()) return fail("Unmatched processing output");
    const std::uint64_t index = in_flight_hops_.front();
    const std::size_t count = std::min(kHopSize - front_fill_, kHopSize - offset);
    TimelineSlot& slot = slot_of(index);
    // A slot reused for a newer hop keeps its own data; the samples are dropped.
    if (slot.index == index && slot.output_fill == front_fill_ && front_fill_ + count <= kHopSize) {
      std::copy_n(result.samples.begin() + static_cast<std::ptrdiff_t>(offset), count,
                  slot.output.begin() + static_cast<std::ptrdiff_t>(front_fill_));
      slot.output_fill += count;
    }
    // The fill position moves on even when the copy was skipped, so the following results stay
    // aligned with their hops.
    front_fill_ += count;
    offset += count;
    if (front_fill_ == kHopSize) {
      in_flight_hops_.pop();
      front_fill_ = 0;
    }
  }
  return {};
}

// Drains the result channel without blocking and returns the value of the last matching result, or
// NaN if there was none.
Result<float> SourcePipeline::collect_results() {
  AsyncNcShared& shared = *link_.shared;
  float value = kNaN;
  for (;;) {
    // Looked at before each receive, so a stored error is reported in preference to the plain
    // disconnect message.
    if (auto text = take_nc_error(shared)) return fail(std::move(*text));
    bool matched = false;
    while (!matched) {
      switch (link_.results.try_receive(result_)) {
        case ReceiveStatus::kClosed:
          return fail("Noise cancellation worker disconnected");
        case ReceiveStatus::kEmpty:
          stats_.nc_processed_samples = shared.processed_samples.load(std::memory_order_relaxed);
          stats_.max_processing_us = shared.max_processing_us.load(std::memory_order_relaxed);
          return value;
        case ReceiveStatus::kReceived:
          // This break leaves the switch alone; matched is still false, so the inner loop receives
          // again.
          if (result_.generation != generation_) break;  // stale: try the next one
          if (auto done = distribute(result_); !done) return std::unexpected(done.error());
          value = result_.value;
          matched = true;
          break;
      }
    }
  }
}

// Sends the hops up to n that have not been sent yet, oldest first. A full queue is not an error:
// the remainder waits for a later call.
Result<> SourcePipeline::submit(std::uint64_t n) {
  AsyncNcShared& shared = *link_.shared;
  const std::uint64_t reach = latency_ + delay_;
  // A fresh admission reaches back latency plus delay, so hop 100 with 1 and 14 starts at 85, and
  // hop 3 is clamped to 0. Otherwise sending continues after the last hop sent.
  const std::uint64_t first =
      last_submitted_.has_value() ? *last_submitted_ + 1 : (n >= reach ? n - reach : 0);
  for (std::uint64_t w = first; w <= n; ++w) {
    const TimelineSlot& slot = slot_of(w);
    // The ring has wrapped and the slot now holds a newer hop, so the wanted input is gone.
    if (slot.index != w) return fail("Expired speech pre-roll");
    // Reserves a place before sending. fetch_add gives the count before this request, so a value
    // already at the limit is undone at once.
    if (shared.in_flight.fetch_add(1, std::memory_order_acq_rel) >= kMaxInFlightRequests) {
      shared.in_flight.fetch_sub(1, std::memory_order_acq_rel);
      stats_.nc_admission_skipped_samples += kHopSize;
      return {};  // retried from `last_submitted` + 1 on a later hop
    }
    if (!link_.requests.has_value()) return fail("Noise cancellation worker stopped");
    request_.samples = slot.input;
    request_.generation = generation_;
    switch (link_.requests->try_send(request_)) {
      case SendStatus::kFull:
        shared.in_flight.fetch_sub(1, std::memory_order_acq_rel);
        stats_.nc_admission_skipped_samples += kHopSize;
        return {};
      case SendStatus::kClosed:
        shared.in_flight.fetch_sub(1, std::memory_order_acq_rel);
        return fail("Noise cancellation worker disconnected");
      case SendStatus::kSent:
        break;
    }
    if (in_flight_hops_.full()) return fail("Source timeline overflow");
    // Recorded after a successful send, which keeps this list in the order in which results come
    // back.
    in_flight_hops_.push(w);
    // Counts each hop older than the current one, including refused hops that go out late.
    if (w < n) stats_.pre_roll_samples += kHopSize;
    last_submitted_ = w;
  }
  return {};
}

// Moves the gain towards the target sample by sample and keeps it between hops, so a ramp
// continues across hop borders.
void SourcePipeline::apply_gain(std::span<float> output, float target, bool release) {
  // The fast step of 1/960 applies in the hangover; a missing hop during speech uses the tuned
  // step instead, 1/1920 for 40 ms.
  const float step_down = release ? kFastReleaseStep : release_step_;
  for (float& sample : output) {
    if (target > gain_) {
      gain_ = std::min(gain_ + attack_step_, 1.0f);
    } else if (gain_ > target) {
      gain_ = std::max(gain_ - step_down, 0.0f);
    }
    sample = std::clamp(sample * gain_, -1.0f, 1.0f);
  }
}

SourcePipeline::Reading SourcePipeline::detect(std::span<const float> input) {
  if (stats_.detector_failed) return {};
  auto decision = detector_->process(input);
  if (!decision || !std::isfinite(decision->probability)) {
    stats_.detector_failed = true;  // latched until reset; every later hop counts as speech
    // The default reading has probability 1 and speech set, so a failed detector lets sound
    // through instead of muting it.
    return {};
  }
  return {decision->probability, decision->speech};
}

// admitting_ still holds the previous hop's decision here, and the comparison with the new flag
// finds the edges where an admission opens or closes.
Result<> SourcePipeline::admit(std::uint64_t n, const SpeechFlags& flags) {
  if (!flags.admit && admitting_) {
    advance_generation();
    clear_admission();
    // Makes the next admission work out its pre-roll afresh instead of continuing from an old hop.
    last_submitted_.reset();
  }
  if (!flags.admit) {
    stats_.nc_skipped_samples += kHopSize;
    return {};
  }
  if (!admitting_) {
    advance_generation();
    clear_admission();
    // Pre-roll hops may have been processed in an earlier admission. Their fill must be 0 again,
    // or distribute would refuse the new samples.
    for (TimelineSlot& slot : slots_) slot.output_fill = 0;
  }
  return submit(n);
}

Result<float> SourcePipeline::show_delayed(std::uint64_t n, const SpeechFlags& flags,
                                           std::span<float> output) {
  // Silence is the default, so each early return leaves a defined output.
  std::fill(output.begin(), output.end(), 0.0f);
  if (n < delay_ || !(gain_ > 0.0f || flags.speech)) return 0.0f;
  const std::uint64_t shown = n - delay_;
  const TimelineSlot& slot = slot_of(shown);
  if (slot.index == shown && slot.output_fill == kHopSize) {
    std::copy(slot.output.begin(), slot.output.end(), output.begin());
    // Speech has ended but the gain is still above 0: the audio stays in the output for the ramp
    // to fade, with 0 as the target.
    if (!flags.speech) return 0.0f;
    // Misses count after the first shown hop, so the start-up of an admission cannot trigger the
    // failure. Each shown hop also restarts the count.
    output_established_ = true;
    missed_hops_ = 0;
    miss_window_start_.reset();
    return 1.0f;
  }
  if (!flags.speech) return 0.0f;
  stats_.nc_missing_samples += kHopSize;
  // Only a hop that was sent and is late counts, and only while the worker has no backlog.
  if (output_established_ && input_live_ && last_submitted_.has_value() &&
      *last_submitted_ >= shown) {
    ++missed_hops_;
    const auto now = now_();
    if (!miss_window_start_.has_value()) miss_window_start_ = now;
    // At 10 ms per hop, the 32nd miss comes 310 ms after the first and passes; the next one, at
    // 320 ms, fails.
    if (missed_hops_ >= kMissesToFail && now - *miss_window_start_ >= kMissWindow) {
      return fail("Noise cancellation cannot keep up with microphone audio");
    }
  }
  return 0.0f;
}

Result<float> SourcePipeline::process(std::span<const float> input, std::span<float> output) {
  if (input.size() != kHopSize || output.size() != kHopSize ||
      !std::all_of(input.begin(), input.end(), [](float s) { return std::isfinite(s); })) {
    return fail("Invalid source audio hop");
  }
  const std::uint64_t n = next_index_;
  TimelineSlot& current = slot_of(n);
  // The slot is filled before admission because submit reads the current hop back from the ring.
  current.index = n;
  std::copy(input.begin(), input.end(), current.input.begin());
  current.output_fill = 0;

  const Reading reading = detect(input);
  const SpeechFlags flags = step_speech_phase(reading.probability, reading.speech);

  // Must come before admit, which may advance the generation and so turn results that are already
  // waiting into stale ones.
  auto first_value = collect_results();
  if (!first_value) return first_value;
  if (auto admitted = admit(n, flags); !admitted) return std::unexpected(admitted.error());
  // Picks up whatever arrived while this hop was being submitted, so that it can be shown without
  // waiting another call.
  auto second_value = collect_results();
  if (!second_value) return second_value;

  // Updated after admit has compared it with the new flag.
  admitting_ = flags.admit;
  stats_.speech = flags.speech;
  stats_.probability = reading.probability;

  // The second collection is the more recent, so its value wins when it has one.
  const float value = std::isfinite(*second_value) ? *second_value : *first_value;
  auto target = show_delayed(n, flags, output);
  if (!target) return target;
  apply_gain(output, *target, flags.release);
  ++next_index_;
  return value;
}

// Returns to the state of a new pipeline, except that input_live_ and the shared in-flight count
// are kept; requests already sent are still outstanding.
Result<> SourcePipeline::reset() {
  advance_generation();
  link_.shared->processed_samples.store(0, std::memory_order_relaxed);
  link_.shared->max_processing_us.store(0, std::memory_order_relaxed);
  detector_->reset();
  onset_hops_ = 0;
  hangover_hops_ = 0;
  phase_ = SpeechPhase::kIdle;
  onset_latch_ = false;
  for (TimelineSlot& slot : slots_) {
    slot.index.reset();
    slot.output_fill = 0;
  }
  clear_admission();
  last_submitted_.reset();
  admitting_ = false;
  next_index_ = 0;
  gain_ = 0.0f;
  stats_ = PipelineStats{};
  return {};
}

}  // namespace nyra
