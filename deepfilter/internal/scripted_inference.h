// A scripted stand-in for the inference engine, for tests of the hop logic that must be exact.
//
// It implements inference.h without reading the graphs: outputs have the DeepFilterNet3 shapes
// (taken from the selected names and the batch axis of the input facts) and scripted values:
// the encoder reports `lsnr`, the ERB decoder gives `mask_gain` for every band, and the
// deep-filter decoder gives the tap `df_tap` the value 1 + 0i and every other tap 0, which
// makes the deep filter a pure delay of (df_order − 1 − df_tap) hops.
#pragma once

namespace nyra::inference::scripted {

struct Script {
  float lsnr = 10.0f;
  float mask_gain = 1.0f;
  int df_tap = 2;
};

// Read at every run; tests set it before processing (single-threaded tests only).
Script& script();

}  // namespace nyra::inference::scripted
