// The virtual cable made by the program itself, where the platform lets a user's program create
// audio devices (a sound server on Linux): a render endpoint whose sound a capture endpoint, the
// virtual microphone, carries to other programs. Where the cable is a driver installed by its own
// installer (Windows), no maker exists and the driver installer's flow applies.
#pragma once

#include "base/core/error.h"

namespace nyra::audio {

// The names both ends show; they pass the cable's name tests.
inline constexpr const char* kMadeCableInputName = "CABLE Input (Nyra NC Virtual Cable)";
inline constexpr const char* kMadeCableOutputName = "CABLE Output (Nyra NC Virtual Cable)";

enum class CableMade { kCreated, kReused };

class VirtualCableMaker {
 public:
  virtual ~VirtualCableMaker() = default;
  // Creates both ends, or keeps the ones that exist, and makes them come back after a restart of
  // the sound server or the next login without the program. Needs no elevation.
  // Thread: a blocking one (talks to the server and writes the user's configuration).
  virtual Result<CableMade> make_cable() = 0;
};

}  // namespace nyra::audio
