// The noise-suppression worker the program runs in the bridge.
#pragma once

#include "src/bridge/noise_worker_seam.h"

namespace nyra {

NoiseWorkerBody app_noise_worker();

}  // namespace nyra
