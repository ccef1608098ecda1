#include "src/app/worker_choice.h"

#include <memory>

#include "src/bridge/copy_worker.h"

namespace nyra {

// Until the noise-suppression worker is part of the build, the bridge runs with the copying
// stand-in: the virtual microphone then carries the microphone unchanged, whatever the mode.
NoiseWorkerBody app_noise_worker() { return copy_worker(std::make_shared<CopyWorkerScript>()); }

}  // namespace nyra
