// The drift-following queue of cleaned samples in front of a render output.
//
// The microphone and the render endpoint run on independent clocks and cleaned audio arrives in
// bursts. The queue steers its fill towards a target (1,920 samples, 40 ms) by playing up to 0.1 %
// faster or slower with linear interpolation, waits until it holds enough before it plays
// (priming), fades out over 64 frames when it runs dry, and crossfades over 64 frames back into the
// stream after a restart or after old samples had to be thrown away.
//
// Owned and used by one thread (the bridge thread); no lock. Storage is reserved at creation and
// never grows, so no call allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace nyra {

class AudioBuffer {
 public:
  static constexpr std::size_t kTarget = 1920;
  static constexpr std::size_t kFadeFrames = 64;
  static constexpr double kCorrectionGain = 0.002;
  static constexpr double kCorrectionLimit = 0.001;
  static constexpr double kRatioSmoothing = 0.01;

  // `render_buffer_frames`: the render endpoint's buffer size. Limit max(frames, 2,879) + 1,921.
  // Thread: any; real-time safe: no (allocates).
  explicit AudioBuffer(std::size_t render_buffer_frames, std::size_t target = kTarget);

  // Appends samples, discarding the oldest beyond the limit; returns how many were lost.
  // Thread: the owner's; real-time safe: yes.
  std::size_t push(std::span<const float> samples);
  std::size_t len() const { return size_; }

  struct PullCounts {
    std::uint64_t underrun_frames = 0;
    std::uint64_t startup_silence_frames = 0;
    bool operator==(const PullCounts&) const = default;
  };
  // Fills `out` with whole frames of `channels` little-endian 32-bit floats, the mono stream on
  // every channel. A length that is not whole frames, or zero channels, is a fault.
  // Thread: the owner's; real-time safe: yes.
  PullCounts pull_resampled_frames(std::span<std::byte> out, std::size_t channels);

  std::size_t limit() const { return limit_; }
  std::size_t target() const { return target_; }
  double ratio() const { return ratio_; }
  double position() const { return position_; }
  bool primed() const { return primed_; }
  bool started() const { return started_; }

 private:
  float at(std::size_t index) const { return storage_[(head_ + index) & mask_]; }
  void drop_front(std::size_t count);

  std::vector<float> storage_;  // ring of a power of two at least `limit_` samples
  std::size_t mask_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t limit_;
  std::size_t target_;
  double position_ = 0.0;
  double ratio_ = 1.0;
  std::size_t fade_in_left_ = 0;
  std::size_t fade_out_left_ = 0;
  float last_output_ = 0.0f;
  float fade_from_ = 0.0f;
  float fade_out_level_ = 0.0f;
  bool primed_ = false;
  bool started_ = false;
};

}  // namespace nyra
