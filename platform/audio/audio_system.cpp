/*
 * Turns audio error codes into readable text and builds the float wave format the streams use. A
 * failed call's code goes through a table of system messages, and the description joins a platform
 * prefix, the message and the code in hex. Only the prefix and the message for a stopped audio
 * service depend on the platform. Nothing here keeps state, so calls can come in any order.
 */
#include "platform/audio/audio_system.h"

#include <cstdio>

namespace nyra::audio {

namespace {

#ifdef _WIN32
constexpr const char* kFailurePrefix = "Windows returned an error: ";
constexpr const char* kServiceNotRunning = "The Windows audio service is not running.";
#else
// On Linux every call goes to the desktop sound server; naming Windows there would mislead.
constexpr const char* kFailurePrefix = "The sound server returned an error: ";
constexpr const char* kServiceNotRunning = "No sound server is running.";
#endif

// The system's message for the codes the audio stack returns, as Windows words them.
const char* system_message(std::uint32_t code) {
  // The returned strings are literals, so callers may keep the pointer and must not free it.
  switch (code) {
    case kSOk:
      return "The operation completed successfully.";
    case kSFalse:
      return "Incorrect function.";
    case kEFail:
      return "Unspecified error";
    case kEPointer:
      return "Invalid pointer";
    case kEOutOfMemory:
      return "Not enough memory resources are available to complete this operation.";
    case kEInvalidArg:
      return "The parameter is incorrect.";
    case kEAccessDenied:
      return "Access is denied.";
    case kENotFound:
      return "Element not found.";
    case kRpcEChangedMode:
      return "Cannot change thread mode after it is set.";
    case kCoENotInitialized:
      return "CoInitialize has not been called.";
    case kAudclntENotInitialized:
      return "The audio client has not been successfully initialized.";
    case kAudclntEAlreadyInitialized:
      return "The IAudioClient object is already initialized.";
    case kAudclntEDeviceInvalidated:
      return "The audio endpoint device has been unplugged, or the audio hardware or associated "
             "hardware resources have been reconfigured, disabled, removed, or otherwise made "
             "unavailable for use.";
    case kAudclntENotStopped:
      return "The audio stream was not stopped at the time of the call.";
    case kAudclntEBufferTooLarge:
      return "The NumFramesRequested value exceeds the available buffer space.";
    case kAudclntEOutOfOrder:
      return "A previous GetBuffer call is still in effect.";
    case kAudclntEUnsupportedFormat:
      return "The requested sharing mode is not supported.";
    case kAudclntEInvalidSize:
      return "The buffer size is not valid.";
    case kAudclntEDeviceInUse:
      return "The endpoint device is already in use.";
    case kAudclntEServiceNotRunning:
      return kServiceNotRunning;
    case kAudclntEEventHandleNotSet:
      return "The event handle has not been set.";
    case kAudclntEBufferError:
      return "The buffer could not be accessed.";
    default:
      // Null marks a code without an entry; describe() replaces it with "Unknown error" and still
      // prints the number.
      return nullptr;
  }
}

}  // namespace

std::string AudioError::describe() const {
  // "0x" and eight digits take 10 characters plus the terminator, so 16 bytes hold any 32-bit
  // code.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  const char* message = system_message(code);
  std::string text = kFailurePrefix;
  text += message != nullptr ? message : "Unknown error";
  text += " (";
  text += hex;
  text += ")";
  return text;
}

// Sets only the fields that depend on the channel count or rate; tag, sample width and subtype
// keep the defaults of WaveFormat.
WaveFormat float_format(std::uint16_t channels) {
  WaveFormat format;
  format.channels = channels;
  format.samples_per_sec = 48000;
  // Four bytes per 32-bit sample: one channel gives 4 bytes per frame and 192000 per second, two
  // give 8 and 384000. The byte rate below is derived from this value, so it must be set first.
  format.block_align = static_cast<std::uint16_t>(channels * 4);
  format.avg_bytes_per_sec = 48000u * format.block_align;
  // One bit per speaker position: mono sets the lowest bit, stereo the lowest two.
  format.channel_mask = channels == 1 ? 1u : 3u;
  return format;
}

}  // namespace nyra::audio
