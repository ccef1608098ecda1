// Turns a noise mode into its warmed-up processor; the one place where a mode becomes a processor.
//
// Every mode but "passthrough" is warmed up with latency + 1 silent hops and then reset, so that
// the processor's delay counts from the first real hop.
#pragma once

#include <filesystem>
#include <memory>

#include "base/core/error.h"
#include "src/bridge/noise_mode.h"
#include "src/processors/audio_processor.h"

namespace nyra {

// Builds the processor of `mode`; models are read from `resource_dir`/nc. Returns the loader's or
// the warm-up's text unchanged on failure. Thread: the one that will run the processor;
// real-time safe: no.
Result<std::unique_ptr<AudioProcessor>> build_noise_processor(
    const std::filesystem::path& resource_dir, NoiseMode mode);

// Runs latency + 1 silent hops through `processor`, then resets it. The first error releases the
// processor and is returned. Thread: the processor's; real-time safe: no.
Result<std::unique_ptr<AudioProcessor>> warm_up_noise_processor(
    std::unique_ptr<AudioProcessor> processor);

}  // namespace nyra
