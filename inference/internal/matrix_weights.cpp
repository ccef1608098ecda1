// Constant matrices of the matrix-vector products, in f32 or in 8 or 16 bits per weight with one
// scale per row. Streaming one frame at a time reads every weight once per run, so a run's cost
// follows the bytes the weights take and the instructions that widen them. The narrow forms keep a
// quarter or half of the bytes and multiply them by the vector rounded to 16 bits (one scale for
// the vector: steps of 1/32767 of its largest magnitude), summing exactly in integers (8 bits) or
// block by block in f32 (16 bits), so the rounding of the weights is nearly the only change to the
// results.
#include <algorithm>
#include <cmath>
#include <limits>

#include "inference/internal/ops.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace nyra::inference {
namespace {

// Columns per block of the 8-bit layout: a panel of four rows is stored as [cols/16][4][16], then
// the last cols%16 columns as [4][cols%16].
constexpr std::size_t kBlock = 16;
// Columns per pass of the integer sums: a product is below 2^22.1 (127 · 32767), so 4,096 columns
// keep every 32-bit partial sum of the kernels (each lane adds a sixteenth of them, in pairs)
// below 2^31.
constexpr std::size_t kPassColumns = 4096;

// The vector in 16-bit steps; returns the step: 0 for a zero vector, NaN when an entry is not
// finite (the caller then sums in f32, so the products carry it as the f32 kernels do).
float round_plain(const float* x, std::int16_t* xq, std::size_t n) {
  float largest = 0.0f;
  bool finite = true;
  for (std::size_t k = 0; k < n; ++k) {
    finite = finite && std::isfinite(x[k]);
    largest = std::max(largest, std::fabs(x[k]));
  }
  if (!finite) return std::numeric_limits<float>::quiet_NaN();
  if (largest == 0.0f) return 0.0f;
  const float step = largest / 32767.0f;
  const float inverse = 32767.0f / largest;
  // Half away from zero; |x| · inverse never passes 32767 by more than rounding.
  for (std::size_t k = 0; k < n; ++k) {
    const float v = std::min(std::fabs(x[k]) * inverse + 0.5f, 32767.0f);
    const auto magnitude = static_cast<std::int16_t>(v);
    xq[k] = x[k] < 0.0f ? static_cast<std::int16_t>(-magnitude) : magnitude;
  }
  return step;
}

#if defined(__x86_64__)
// The portable passes use SSE2, which every x86-64 processor has: pmaddwd multiplies eight pairs of
// 16-bit values and adds neighbours into four exact 32-bit sums.

// Sum of four f32 lanes.
inline float hsum128(__m128 v) {
  const __m128 pair = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// One pass of at most kPassColumns columns (a multiple of kBlock), for every row.
void pass_plain(float* __restrict y, const std::int8_t* __restrict q, const float* __restrict scale,
                const std::int16_t* __restrict xq, float step, std::size_t rows, std::size_t cols,
                std::size_t from, std::size_t count) {
  for (std::size_t r = 0; r < rows; r += 4) {
    const std::int8_t* p = q + r * cols + from * 4;
    // The low and the high half of each block in sums of their own: eight lanes per row, each
    // adding two products per block, as the AVX2 pass does, so a pass of kPassColumns columns
    // stays below 2^31 (four products per lane would not).
    __m128i lo[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                     _mm_setzero_si128()};
    __m128i hi[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                     _mm_setzero_si128()};
    for (std::size_t k = 0; k < count; k += kBlock, p += 4 * kBlock) {
      const __m128i xl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xq + k));
      const __m128i xh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xq + k + 8));
      for (std::size_t i = 0; i < 4; ++i) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * kBlock));
        // Each byte twice in a 16-bit lane, shifted down with its sign.
        const __m128i wl = _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8);
        const __m128i wh = _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8);
        lo[i] = _mm_add_epi32(lo[i], _mm_madd_epi16(wl, xl));
        hi[i] = _mm_add_epi32(hi[i], _mm_madd_epi16(wh, xh));
      }
    }
    for (std::size_t i = 0; i < 4 && r + i < rows; ++i)
      y[r + i] +=
          scale[r + i] * step * hsum128(_mm_add_ps(_mm_cvtepi32_ps(lo[i]), _mm_cvtepi32_ps(hi[i])));
  }
}

// As pass_plain for 16-bit weights (at most ±16383, so a pair of products stays below 2^31); each
// block's sums go to f32 sums, since 32-bit ones would overflow within a few blocks.
void pass16_plain(float* __restrict y, const std::int16_t* __restrict q,
                  const float* __restrict scale, const std::int16_t* __restrict xq, float step,
                  std::size_t rows, std::size_t cols, std::size_t from, std::size_t count) {
  for (std::size_t r = 0; r < rows; r += 4) {
    const std::int16_t* p = q + r * cols + from * 4;
    __m128 a[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (std::size_t k = 0; k < count; k += kBlock, p += 4 * kBlock) {
      const __m128i xl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xq + k));
      const __m128i xh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xq + k + 8));
      for (std::size_t i = 0; i < 4; ++i) {
        const auto* w = reinterpret_cast<const __m128i*>(p + i * kBlock);
        const __m128i sums = _mm_add_epi32(_mm_madd_epi16(_mm_loadu_si128(w), xl),
                                           _mm_madd_epi16(_mm_loadu_si128(w + 1), xh));
        a[i] = _mm_add_ps(a[i], _mm_cvtepi32_ps(sums));
      }
    }
    for (std::size_t i = 0; i < 4 && r + i < rows; ++i)
      y[r + i] += scale[r + i] * step * hsum128(a[i]);
  }
}
#else
// One pass of at most kPassColumns columns (a multiple of kBlock), for every row. 16-bit weights
// are at most ±16383, so a pair of products stays below 2^31; their sums are exact in 64 bits.
template <typename Weight, typename Sum>
void pass_portable(float* __restrict y, const Weight* __restrict q, const float* __restrict scale,
                   const std::int16_t* __restrict xq, float step, std::size_t rows,
                   std::size_t cols, std::size_t from, std::size_t count) {
  for (std::size_t r = 0; r < rows; r += 4) {
    const Weight* p = q + r * cols + from * 4;
    Sum s[4][kBlock] = {};
    for (std::size_t k = 0; k < count; k += kBlock, p += 4 * kBlock)
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < kBlock; ++j)
          s[i][j] += static_cast<std::int32_t>(p[kBlock * i + j]) * xq[k + j];
    for (std::size_t i = 0; i < 4 && r + i < rows; ++i) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < kBlock; ++j) sum += static_cast<float>(s[i][j]);
      y[r + i] += scale[r + i] * step * sum;
    }
  }
}
constexpr auto pass_plain = pass_portable<std::int8_t, std::int32_t>;
constexpr auto pass16_plain = pass_portable<std::int16_t, std::int64_t>;

#endif

#if defined(__x86_64__) && defined(__GNUC__)
// y[r..r+4) += scale · step · (the lane sums of a0…a3), the four sums reduced side by side.
__attribute__((target("avx2,fma"))) inline void add_panel(float* y, const float* scale, float step,
                                                          std::size_t r, std::size_t rows,
                                                          __m256 a0, __m256 a1, __m256 a2,
                                                          __m256 a3) {
  const __m256 pairs = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
  const __m128 sums = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
  const __m128 scaled = _mm_mul_ps(_mm_mul_ps(sums, _mm_loadu_ps(scale + r)), _mm_set1_ps(step));
  if (r + 4 <= rows) {
    _mm_storeu_ps(y + r, _mm_add_ps(_mm_loadu_ps(y + r), scaled));
    return;
  }
  alignas(16) float s[4];
  _mm_store_ps(s, scaled);
  for (std::size_t i = 0; r + i < rows; ++i) y[r + i] += s[i];
}

// Sixteen weights of one row widened to 16 bits.
__attribute__((target("avx2,fma"))) inline __m256i widen16(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// As round_plain for a multiple of sixteen entries, rounding half to even.
__attribute__((target("avx2,fma"))) float round_avx2(const float* x, std::int16_t* xq,
                                                     std::size_t n) {
  const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 largest = _mm256_setzero_ps();
  // A NaN or an infinity shows as an exponent of all ones.
  __m256i exponents = _mm256_setzero_si256();
  for (std::size_t k = 0; k < n; k += 8) {
    const __m256 m = _mm256_and_ps(_mm256_loadu_ps(x + k), magnitude_mask);
    largest = _mm256_max_ps(largest, m);
    exponents = _mm256_or_si256(
        exponents,
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(m), _mm256_set1_epi32(0x7f800000)),
                           _mm256_set1_epi32(0x7f800000)));
  }
  if (!_mm256_testz_si256(exponents, exponents)) return std::numeric_limits<float>::quiet_NaN();
  __m128 top = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
  top = _mm_max_ps(top, _mm_movehl_ps(top, top));
  top = _mm_max_ss(top, _mm_movehdup_ps(top));
  const float most = _mm_cvtss_f32(top);
  if (most == 0.0f) return 0.0f;
  const __m256 inverse = _mm256_set1_ps(32767.0f / most);
  for (std::size_t k = 0; k < n; k += 16) {
    const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + k), inverse));
    const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + k + 8), inverse));
    // packs works within 128-bit halves: put the four quarters back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(xq + k), packed);
  }
  return most / 32767.0f;
}

// The dot-product step of the 8-bit passes: acc + the pair sums of w · x (sixteen 16-bit
// products, eight exact 32-bit sums).
struct MaddStep {
  __attribute__((target("avx2,fma"), always_inline)) static inline __m256i add(__m256i acc,
                                                                               __m256i w,
                                                                               __m256i x) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(w, x));
  }
};

// The same step in one AVX-VNNI instruction (vpdpwssd). Written as the instruction itself: the
// pass that uses it is compiled for AVX2 alone, so that the compiler cannot put AVX-VNNI
// anywhere else, and is chosen only where cpuid reports AVX-VNNI.
struct VnniStep {
  __attribute__((target("avx2,fma"), always_inline)) static inline __m256i add(__m256i acc,
                                                                               __m256i w,
                                                                               __m256i x) {
    __asm__("%{vex%} vpdpwssd %2, %1, %0" : "+x"(acc) : "x"(w), "x"(x));
    return acc;
  }
};

// One pass over panels of four rows; Step adds one block's products to a row's sums. Each row keeps
// two sums, for the even and the odd blocks: the dot-product step takes several cycles, and four
// chains alone would leave the multipliers idle much of the time while the weights are in cache.
template <typename Step>
__attribute__((target("avx2,fma"))) void pass_avx2(float* __restrict y,
                                                   const std::int8_t* __restrict q,
                                                   const float* __restrict scale,
                                                   const std::int16_t* __restrict xq, float step,
                                                   std::size_t rows, std::size_t cols,
                                                   std::size_t from, std::size_t count) {
  for (std::size_t r = 0; r < rows; r += 4) {
    const std::int8_t* p = q + r * cols + from * 4;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    __m256i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    std::size_t k = 0;
    for (; k + 2 * kBlock <= count; k += 2 * kBlock, p += 8 * kBlock) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + k));
      const __m256i xw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + k + kBlock));
      a0 = Step::add(a0, widen16(p), xv);
      a1 = Step::add(a1, widen16(p + kBlock), xv);
      a2 = Step::add(a2, widen16(p + 2 * kBlock), xv);
      a3 = Step::add(a3, widen16(p + 3 * kBlock), xv);
      b0 = Step::add(b0, widen16(p + 4 * kBlock), xw);
      b1 = Step::add(b1, widen16(p + 5 * kBlock), xw);
      b2 = Step::add(b2, widen16(p + 6 * kBlock), xw);
      b3 = Step::add(b3, widen16(p + 7 * kBlock), xw);
    }
    if (k < count) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + k));
      a0 = Step::add(a0, widen16(p), xv);
      a1 = Step::add(a1, widen16(p + kBlock), xv);
      a2 = Step::add(a2, widen16(p + 2 * kBlock), xv);
      a3 = Step::add(a3, widen16(p + 3 * kBlock), xv);
    }
    // Each lane of a and b holds part of the same lane's sum of the whole pass, so theirs stays
    // below 2^31 as well.
    add_panel(y, scale, step, r, rows, _mm256_cvtepi32_ps(_mm256_add_epi32(a0, b0)),
              _mm256_cvtepi32_ps(_mm256_add_epi32(a1, b1)),
              _mm256_cvtepi32_ps(_mm256_add_epi32(a2, b2)),
              _mm256_cvtepi32_ps(_mm256_add_epi32(a3, b3)));
  }
}

__attribute__((target("avx2,fma"))) inline __m256i load(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// One block's pair sums of 16-bit weights and vector, in f32.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 block16(const std::int16_t* w,
                                                                         __m256i xv) {
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(load(w), xv));
}

// 16-bit weights multiply the vector straight from memory; each block's pair sums go to f32
// sums, since 32-bit ones would overflow within a few blocks. Even and odd blocks keep sums of
// their own, as in pass_avx2.
__attribute__((target("avx2,fma"))) void pass16_avx2(float* __restrict y,
                                                     const std::int16_t* __restrict q,
                                                     const float* __restrict scale,
                                                     const std::int16_t* __restrict xq, float step,
                                                     std::size_t rows, std::size_t cols,
                                                     std::size_t from, std::size_t count) {
  for (std::size_t r = 0; r < rows; r += 4) {
    const std::int16_t* p = q + r * cols + from * 4;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    std::size_t k = 0;
    for (; k + 2 * kBlock <= count; k += 2 * kBlock, p += 8 * kBlock) {
      const __m256i xv = load(xq + k);
      const __m256i xw = load(xq + k + kBlock);
      a0 = _mm256_add_ps(a0, block16(p, xv));
      a1 = _mm256_add_ps(a1, block16(p + kBlock, xv));
      a2 = _mm256_add_ps(a2, block16(p + 2 * kBlock, xv));
      a3 = _mm256_add_ps(a3, block16(p + 3 * kBlock, xv));
      b0 = _mm256_add_ps(b0, block16(p + 4 * kBlock, xw));
      b1 = _mm256_add_ps(b1, block16(p + 5 * kBlock, xw));
      b2 = _mm256_add_ps(b2, block16(p + 6 * kBlock, xw));
      b3 = _mm256_add_ps(b3, block16(p + 7 * kBlock, xw));
    }
    if (k < count) {
      const __m256i xv = load(xq + k);
      a0 = _mm256_add_ps(a0, block16(p, xv));
      a1 = _mm256_add_ps(a1, block16(p + kBlock, xv));
      a2 = _mm256_add_ps(a2, block16(p + 2 * kBlock, xv));
      a3 = _mm256_add_ps(a3, block16(p + 3 * kBlock, xv));
    }
    add_panel(y, scale, step, r, rows, _mm256_add_ps(a0, b0), _mm256_add_ps(a1, b1),
              _mm256_add_ps(a2, b2), _mm256_add_ps(a3, b3));
  }
}
#endif

using PassFn = MatrixWeights::PassFn;
using RoundFn = MatrixWeights::RoundFn;

#if defined(__x86_64__) && defined(__GNUC__)
// AVX-VNNI: leaf 7, sub-leaf 1, EAX bit 4 (asked directly: not every compiler's
// __builtin_cpu_supports knows the name). The AVX state it needs is the one AVX2 needs.
bool vnni_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0 && (a & (1u << 4)) != 0;
}
#endif

// The passes take the weights untyped, so one member serves both widths.
template <typename T, void (*Pass)(float*, const T*, const float*, const std::int16_t*, float,
                                   std::size_t, std::size_t, std::size_t, std::size_t)>
void untyped(float* y, const void* q, const float* scale, const std::int16_t* xq, float step,
             std::size_t rows, std::size_t cols, std::size_t from, std::size_t count) {
  Pass(y, static_cast<const T*>(q), scale, xq, step, rows, cols, from, count);
}

PassFn pass_kernel(WeightPrecision precision, bool wide, bool dot_products) {
  const bool eight = precision == WeightPrecision::kInt8;
#if defined(__x86_64__) && defined(__GNUC__)
  if (eight && wide && dot_products && wide_vectors_available() && vnni_available())
    return untyped<std::int8_t, pass_avx2<VnniStep>>;
  if (wide && wide_vectors_available())
    return eight ? untyped<std::int8_t, pass_avx2<MaddStep>> : untyped<std::int16_t, pass16_avx2>;
#endif
  (void)wide;
  (void)dot_products;
  return eight ? untyped<std::int8_t, pass_plain> : untyped<std::int16_t, pass16_plain>;
}

RoundFn round_kernel(bool wide) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide && wide_vectors_available()) return round_avx2;
#endif
  (void)wide;
  return round_plain;
}

// Index of column c of row r in the panel layout.
std::size_t narrow_index(std::size_t r, std::size_t c, std::size_t cols) {
  const std::size_t c16 = cols - cols % kBlock;
  const std::size_t tail = cols % kBlock;
  const std::size_t panel = r / 4 * 4 * cols;
  return c < c16 ? panel + (c / kBlock) * 4 * kBlock + (r % 4) * kBlock + c % kBlock
                 : panel + c16 * 4 + (r % 4) * tail + (c - c16);
}

// Each row's largest magnitude maps to ±limit; the rounding error of a weight is then at most half
// a step of its own row, whatever the other rows hold.
template <typename T>
std::vector<T> narrow_rows(const float* w, std::size_t rows, std::size_t cols, float limit,
                           std::vector<float>& scale) {
  std::vector<T> q((rows + 3) / 4 * 4 * cols, 0);
  scale.assign((rows + 3) / 4 * 4, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = w + r * cols;
    float largest = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) largest = std::max(largest, std::fabs(row[c]));
    scale[r] = largest / limit;
    for (std::size_t c = 0; c < cols; ++c) {
      const float v = largest > 0.0f ? std::nearbyint(row[c] / scale[r]) : 0.0f;
      q[narrow_index(r, c, cols)] = static_cast<T>(std::clamp(v, -limit, limit));
    }
  }
  return q;
}

}  // namespace

MatrixWeights::MatrixWeights(const float* w, std::size_t rows, std::size_t cols,
                             WeightPrecision precision, bool wide, bool dot_products)
    : rows_(rows), cols_(cols) {
  if (precision == WeightPrecision::kF32) {
    f32_ = pack_matrix(w, rows, cols);
    gemv_f32_ = vector_kernels(wide).gemv;
    return;
  }
  if (precision == WeightPrecision::kInt8)
    q8_ = narrow_rows<std::int8_t>(w, rows, cols, 127.0f, scale_);
  else
    q16_ = narrow_rows<std::int16_t>(w, rows, cols, 16383.0f, scale_);
  pass_ = pass_kernel(precision, wide, dot_products);
  round_ = round_kernel(wide);
}

void MatrixWeights::gemv(float* y, const float* x) const {
  if (gemv_f32_ != nullptr) {
    gemv_f32_(y, f32_.data(), x, rows_, cols_);
    return;
  }
  const void* q = q8_.empty() ? static_cast<const void*>(q16_.data()) : q8_.data();
  const std::size_t c16 = cols_ - cols_ % kBlock;
  // One pass at a time through a fixed buffer on the stack: no allocation, any width.
  alignas(32) std::int16_t xq[kPassColumns];
  for (std::size_t from = 0; from < c16; from += kPassColumns) {
    const std::size_t count = std::min(kPassColumns, c16 - from);
    const float step = round_(x + from, xq, count);
    if (std::isnan(step))
      sum_in_f32(y, x, from, count);
    else if (step > 0.0f)
      pass_(y, q, scale_.data(), xq, step, rows_, cols_, from, count);
  }
  if (c16 < cols_) sum_in_f32(y, x, c16, cols_ - c16);
}

void MatrixWeights::sum_in_f32(float* y, const float* x, std::size_t from,
                               std::size_t count) const {
  for (std::size_t r = 0; r < rows_; ++r) {
    float s = 0.0f;
    for (std::size_t c = from; c < from + count; ++c) {
      const std::size_t at = narrow_index(r, c, cols_);
      s += static_cast<float>(q8_.empty() ? q16_[at] : q8_[at]) * x[c];
    }
    y[r] += scale_[r] * s;
  }
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Pair lanes of X the products take from a buffer on the stack (32 KB): 64 channels by 256
// positions.
constexpr std::size_t kPointwiseLanes = 8192;
// Rows of W per block of the pointwise products: six rows by sixteen positions keep twelve sums
// in registers beside the two input vectors and the broadcast weight pair.
constexpr std::size_t kPointwiseRows = 6;

std::size_t round_up8(std::size_t n) { return (n + 7) / 8 * 8; }

// Rounds X (k rows of n) to 16-bit steps of one size, pairs of channels side by side in 32-bit
// lanes: lane j of pair row p holds channel 2p (low half) and 2p + 1 (high half) at position j,
// zeros past the last channel and from position n to the next multiple of eight. Returns the
// step: 0 for a zero X, NaN when a value is not finite.
__attribute__((target("avx2,fma"))) float round_pairs(const float* const* x, std::size_t k,
                                                      std::size_t n, std::int32_t* out) {
  const std::size_t n8 = n - n % 8;
  const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i exponent_mask = _mm256_set1_epi32(0x7f800000);
  __m256 largest = _mm256_setzero_ps();
  // A NaN or an infinity shows as an exponent of all ones (max_ps alone would drop a NaN).
  __m256i exponents = _mm256_setzero_si256();
  float largest_tail = 0.0f;
  bool finite = true;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < n8; j += 8) {
      const __m256 m = _mm256_and_ps(_mm256_loadu_ps(x[c] + j), magnitude_mask);
      largest = _mm256_max_ps(largest, m);
      exponents = _mm256_or_si256(
          exponents, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(m), exponent_mask),
                                        exponent_mask));
    }
    for (std::size_t j = n8; j < n; ++j) {
      finite = finite && std::isfinite(x[c][j]);
      largest_tail = std::max(largest_tail, std::fabs(x[c][j]));
    }
  }
  finite = finite && _mm256_testz_si256(exponents, exponents);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  float most = largest_tail;
  for (float v : lanes) most = std::max(most, v);
  if (!finite) return std::numeric_limits<float>::quiet_NaN();
  if (most == 0.0f) return 0.0f;
  const float inverse = 32767.0f / most;
  const __m256 inv = _mm256_set1_ps(inverse);
  const std::size_t stride = round_up8(n);
  for (std::size_t p = 0; p < (k + 1) / 2; ++p) {
    const float* lo = x[2 * p];
    const float* hi = 2 * p + 1 < k ? x[2 * p + 1] : nullptr;
    std::int32_t* row = out + p * stride;
    for (std::size_t j = 0; j < n8; j += 8) {
      const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(lo + j), inv));
      const __m256i b = hi != nullptr
                            ? _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(hi + j), inv))
                            : _mm256_setzero_si256();
      // Low 16 bits from a, high 16 bits from b (both within ±32767).
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + j),
                          _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xaa));
    }
    for (std::size_t j = n8; j < stride; ++j) {
      // Half to even, as cvtps does.
      const auto a = j < n ? static_cast<std::int32_t>(std::nearbyint(lo[j] * inverse)) : 0;
      const auto b =
          j < n && hi != nullptr ? static_cast<std::int32_t>(std::nearbyint(hi[j] * inverse)) : 0;
      row[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) & 0xffffu) |
               static_cast<std::int32_t>(static_cast<std::uint32_t>(b) << 16);
    }
  }
  return most / 32767.0f;
}

// Rows [0, R) of Y at positions [j, j + 8·V): bias + scale · step · the integer sums over `pairs`
// pair rows, at least zero when Relu; only the first `valid` positions are written.
template <std::size_t R, std::size_t V, bool Relu>
__attribute__((target("avx2,fma"))) inline void pointwise_block(
    float* y, std::size_t n, const std::int32_t* w, const std::int32_t* xp, std::size_t pairs,
    std::size_t stride, std::size_t j, const float* scale, float step, const float* bias,
    std::size_t valid) {
  __m256i acc[R][V];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_si256();
  for (std::size_t p = 0; p < pairs; ++p, w += R) {
    __m256i xv[V];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v)
      xv[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + p * stride + j + 8 * v));
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const __m256i wv = _mm256_set1_epi32(w[r]);
#pragma GCC unroll 2
      for (std::size_t v = 0; v < V; ++v) acc[r][v] = VnniStep::add(acc[r][v], wv, xv[v]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    const __m256 sr = _mm256_set1_ps(scale[r] * step);
    const __m256 b = _mm256_set1_ps(bias != nullptr ? bias[r] : 0.0f);
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
      __m256 out = _mm256_fmadd_ps(sr, _mm256_cvtepi32_ps(acc[r][v]), b);
      if constexpr (Relu) out = _mm256_max_ps(out, _mm256_setzero_ps());
      if (8 * v + 8 <= valid) {
        _mm256_storeu_ps(y + r * n + j + 8 * v, out);
      } else if (8 * v < valid) {
        alignas(32) float part[8];
        _mm256_store_ps(part, out);
        std::copy(part, part + (valid - 8 * v), y + r * n + j + 8 * v);
      }
    }
  }
}

// One block of R rows over every position: sixteen at a time, then eight.
template <std::size_t R, bool Relu>
__attribute__((target("avx2,fma"))) void pointwise_rows(float* y, std::size_t n,
                                                        const std::int32_t* w,
                                                        const std::int32_t* xp, std::size_t pairs,
                                                        const float* scale, float step,
                                                        const float* bias) {
  const std::size_t stride = round_up8(n);
  std::size_t j = 0;
  for (; j + 16 <= stride; j += 16)
    pointwise_block<R, 2, Relu>(y, n, w, xp, pairs, stride, j, scale, step, bias,
                                std::min<std::size_t>(16, n - j));
  if (j < stride)
    pointwise_block<R, 1, Relu>(y, n, w, xp, pairs, stride, j, scale, step, bias, n - j);
}

// AVX-512 (F, BW, VNNI) with the operating system keeping its registers; ECX bit 11 of leaf 7.
bool avx512_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (c & (1u << 11)) != 0;
}

// As pointwise_block with sixteen positions per register (AVX-512's dot products of pairs).
template <std::size_t R, std::size_t V, bool Relu>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void pointwise_block512(
    float* y, std::size_t n, const std::int32_t* w, const std::int32_t* xp, std::size_t pairs,
    std::size_t stride, std::size_t j, const float* scale, float step, const float* bias,
    std::size_t valid) {
  __m512i acc[R][V];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_si512();
  for (std::size_t p = 0; p < pairs; ++p, w += R) {
    __m512i xv[V];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) xv[v] = _mm512_loadu_si512(xp + p * stride + j + 16 * v);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const __m512i wv = _mm512_set1_epi32(w[r]);
#pragma GCC unroll 2
      for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm512_dpwssd_epi32(acc[r][v], wv, xv[v]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
    const __m512 sr = _mm512_set1_ps(scale[r] * step);
    const __m512 b = _mm512_set1_ps(bias != nullptr ? bias[r] : 0.0f);
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
      // Full-mask forms: GCC 12 reports the unmasked ones' pass-through operand as uninitialised.
      __m512 out = _mm512_fmadd_ps(sr, _mm512_maskz_cvtepi32_ps(0xffff, acc[r][v]), b);
      if constexpr (Relu) out = _mm512_maskz_max_ps(0xffff, out, _mm512_setzero_ps());
      if (16 * v < valid) {
        const std::size_t left = valid - 16 * v;
        const auto m = left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
        _mm512_mask_storeu_ps(y + r * n + j + 16 * v, m, out);
      }
    }
  }
}

// As pointwise_rows, thirty-two and sixteen positions at a time, the last eight in AVX2.
template <std::size_t R, bool Relu>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void pointwise_rows512(
    float* y, std::size_t n, const std::int32_t* w, const std::int32_t* xp, std::size_t pairs,
    const float* scale, float step, const float* bias) {
  const std::size_t stride = round_up8(n);
  std::size_t j = 0;
  for (; j + 32 <= stride; j += 32)
    pointwise_block512<R, 2, Relu>(y, n, w, xp, pairs, stride, j, scale, step, bias,
                                   std::min<std::size_t>(32, n - j));
  for (; j + 16 <= stride; j += 16)
    pointwise_block512<R, 1, Relu>(y, n, w, xp, pairs, stride, j, scale, step, bias,
                                   std::min<std::size_t>(16, n - j));
  if (j < stride)
    pointwise_block<R, 1, Relu>(y, n, w, xp, pairs, stride, j, scale, step, bias, n - j);
}

using PointwiseRowsFn = void (*)(float*, std::size_t, const std::int32_t*, const std::int32_t*,
                                 std::size_t, const float*, float, const float*);
// By rows in the block, without and with Relu.
constexpr PointwiseRowsFn kPointwiseRowsFns[2][kPointwiseRows + 1] = {
    {nullptr, pointwise_rows<1, false>, pointwise_rows<2, false>, pointwise_rows<3, false>,
     pointwise_rows<4, false>, pointwise_rows<5, false>, pointwise_rows<6, false>},
    {nullptr, pointwise_rows<1, true>, pointwise_rows<2, true>, pointwise_rows<3, true>,
     pointwise_rows<4, true>, pointwise_rows<5, true>, pointwise_rows<6, true>}};
constexpr PointwiseRowsFn kPointwiseRows512Fns[2][kPointwiseRows + 1] = {
    {nullptr, pointwise_rows512<1, false>, pointwise_rows512<2, false>, pointwise_rows512<3, false>,
     pointwise_rows512<4, false>, pointwise_rows512<5, false>, pointwise_rows512<6, false>},
    {nullptr, pointwise_rows512<1, true>, pointwise_rows512<2, true>, pointwise_rows512<3, true>,
     pointwise_rows512<4, true>, pointwise_rows512<5, true>, pointwise_rows512<6, true>}};
#endif

}  // namespace

PointwiseWeights::PointwiseWeights(const float* w, std::size_t m, std::size_t k, std::size_t n,
                                   bool wide, bool sixteen_wide)
    : m_(m), k_(k), n_(n) {
#if defined(__x86_64__) && defined(__GNUC__)
  const std::size_t pairs = (k + 1) / 2;
  if (!wide || !wide_vectors_available() || !vnni_available() || m == 0 || pairs == 0 ||
      pairs * round_up8(n) > kPointwiseLanes)
    return;
  // k products of at most limit · 32767 each stay within 2^31 - 1.
  const double limit =
      std::min(16383.0, std::floor(2147483647.0 / (2.0 * static_cast<double>(pairs) * 32767.0)));
  // Below 8 bits per weight the f32 products are the better choice.
  if (limit < 127.0) return;
  const auto lim = static_cast<float>(limit);
  scale_.assign(m, 0.0f);
  std::vector<std::int16_t> q(m * 2 * pairs, 0);
  for (std::size_t r = 0; r < m; ++r) {
    float largest = 0.0f;
    for (std::size_t c = 0; c < k; ++c) largest = std::max(largest, std::fabs(w[r * k + c]));
    scale_[r] = largest / lim;
    for (std::size_t c = 0; c < k && largest > 0.0f; ++c)
      q[r * 2 * pairs + c] = static_cast<std::int16_t>(
          std::clamp(std::nearbyint(w[r * k + c] / scale_[r]), -lim, lim));
  }
  for (std::size_t i = 0; i < m; i += kPointwiseRows) {
    const std::size_t rows = std::min(kPointwiseRows, m - i);
    for (std::size_t p = 0; p < pairs; ++p)
      for (std::size_t r = i; r < i + rows; ++r)
        pairs_.push_back(
            static_cast<std::int32_t>(static_cast<std::uint16_t>(q[r * 2 * pairs + 2 * p])) |
            static_cast<std::int32_t>(
                static_cast<std::uint32_t>(static_cast<std::uint16_t>(q[r * 2 * pairs + 2 * p + 1]))
                << 16));
  }
  usable_ = true;
  sixteen_ = sixteen_wide && avx512_available();
#else
  (void)w;
  (void)wide;
#endif
}

bool PointwiseWeights::run(float* y, const float* const* x, const float* bias, bool relu) const {
#if defined(__x86_64__) && defined(__GNUC__)
  alignas(32) std::int32_t xp[kPointwiseLanes];
  const std::size_t pairs = (k_ + 1) / 2;
  const float step = round_pairs(x, k_, n_, xp);
  if (std::isnan(step)) return false;
  for (std::size_t i = 0; i < m_; i += kPointwiseRows) {
    const std::size_t rows = std::min(kPointwiseRows, m_ - i);
    (sixteen_ ? kPointwiseRows512Fns : kPointwiseRowsFns)[relu ? 1 : 0][rows](
        y + i * n_, n_, pairs_.data() + i * pairs, xp, pairs, scale_.data() + i, step,
        bias != nullptr ? bias + i : nullptr);
  }
  return true;
#else
  (void)y;
  (void)x;
  (void)bias;
  (void)relu;
  return false;
#endif
}

}  // namespace nyra::inference
