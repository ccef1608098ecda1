/*
 * Queues mono samples in a ring and plays them out as interleaved frames, absorbing the difference
 * in pace between the side that pushes and the side that pulls. Pulling waits until enough is
 * queued, then interpolates linearly at a ratio steered to keep the queue near `target_`. When the
 * queue runs dry or overflows, short fades starting from the last output value hide the break.
 * Push and pull change the same members without a lock here, so they must not overlap.
 */
#include "src/audio_buffer/audio_buffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/core/fault.h"

namespace nyra {

namespace {
constexpr std::size_t kLimitFloor = 2879;
constexpr std::size_t kLimitHeadroom = 1921;
constexpr float kFadeStep = 1.0f / 64.0f;
}  // namespace

// The limit is at least 2879 + 1921 = 4800 samples, for which the storage rounds up to 8192. A
// power of two lets `& mask_` wrap indexes, and storage no smaller than the limit keeps a full
// queue from overwriting its head. `mask_` reads `storage_`, so `storage_` must be declared first.
AudioBuffer::AudioBuffer(std::size_t render_buffer_frames, std::size_t target)
    : storage_(std::bit_ceil(std::max(render_buffer_frames, kLimitFloor) + kLimitHeadroom), 0.0f),
      mask_(storage_.size() - 1),
      limit_(std::max(render_buffer_frames, kLimitFloor) + kLimitHeadroom),
      target_(target) {}

// `count` must not exceed `size_`, which is unsigned and would wrap.
void AudioBuffer::drop_front(std::size_t count) {
  head_ = (head_ + count) & mask_;
  size_ -= count;
}

// Keeps the newest samples and returns how many were lost. With a limit of 4800 and 100 queued,
// pushing 5000 gives an excess of 300: the 100 queued go first, then the first 200 new ones are
// skipped.
std::size_t AudioBuffer::push(std::span<const float> samples) {
  const std::size_t n = samples.size();
  const std::size_t excess = size_ + n > limit_ ? size_ + n - limit_ : 0;
  const std::size_t lost_queued = std::min(excess, size_);
  drop_front(lost_queued);
  const std::size_t skipped_new = excess - lost_queued;
  for (std::size_t i = skipped_new; i < n; ++i) {
    storage_[(head_ + size_) & mask_] = samples[i];
    ++size_;
  }
  if (excess > 0) {
    // Continue from where the listener is, not from a jump.
    position_ = 0.0;
    fade_from_ = last_output_;
    fade_in_left_ = kFadeFrames;
  }
  return excess;
}

AudioBuffer::PullCounts AudioBuffer::pull_resampled_frames(std::span<std::byte> out,
                                                           std::size_t channels) {
  NYRA_ASSERT(channels > 0);
  NYRA_ASSERT(out.size() % (channels * sizeof(float)) == 0);
  const std::size_t frames = out.size() / (channels * sizeof(float));
  if (frames == 0) return {};

  std::byte* const data = out.data();
  auto write = [&](std::size_t frame, float value) {
    std::byte* at_frame = data + frame * channels * sizeof(float);
    if (channels == 2) {
      const float pair[2] = {value, value};
      std::memcpy(at_frame, pair, sizeof pair);
      return;
    }
    for (std::size_t c = 0; c < channels; ++c) {
      std::memcpy(at_frame + c * sizeof(float), &value, sizeof(float));
    }
  };

  if (!primed_) {
    // With a target, playback waits for this pull's frames, the target and one more sample: 480
    // frames and a target of 960 need 1441.
    const std::size_t threshold = target_ > 0 ? frames + target_ + 1 : 1;
    if (size_ < threshold) {
      float value = last_output_;
      for (std::size_t i = 0; i < frames; ++i) {
        if (fade_out_left_ > 0) --fade_out_left_;
        value = static_cast<float>(fade_out_left_) * fade_out_level_ * kFadeStep;
        write(i, value);
      }
      last_output_ = value;
      return started_ ? PullCounts{frames, 0} : PullCounts{0, frames};
    }
    primed_ = true;
    fade_out_left_ = 0;
    // The very first start has no earlier sound to blend from, so it gets no fade-in.
    if (started_) {
      fade_from_ = last_output_;
      fade_in_left_ = kFadeFrames;
    }
  }

  if (target_ > 0) {
    // Compares what this pull would leave with the target: 1200 queued, 480 frames and a target of
    // 480 give 0.5. A positive value speeds up reading to drain the queue, a negative one slows
    // it. Converting before subtracting keeps a shortfall from wrapping.
    const double x =
        (static_cast<double>(size_) - static_cast<double>(frames) - static_cast<double>(target_)) /
        static_cast<double>(target_);
    const double correction = std::clamp(x * kCorrectionGain, -kCorrectionLimit, kCorrectionLimit);
    ratio_ += (1.0 + correction - ratio_) * kRatioSmoothing;
  }

  // The loop works on locals: the output bytes may alias any member, which would otherwise be
  // reloaded after every store.
  const float* const storage = storage_.data();
  const std::size_t mask = mask_;
  std::size_t head = head_;
  std::size_t size = size_;
  double position = position_;
  double ratio = ratio_;
  std::size_t fade_in_left = fade_in_left_;
  std::size_t fade_out_left = fade_out_left_;
  const float fade_from = fade_from_;
  float fade_out_level = fade_out_level_;
  bool primed = primed_;
  bool started = started_;

  std::uint64_t underruns = 0;
  bool ran_dry = false;
  float value = last_output_;
  for (std::size_t i = 0; i < frames; ++i) {
    if (size > 0) {
      const float a = storage[head];
      const float b = size > 1 ? storage[(head + 1) & mask] : a;
      value = a + static_cast<float>(position) * (b - a);
      // Truncation is the floor for the non-negative sums that can occur.
      const double sum = position + ratio;
      // Capped at `size` so the queue cannot go below empty. Position 0.5 with ratio 1.75 sums to
      // 2.25, which steps 2 samples and keeps 0.25.
      const std::size_t step = sum <= 0.0 ? 0 : std::min(static_cast<std::size_t>(sum), size);
      head = (head + step) & mask;
      size -= step;
      position = position + ratio - static_cast<double>(step);
      started = true;
      if (fade_in_left > 0) {
        // The weight of the new sound starts at 1/64 and grows by 1/64 per frame.
        const float w = static_cast<float>(kFadeFrames + 1 - fade_in_left) * kFadeStep;
        value = value * w + (1.0f - w) * fade_from;
        --fade_in_left;
      }
    } else {
      if (!ran_dry) {
        ran_dry = true;
        fade_out_level = value;  // the previous frame's value (last output on the first frame)
        fade_in_left = 0;
        fade_out_left = kFadeFrames;
      }
      // Makes the next pull wait for the full threshold again, instead of playing each small push
      // as it arrives and running dry repeatedly.
      primed = false;
      position = 0.0;
      ratio = 1.0;
      if (fade_out_left > 0) --fade_out_left;
      value = static_cast<float>(fade_out_left) * fade_out_level * kFadeStep;
      ++underruns;
    }
    write(i, value);
  }
  head_ = head;
  size_ = size;
  position_ = position;
  ratio_ = ratio;
  fade_in_left_ = fade_in_left;
  fade_out_left_ = fade_out_left;
  fade_out_level_ = fade_out_level;
  primed_ = primed;
  started_ = started;
  // Stored after any fade was applied, so the next fade starts from the value actually written.
  last_output_ = value;
  return PullCounts{underruns, 0};
}

}  // namespace nyra
