// Copies between strided views: the one loop behind Transpose, Slice, Pad, Concat and delays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nyra::inference {

constexpr std::size_t kMaxRank = 8;

struct StridedCopy {
  std::size_t rank = 0;
  std::array<std::size_t, kMaxRank> dims{};
  std::array<std::int64_t, kMaxRank> src_strides{};
  std::array<std::int64_t, kMaxRank> dst_strides{};
  std::int64_t src_base = 0;
  std::int64_t dst_base = 0;

  std::size_t count() const {
    std::size_t n = 1;
    for (std::size_t a = 0; a < rank; ++a) n *= dims[a];
    return n;
  }

  template <typename T>
  void run(const T* src, T* dst) const {
    if (count() == 0) return;
    if (rank == 0) {
      dst[dst_base] = src[src_base];
      return;
    }
    const std::size_t last = rank - 1;
    const std::size_t inner = dims[last];
    const bool contiguous = src_strides[last] == 1 && dst_strides[last] == 1;
    std::array<std::size_t, kMaxRank> idx{};
    std::int64_t s = src_base;
    std::int64_t d = dst_base;
    for (;;) {
      if (contiguous) {
        std::memcpy(dst + d, src + s, inner * sizeof(T));
      } else {
        for (std::size_t k = 0; k < inner; ++k)
          dst[d + static_cast<std::int64_t>(k) * dst_strides[last]] =
              src[s + static_cast<std::int64_t>(k) * src_strides[last]];
      }
      // Advance the odometer over the outer axes.
      std::size_t a = last;
      for (;;) {
        if (a == 0) return;
        --a;
        ++idx[a];
        s += src_strides[a];
        d += dst_strides[a];
        if (idx[a] < dims[a]) break;
        s -= src_strides[a] * static_cast<std::int64_t>(dims[a]);
        d -= dst_strides[a] * static_cast<std::int64_t>(dims[a]);
        idx[a] = 0;
      }
    }
  }
};

inline std::vector<std::int64_t> contiguous_strides(const std::vector<std::size_t>& dims) {
  std::vector<std::int64_t> strides(dims.size(), 1);
  for (std::size_t a = dims.size(); a-- > 1;)
    strides[a - 1] = strides[a] * static_cast<std::int64_t>(dims[a]);
  return strides;
}

}  // namespace nyra::inference

namespace nyra::inference {

// A tensor seen as [outer, frames, inner] along its streaming axis. Stateful ops glue the frames
// they keep (`kept`) in front of the new pulse to form a window, and keep the window's tail.
struct TimeWindow {
  std::size_t outer = 1;
  std::size_t inner = 1;
  std::size_t kept = 0;
  std::size_t pulse = 1;

  std::size_t window_floats() const { return outer * (kept + pulse) * inner; }
  std::size_t state_floats() const { return outer * kept * inner; }

  void build(const float* state, const float* in, float* window) const {
    const std::size_t w = (kept + pulse) * inner;
    for (std::size_t o = 0; o < outer; ++o) {
      if (kept != 0) std::memcpy(window + o * w, state + o * kept * inner, kept * inner * 4);
      std::memcpy(window + o * w + kept * inner, in + o * pulse * inner, pulse * inner * 4);
    }
  }
  void keep_tail(const float* window, float* state) const {
    if (kept == 0) return;
    const std::size_t w = (kept + pulse) * inner;
    for (std::size_t o = 0; o < outer; ++o)
      std::memcpy(state + o * kept * inner, window + o * w + pulse * inner, kept * inner * 4);
  }
};

}  // namespace nyra::inference
