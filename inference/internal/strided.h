// Walks over strided views: the one loop behind Transpose, Slice, Pad, Concat, Gather, broadcasting
// and reductions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nyra::inference {

constexpr std::size_t kMaxRank = 8;

// The odometer behind every strided loop: for each innermost row of the index space `dims` (its
// first `rank` axes), calls row(a, b) with two offsets that advance by their own strides per
// axis. No call when an axis is empty; one call for rank 0.
template <typename F>
void walk_rows(std::size_t rank, const std::array<std::size_t, kMaxRank>& dims,
               const std::array<std::int64_t, kMaxRank>& sa,
               const std::array<std::int64_t, kMaxRank>& sb, std::int64_t a, std::int64_t b,
               F&& row) {
  for (std::size_t ax = 0; ax < rank; ++ax)
    if (dims[ax] == 0) return;
  if (rank == 0) {
    row(a, b);
    return;
  }
  std::array<std::size_t, kMaxRank> idx{};
  for (;;) {
    row(a, b);
    // Advance over the outer axes.
    std::size_t ax = rank - 1;
    for (;;) {
      if (ax == 0) return;
      --ax;
      ++idx[ax];
      a += sa[ax];
      b += sb[ax];
      if (idx[ax] < dims[ax]) break;
      a -= sa[ax] * static_cast<std::int64_t>(dims[ax]);
      b -= sb[ax] * static_cast<std::int64_t>(dims[ax]);
      idx[ax] = 0;
    }
  }
}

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
    const std::size_t inner = rank == 0 ? 1 : dims[rank - 1];
    const std::int64_t ss = rank == 0 ? 1 : src_strides[rank - 1];
    const std::int64_t ds = rank == 0 ? 1 : dst_strides[rank - 1];
    const bool contiguous = ss == 1 && ds == 1;
    walk_rows(rank, dims, src_strides, dst_strides, src_base, dst_base,
              [&](std::int64_t s, std::int64_t d) {
                if (contiguous) {
                  std::memcpy(dst + d, src + s, inner * sizeof(T));
                } else {
                  for (std::size_t k = 0; k < inner; ++k)
                    dst[d + static_cast<std::int64_t>(k) * ds] =
                        src[s + static_cast<std::int64_t>(k) * ss];
                }
              });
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

// A tensor seen as [outer, frames, inner] along its streaming axis, with `kept` frames of memory
// in front of each pulse of `pulse` frames.
struct TimeWindow {
  std::size_t outer = 1;
  std::size_t inner = 1;
  std::size_t kept = 0;
  std::size_t pulse = 1;

  std::size_t state_floats() const { return outer * kept * inner; }
};

}  // namespace nyra::inference
