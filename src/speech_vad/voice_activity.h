// The speech detector's interface, as the speech-controlled pipeline uses it.
#pragma once

#include <span>

#include "base/core/error.h"

namespace nyra {

struct SpeechDecision {
  float probability = 0.0f;
  bool speech = false;
};

class VoiceActivity {
 public:
  virtual ~VoiceActivity() = default;
  // Decides on one raw 480-sample hop at 48 kHz. Real-time safe: yes.
  virtual Result<SpeechDecision> process(std::span<const float> hop) = 0;
  // Back to the state after loading; cannot fail.
  virtual void reset() = 0;
};

}  // namespace nyra
