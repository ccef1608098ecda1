// The dense inner loops. Each is written once as plain loops that the compiler vectorises; a second
// copy is compiled for AVX2 with FMA and chosen at planning time when the processor has them.
#include <cmath>

#include "inference/internal/ops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nyra::inference {
namespace {

// y[r] += sum_j x[j] * wt[j * rows + r], four columns per pass so y is loaded and stored once per
// four products.
#define NYRA_GEMV_T_BODY                                                \
  std::size_t j = 0;                                                    \
  for (; j + 4 <= cols; j += 4) {                                       \
    const float x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3]; \
    const float* w0 = wt + j * rows;                                    \
    const float* w1 = w0 + rows;                                        \
    const float* w2 = w1 + rows;                                        \
    const float* w3 = w2 + rows;                                        \
    for (std::size_t r = 0; r < rows; ++r)                              \
      y[r] += x0 * w0[r] + x1 * w1[r] + x2 * w2[r] + x3 * w3[r];        \
  }                                                                     \
  for (; j < cols; ++j) {                                               \
    const float xj = x[j];                                              \
    const float* w = wt + j * rows;                                     \
    for (std::size_t r = 0; r < rows; ++r) y[r] += xj * w[r];           \
  }

// The test is false for NaN as well, so NaN becomes 0.
#define NYRA_RELU_BODY \
  for (std::size_t k = 0; k < n; ++k) y[k] = y[k] > 0.0f ? y[k] : 0.0f;

// Writes a dense m by n matrix from n rows of x that start `stride` floats apart. With m = 2, n =
// 3 and stride = 4, y[1 * 3 + 2] takes x[2 * 4 + 1], so y[5] = x[9].
void transpose_plain(float* __restrict y, const float* __restrict x, std::size_t m, std::size_t n,
                     std::size_t stride) {
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t k = 0; k < n; ++k) y[i * n + k] = x[k * stride + i];
}

// wt holds the matrix column by column, `rows` floats to a column. The products are added to what
// y already holds, so the caller sets its starting values. y must not overlap the inputs.
void gemv_t_plain(float* __restrict y, const float* __restrict wt, const float* __restrict x,
                  std::size_t rows, std::size_t cols) {
  NYRA_GEMV_T_BODY
}

// y[r] += dot(w[r], x) over a packed matrix: four rows share every load of x, each row keeps its
// own vector of partial sums.
#if defined(__x86_64__)
void gemv_plain(float* __restrict y, const float* __restrict w, const float* __restrict x,
                std::size_t rows, std::size_t cols) {
  // The matrix must be laid out by pack_matrix. With 10 columns, c8 = 8 go through the vector loop
  // and tail = 2 are added one by one.
  const std::size_t c8 = cols - cols % 8;
  const std::size_t tail = cols % 8;
  // Adds the four lanes. For (a, b, c, d) the first addition gives a + b in the low lanes and c +
  // d in the high ones; the high pair is then moved down and added.
  auto hsum = [](__m128 v) {
    __m128 shuf = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    __m128 sums = _mm_add_ps(v, shuf);
    shuf = _mm_movehl_ps(shuf, sums);
    return _mm_cvtss_f32(_mm_add_ss(sums, shuf));
  };
  for (std::size_t r = 0; r < rows; r += 4) {
    // A panel of four rows takes 4 * cols floats, so the one starting at row r begins at r * cols.
    const float* p = w + r * cols;
    __m128 a[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    // Each step takes eight columns and 32 packed floats, eight for each of the four rows. After
    // the loop p points at the panel's tail columns.
    for (std::size_t k = 0; k < c8; k += 8, p += 32) {
      const __m128 xl = _mm_loadu_ps(x + k);
      const __m128 xh = _mm_loadu_ps(x + k + 4);
      for (std::size_t i = 0; i < 4; ++i) {
        a[i] = _mm_add_ps(a[i], _mm_mul_ps(_mm_loadu_ps(p + 8 * i), xl));
        a[i] = _mm_add_ps(a[i], _mm_mul_ps(_mm_loadu_ps(p + 8 * i + 4), xh));
      }
    }
    // The last panel may hold fewer than four real rows. Its padding rows are summed with the
    // rest, but not written: with 6 rows the second panel updates just y[4] and y[5].
    for (std::size_t i = 0; i < 4 && r + i < rows; ++i) {
      float s = hsum(a[i]);
      for (std::size_t j = 0; j < tail; ++j) s += p[i * tail + j] * x[c8 + j];
      y[r + i] += s;
    }
  }
}
#else
// The same sums over the same packed layout without intrinsics. Terms are added in another order
// than in the SSE variant, so the last bits may differ.
void gemv_plain(float* __restrict y, const float* __restrict w, const float* __restrict x,
                std::size_t rows, std::size_t cols) {
  const std::size_t c8 = cols - cols % 8;
  const std::size_t tail = cols % 8;
  for (std::size_t r = 0; r < rows; r += 4) {
    const float* p = w + r * cols;
    float s[4] = {};
    for (std::size_t k = 0; k < c8; k += 8, p += 32)
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 8; ++j) s[i] += p[8 * i + j] * x[k + j];
    for (std::size_t i = 0; i < 4 && r + i < rows; ++i) {
      for (std::size_t j = 0; j < tail; ++j) s[i] += p[i * tail + j] * x[c8 + j];
      y[r + i] += s[i];
    }
  }
}
#endif

void relu_plain(float* __restrict y, std::size_t n) { NYRA_RELU_BODY }

// Y += W·X: four rows of Y by eight columns in registers (SSE2), the rest row by row.
void gemm_plain(float* __restrict y, const float* __restrict w, const float* const* x,
                const float* bias, std::size_t m, std::size_t k, std::size_t n) {
  // Y starts from the bias of its row, or from zero without one, so its old contents are discarded
  // and the result is bias + W·X. W is m by k and dense; x is a list of k row pointers, so the
  // rows of X need not be adjacent.
  for (std::size_t i = 0; i < m; ++i) {
    const float b = bias != nullptr ? bias[i] : 0.0f;
    for (std::size_t j = 0; j < n; ++j) y[i * n + j] = b;
  }
  std::size_t i = 0;
#if defined(__x86_64__)
  const std::size_t n8 = n - n % 8;
  for (; i + 4 <= m; i += 4) {
    const float* wr[4] = {w + i * k, w + (i + 1) * k, w + (i + 2) * k, w + (i + 3) * k};
    float* yr[4] = {y + i * n, y + (i + 1) * n, y + (i + 2) * n, y + (i + 3) * n};
    // One strip of eight columns is summed over all k rows of X before it is stored, so Y is
    // loaded and written once per strip.
    for (std::size_t j = 0; j < n8; j += 8) {
      __m128 lo[4], hi[4];
      for (std::size_t r = 0; r < 4; ++r) {
        lo[r] = _mm_loadu_ps(yr[r] + j);
        hi[r] = _mm_loadu_ps(yr[r] + j + 4);
      }
      for (std::size_t c = 0; c < k; ++c) {
        const __m128 xl = _mm_loadu_ps(x[c] + j);
        const __m128 xh = _mm_loadu_ps(x[c] + j + 4);
        for (std::size_t r = 0; r < 4; ++r) {
          const __m128 v = _mm_set1_ps(wr[r][c]);
          lo[r] = _mm_add_ps(lo[r], _mm_mul_ps(v, xl));
          hi[r] = _mm_add_ps(hi[r], _mm_mul_ps(v, xh));
        }
      }
      for (std::size_t r = 0; r < 4; ++r) {
        _mm_storeu_ps(yr[r] + j, lo[r]);
        _mm_storeu_ps(yr[r] + j + 4, hi[r]);
      }
    }
    // Up to seven columns remain for these four rows.
    for (std::size_t j = n8; j < n; ++j)
      for (std::size_t c = 0; c < k; ++c)
        for (std::size_t r = 0; r < 4; ++r) yr[r][j] += wr[r][c] * x[c][j];
  }
#endif
  // Goes on where the blocks of four stopped: with m = 6 it handles rows 4 and 5. Without SSE2 the
  // index is still 0 and all rows come here.
  for (; i < m; ++i) {
    float* __restrict yi = y + i * n;
    for (std::size_t c = 0; c < k; ++c) {
      const float a = w[i * k + c];
      const float* __restrict xc = x[c];
      for (std::size_t j = 0; j < n; ++j) yi[j] += a * xc[j];
    }
  }
}

// The forms of the DeepFilterNet3 graphs (three taps at stride 1 or 2, one tap) as loops of fixed
// shape that the compiler vectorises; any other form takes the general loop.
#define NYRA_DEPTHWISE_LOOP(TAPS, STRIDE, DILATION)                                        \
  for (std::size_t o = 0; o < n; ++o) {                                                    \
    float s = bias;                                                                        \
    for (std::size_t k = 0; k < (TAPS); ++k) s += a[k] * x[o * (STRIDE) + k * (DILATION)]; \
    y[o] = s;                                                                              \
  }
// Literal taps, stride and dilation let the compiler unroll the inner loop. With one tap k is only
// 0, so the dilation has no effect and 0 is passed for it.
#define NYRA_DEPTHWISE_BODY                               \
  if (taps == 3 && stride == 1 && dilation == 1) {        \
    NYRA_DEPTHWISE_LOOP(3, 1, 1)                          \
  } else if (taps == 3 && stride == 2 && dilation == 1) { \
    NYRA_DEPTHWISE_LOOP(3, 2, 1)                          \
  } else if (taps == 1 && stride == 1) {                  \
    NYRA_DEPTHWISE_LOOP(1, 1, 0)                          \
  } else {                                                \
    NYRA_DEPTHWISE_LOOP(taps, stride, dilation)           \
  }

// Overwrites y with bias plus the weighted taps and does no padding, so x must hold (n - 1) *
// stride + (taps - 1) * dilation + 1 floats: 9 for n = 4, three taps, stride 2 and dilation 1.
void depthwise_plain(float* __restrict y, const float* __restrict x, const float* __restrict a,
                     float bias, std::size_t n, std::size_t taps, std::size_t stride,
                     std::size_t dilation) {
  NYRA_DEPTHWISE_BODY
}

// Works in place. For a large negative input the exponential overflows to infinity and the
// quotient is 0, as wanted.
void sigmoid_plain(float* y, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) y[k] = 1.0f / (1.0f + std::exp(-y[k]));
}

// Works in place, and also finishes the values that do not fill a vector in tanh_avx2.
void tanh_plain(float* y, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) y[k] = std::tanh(y[k]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// e^x for eight lanes: x = k·ln2 + r with |r| <= ln2/2, e^r by a degree-6 polynomial, 2^k through
// the exponent bits. Relative error about 2e-7 over the clamped range.
__attribute__((target("avx2,fma"))) inline __m256 exp256(__m256 x) {
  // The bounds keep k between -126 and 127, so the exponent built below stays that of a normal
  // float. Inputs beyond them give the value at the bound instead of zero or infinity. A NaN lane
  // takes the lower bound, because the maximum returns its second operand.
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln2 is subtracted in two parts, 0.693359375 and -0.000212194440. The first has few significant
  // bits, so its product with k is exact, and the second restores the digits it lacks. A single
  // rounded constant would lose accuracy in r as k grows.
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  // The terms 1 and r are added last and unscaled, so the fitted coefficients affect only the
  // powers from r squared upwards.
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // Adding the bias of 127 and shifting past the 23 mantissa bits writes 2^k directly: k = 3 gives
  // the exponent field 130, which is 8.0.
  const __m256i bits =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// The same loops as depthwise_plain, but the target attribute lets the compiler use AVX2 and FMA.
// Like the other kernels with this attribute it may run only on a processor that has both, which
// vector_kernels checks.
__attribute__((target("avx2,fma"))) void depthwise_avx2(float* __restrict y,
                                                        const float* __restrict x,
                                                        const float* __restrict a, float bias,
                                                        std::size_t n, std::size_t taps,
                                                        std::size_t stride, std::size_t dilation) {
  NYRA_DEPTHWISE_BODY
}

__attribute__((target("avx2,fma"))) void sigmoid_avx2(float* y, std::size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // Because exp256 clamps its argument, e stays finite and the quotient needs no special case
    // for large inputs.
    const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(y + k)));
    _mm256_storeu_ps(y + k, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
  // The last 0 to 7 values take the scalar path: with n = 19, 16 go through vectors and 3 through
  // here.
  sigmoid_plain(y + k, n - k);
}

// tanh(x) = sign(x)·(1 − 2/(e^{2|x|} + 1)); absolute error below 1e-7.
__attribute__((target("avx2,fma"))) void tanh_avx2(float* y, std::size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  // -0.0f has just the sign bit set, so an AND extracts the sign and an AND-NOT gives the absolute
  // value.
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 x = _mm256_loadu_ps(y + k);
    const __m256 sign = _mm256_and_ps(x, sign_mask);
    const __m256 ax = _mm256_andnot_ps(sign_mask, x);
    const __m256 e = exp256(_mm256_mul_ps(two, ax));
    // For x = 0, e is 1 and the result 1 - 2/2 = 0. For large |x| the clamp in exp256 keeps e
    // finite but huge, and the result rounds to 1.
    const __m256 t = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(e, one)));
    // t is not negative, so OR-ing in the saved bit is enough to restore the sign.
    _mm256_storeu_ps(y + k, _mm256_or_ps(t, sign));
  }
  tanh_plain(y + k, n - k);
}

// Four rows of Y by sixteen columns in registers; each pair of X vectors feeds eight
// multiply-adds. Narrower column and row remainders take the same path with fewer registers.
__attribute__((target("avx2,fma"))) void gemm_avx2(float* __restrict y, const float* __restrict w,
                                                   const float* const* x, const float* bias,
                                                   std::size_t m, std::size_t k, std::size_t n) {
  // As in gemm_plain, Y is overwritten with the bias or zero before the products are added.
  for (std::size_t i = 0; i < m; ++i) {
    const float b = bias != nullptr ? bias[i] : 0.0f;
    for (std::size_t j = 0; j < n; ++j) y[i * n + j] = b;
  }
  // The widths nest: for n = 45, n16 = 32 and n8 = 40, so a block of four rows runs two passes of
  // 16 columns, one of 8 and five single columns.
  const std::size_t n16 = n - n % 16;
  const std::size_t n8 = n - n % 8;
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const float* w0 = w + i * k;
    const float* w1 = w0 + k;
    const float* w2 = w1 + k;
    const float* w3 = w2 + k;
    float* y0 = y + i * n;
    float* y1 = y0 + n;
    float* y2 = y1 + n;
    float* y3 = y2 + n;
    std::size_t j = 0;
    for (; j < n16; j += 16) {
      // Eight sums, two vectors of X and four broadcast weights make 14 values, which fit the 16
      // AVX registers; a larger block would spill to memory.
      __m256 a0 = _mm256_loadu_ps(y0 + j), a1 = _mm256_loadu_ps(y1 + j);
      __m256 a2 = _mm256_loadu_ps(y2 + j), a3 = _mm256_loadu_ps(y3 + j);
      __m256 b0 = _mm256_loadu_ps(y0 + j + 8), b1 = _mm256_loadu_ps(y1 + j + 8);
      __m256 b2 = _mm256_loadu_ps(y2 + j + 8), b3 = _mm256_loadu_ps(y3 + j + 8);
      for (std::size_t c = 0; c < k; ++c) {
        const __m256 xa = _mm256_loadu_ps(x[c] + j);
        const __m256 xb = _mm256_loadu_ps(x[c] + j + 8);
        const __m256 v0 = _mm256_broadcast_ss(w0 + c), v1 = _mm256_broadcast_ss(w1 + c);
        const __m256 v2 = _mm256_broadcast_ss(w2 + c), v3 = _mm256_broadcast_ss(w3 + c);
        a0 = _mm256_fmadd_ps(v0, xa, a0);
        a1 = _mm256_fmadd_ps(v1, xa, a1);
        a2 = _mm256_fmadd_ps(v2, xa, a2);
        a3 = _mm256_fmadd_ps(v3, xa, a3);
        b0 = _mm256_fmadd_ps(v0, xb, b0);
        b1 = _mm256_fmadd_ps(v1, xb, b1);
        b2 = _mm256_fmadd_ps(v2, xb, b2);
        b3 = _mm256_fmadd_ps(v3, xb, b3);
      }
      _mm256_storeu_ps(y0 + j, a0);
      _mm256_storeu_ps(y1 + j, a1);
      _mm256_storeu_ps(y2 + j, a2);
      _mm256_storeu_ps(y3 + j, a3);
      _mm256_storeu_ps(y0 + j + 8, b0);
      _mm256_storeu_ps(y1 + j + 8, b1);
      _mm256_storeu_ps(y2 + j + 8, b2);
      _mm256_storeu_ps(y3 + j + 8, b3);
    }
    // Runs at most once, since n8 exceeds n16 by 0 or 8.
    for (; j < n8; j += 8) {
      __m256 a0 = _mm256_loadu_ps(y0 + j), a1 = _mm256_loadu_ps(y1 + j);
      __m256 a2 = _mm256_loadu_ps(y2 + j), a3 = _mm256_loadu_ps(y3 + j);
      for (std::size_t c = 0; c < k; ++c) {
        const __m256 xa = _mm256_loadu_ps(x[c] + j);
        a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + c), xa, a0);
        a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(w1 + c), xa, a1);
        a2 = _mm256_fmadd_ps(_mm256_broadcast_ss(w2 + c), xa, a2);
        a3 = _mm256_fmadd_ps(_mm256_broadcast_ss(w3 + c), xa, a3);
      }
      _mm256_storeu_ps(y0 + j, a0);
      _mm256_storeu_ps(y1 + j, a1);
      _mm256_storeu_ps(y2 + j, a2);
      _mm256_storeu_ps(y3 + j, a3);
    }
    for (; j < n; ++j)
      for (std::size_t c = 0; c < k; ++c) {
        const float xv = x[c][j];
        y0[j] += w0[c] * xv;
        y1[j] += w1[c] * xv;
        y2[j] += w2[c] * xv;
        y3[j] += w3[c] * xv;
      }
  }
  // Rows left over: four column vectors at a time, so four independent sums hide the latency of
  // the multiply-adds.
  const std::size_t n32 = n - n % 32;
  // At most three rows are left. Each uses strips of 32 columns, then up to three of 8, then
  // single columns.
  for (; i < m; ++i) {
    float* yi = y + i * n;
    const float* wi = w + i * k;
    std::size_t j = 0;
    for (; j < n32; j += 32) {
      __m256 a0 = _mm256_loadu_ps(yi + j), a1 = _mm256_loadu_ps(yi + j + 8);
      __m256 a2 = _mm256_loadu_ps(yi + j + 16), a3 = _mm256_loadu_ps(yi + j + 24);
      for (std::size_t c = 0; c < k; ++c) {
        const __m256 v = _mm256_broadcast_ss(wi + c);
        const float* xc = x[c] + j;
        a0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(xc), a0);
        a1 = _mm256_fmadd_ps(v, _mm256_loadu_ps(xc + 8), a1);
        a2 = _mm256_fmadd_ps(v, _mm256_loadu_ps(xc + 16), a2);
        a3 = _mm256_fmadd_ps(v, _mm256_loadu_ps(xc + 24), a3);
      }
      _mm256_storeu_ps(yi + j, a0);
      _mm256_storeu_ps(yi + j + 8, a1);
      _mm256_storeu_ps(yi + j + 16, a2);
      _mm256_storeu_ps(yi + j + 24, a3);
    }
    for (; j < n8; j += 8) {
      __m256 a0 = _mm256_loadu_ps(yi + j);
      for (std::size_t c = 0; c < k; ++c)
        a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(wi + c), _mm256_loadu_ps(x[c] + j), a0);
      _mm256_storeu_ps(yi + j, a0);
    }
    for (; j < n; ++j)
      for (std::size_t c = 0; c < k; ++c) yi[j] += w[i * k + c] * x[c][j];
  }
}

// Eight by eight blocks through registers; the rows and columns past the last whole block one by
// one.
__attribute__((target("avx2,fma"))) void transpose_avx2(float* __restrict y,
                                                        const float* __restrict x, std::size_t m,
                                                        std::size_t n, std::size_t stride) {
  // y is m by n and dense, while rows of x are `stride` floats apart. Whole blocks cover the first
  // m8 rows and n8 columns of y, so the eight-float loads stay within the m floats used of each
  // row of x.
  const std::size_t m8 = m - m % 8, n8 = n - n % 8;
  for (std::size_t k = 0; k < n8; k += 8)
    for (std::size_t i = 0; i < m8; i += 8) {
      const float* in = x + k * stride + i;
      const __m256 r0 = _mm256_loadu_ps(in), r1 = _mm256_loadu_ps(in + stride);
      const __m256 r2 = _mm256_loadu_ps(in + 2 * stride), r3 = _mm256_loadu_ps(in + 3 * stride);
      const __m256 r4 = _mm256_loadu_ps(in + 4 * stride), r5 = _mm256_loadu_ps(in + 5 * stride);
      const __m256 r6 = _mm256_loadu_ps(in + 6 * stride), r7 = _mm256_loadu_ps(in + 7 * stride);
      // Interleaves neighbouring rows within each 128-bit half: t0 holds items 0 and 1 of r0 and
      // r1 in its low half and items 4 and 5 in its high half.
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
      const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
      const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
      const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
      // Columns j and j + 4 of rows 0–3 (low) and 4–7 (high halves of s_j and s_{j+4}).
      const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xee);
      // 0x44 joins the low pairs of both operands and 0xee the high pairs, so s0 holds item 0 of
      // r0 to r3 in its low half and item 4 in its high half.
      const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xee);
      const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xee);
      const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xee);
      float* out = y + i * n + k;
      // 0x20 joins the two low halves and 0x31 the two high ones. From s0 and s4 they make item 0
      // and item 4 of all eight rows, which are rows i and i + 4 of y.
      _mm256_storeu_ps(out, _mm256_permute2f128_ps(s0, s4, 0x20));
      _mm256_storeu_ps(out + n, _mm256_permute2f128_ps(s1, s5, 0x20));
      _mm256_storeu_ps(out + 2 * n, _mm256_permute2f128_ps(s2, s6, 0x20));
      _mm256_storeu_ps(out + 3 * n, _mm256_permute2f128_ps(s3, s7, 0x20));
      _mm256_storeu_ps(out + 4 * n, _mm256_permute2f128_ps(s0, s4, 0x31));
      _mm256_storeu_ps(out + 5 * n, _mm256_permute2f128_ps(s1, s5, 0x31));
      _mm256_storeu_ps(out + 6 * n, _mm256_permute2f128_ps(s2, s6, 0x31));
      _mm256_storeu_ps(out + 7 * n, _mm256_permute2f128_ps(s3, s7, 0x31));
    }
  // These two loops fill what the blocks left out without overlap. For m = 10 and n = 11, the
  // first writes columns 8 to 10 of rows 0 to 7 and the second writes rows 8 and 9 in full.
  for (std::size_t i = 0; i < m8; ++i)
    for (std::size_t k = n8; k < n; ++k) y[i * n + k] = x[k * stride + i];
  for (std::size_t i = m8; i < m; ++i)
    for (std::size_t k = 0; k < n; ++k) y[i * n + k] = x[k * stride + i];
}

__attribute__((target("avx2,fma"))) void gemv_t_avx2(float* __restrict y,
                                                     const float* __restrict wt,
                                                     const float* __restrict x, std::size_t rows,
                                                     std::size_t cols) {
  NYRA_GEMV_T_BODY
}

// Adds the upper half onto the lower, then sums four lanes as in gemv_plain. Lanes 1 to 8 give 6,
// 8, 10 and 12, then 14 + 22 = 36.
__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
  __m128 lo = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  __m128 shuf = _mm_movehdup_ps(lo);
  __m128 sums = _mm_add_ps(lo, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  return _mm_cvtss_f32(_mm_add_ss(sums, shuf));
}

// As gemv_plain with 8-wide fused multiply-adds; two accumulators per row hide FMA latency.
__attribute__((target("avx2,fma"))) void gemv_avx2(float* __restrict y, const float* __restrict w,
                                                   const float* __restrict x, std::size_t rows,
                                                   std::size_t cols) {
  // With 27 columns, c16 = 16, c8 = 24 and tail = 3, so there is one pass of 16, one of 8 and
  // three single columns.
  const std::size_t c8 = cols - cols % 8;
  const std::size_t c16 = cols - cols % 16;
  const std::size_t tail = cols % 8;
  for (std::size_t r = 0; r < rows; r += 4) {
    const float* p = w + r * cols;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    std::size_t k = 0;
    // Sixteen columns are two packed groups of 32 floats. The first group pairs with xa and feeds
    // the a sums, the second pairs with xb and feeds the b sums.
    for (; k < c16; k += 16, p += 64) {
      const __m256 xa = _mm256_loadu_ps(x + k);
      const __m256 xb = _mm256_loadu_ps(x + k + 8);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), xa, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8), xa, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 16), xa, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 24), xa, a3);
      b0 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 32), xb, b0);
      b1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 40), xb, b1);
      b2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 48), xb, b2);
      b3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 56), xb, b3);
    }
    for (; k < c8; k += 8, p += 32) {
      const __m256 xa = _mm256_loadu_ps(x + k);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), xa, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8), xa, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 16), xa, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 24), xa, a3);
    }
    // The two partial sums of a row are merged here; the b sums are still zero when there are
    // fewer than 16 columns.
    float s[4] = {hsum256(_mm256_add_ps(a0, b0)), hsum256(_mm256_add_ps(a1, b1)),
                  hsum256(_mm256_add_ps(a2, b2)), hsum256(_mm256_add_ps(a3, b3))};
    for (std::size_t i = 0; i < 4 && r + i < rows; ++i) {
      for (std::size_t j = 0; j < tail; ++j) s[i] += p[i * tail + j] * x[c8 + j];
      y[r + i] += s[i];
    }
  }
}

__attribute__((target("avx2,fma"))) void relu_avx2(float* __restrict y, std::size_t n) {
  NYRA_RELU_BODY
}

#endif

}  // namespace

// Lays a dense row-major matrix out as gemv_plain and gemv_avx2 read it: panels of four rows,
// within a panel groups of eight columns with the rows one after another, then the tail columns
// row by row. For 6 rows of 10 columns, row 5 column 9 is in panel 1 at offset 32 + 2 + 1 = 35,
// which is packed[75].
std::vector<float> pack_matrix(const float* w, std::size_t rows, std::size_t cols) {
  const std::size_t panels = (rows + 3) / 4;
  const std::size_t c8 = cols - cols % 8;
  const std::size_t tail = cols % 8;
  // Sized for whole panels, so 6 rows take the space of 8. The zeros matter because the kernels
  // load all four rows of the last panel.
  std::vector<float> packed(panels * 4 * cols, 0.0f);
  for (std::size_t panel = 0; panel < panels; ++panel) {
    float* p = packed.data() + panel * 4 * cols;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t r = panel * 4 + i;
      if (r >= rows) continue;
      for (std::size_t k = 0; k < c8; ++k) p[(k / 8) * 32 + i * 8 + k % 8] = w[r * cols + k];
      for (std::size_t j = 0; j < tail; ++j) p[c8 * 4 + i * tail + j] = w[r * cols + c8 + j];
    }
  }
  return packed;
}

// Both features are needed, since the wide kernels are compiled for the two together. The GNUC
// test guards the target attribute and the processor query, which are GCC and Clang extensions.
bool wide_vectors_available() {
#if defined(__x86_64__) && defined(__GNUC__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Picks one full set of kernels. `wide` is a request: without processor support the plain set is
// returned instead. Both sets expect the same packed layout, so matrices from pack_matrix work
// with either.
Vec vector_kernels(bool wide) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide && wide_vectors_available())
    return Vec{gemv_t_avx2,  gemv_avx2, relu_avx2,      gemm_avx2,
               sigmoid_avx2, tanh_avx2, depthwise_avx2, transpose_avx2};
#endif
  (void)wide;
  // The entries are matched to the fields of Vec by position. Several share a signature, such as
  // gemv_t and gemv, or relu, sigmoid and tanh, so swapping two of them would still compile. Keep
  // this order equal to that of the wide set.
  return Vec{gemv_t_plain,  gemv_plain, relu_plain,      gemm_plain,
             sigmoid_plain, tanh_plain, depthwise_plain, transpose_plain};
}

}  // namespace nyra::inference
