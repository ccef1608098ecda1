// The dense inner loops. Each is written once as plain loops that the compiler vectorises; a second
// copy is compiled for AVX2 with FMA and chosen at planning time when the processor has them.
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

#define NYRA_AXPY_BODY \
  for (std::size_t k = 0; k < n; ++k) y[k] += a * x[k];

#define NYRA_RELU_BODY \
  for (std::size_t k = 0; k < n; ++k) y[k] = y[k] > 0.0f ? y[k] : 0.0f;

__attribute__((optimize("O3"))) void gemv_t_plain(float* __restrict y, const float* __restrict wt,
                                                  const float* __restrict x, std::size_t rows,
                                                  std::size_t cols) {
  NYRA_GEMV_T_BODY
}

// y[r] += dot(w[r], x), w row-major [rows][cols]: four rows share every load of x, each row keeps
// its own vector of partial sums.
#if defined(__x86_64__)
void gemv_plain(float* __restrict y, const float* __restrict w, const float* __restrict x,
                std::size_t rows, std::size_t cols) {
  const std::size_t whole = cols - cols % 4;
  auto hsum = [](__m128 v) {
    __m128 shuf = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    __m128 sums = _mm_add_ps(v, shuf);
    shuf = _mm_movehl_ps(shuf, sums);
    return _mm_cvtss_f32(_mm_add_ss(sums, shuf));
  };
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t k = 0; k < whole; k += 4) {
      const __m128 xv = _mm_loadu_ps(x + k);
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(w0 + k), xv));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(w1 + k), xv));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(w2 + k), xv));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(w3 + k), xv));
    }
    float s0 = hsum(a0), s1 = hsum(a1), s2 = hsum(a2), s3 = hsum(a3);
    for (std::size_t k = whole; k < cols; ++k) {
      s0 += w0[k] * x[k];
      s1 += w1[k] * x[k];
      s2 += w2[k] * x[k];
      s3 += w3[k] * x[k];
    }
    y[r] += s0;
    y[r + 1] += s1;
    y[r + 2] += s2;
    y[r + 3] += s3;
  }
  for (; r < rows; ++r) {
    const float* w0 = w + r * cols;
    __m128 a0 = _mm_setzero_ps();
    for (std::size_t k = 0; k < whole; k += 4)
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(w0 + k), _mm_loadu_ps(x + k)));
    float s0 = hsum(a0);
    for (std::size_t k = whole; k < cols; ++k) s0 += w0[k] * x[k];
    y[r] += s0;
  }
}
#else
void gemv_plain(float* __restrict y, const float* __restrict w, const float* __restrict x,
                std::size_t rows, std::size_t cols) {
  for (std::size_t r = 0; r < rows; ++r) {
    float s = 0;
    for (std::size_t k = 0; k < cols; ++k) s += w[r * cols + k] * x[k];
    y[r] += s;
  }
}
#endif

__attribute__((optimize("O3"))) void relu_plain(float* __restrict y, std::size_t n) {
  NYRA_RELU_BODY
}

__attribute__((optimize("O3"))) void axpy_plain(float* __restrict y, const float* __restrict x,
                                                float a, std::size_t n) {
  NYRA_AXPY_BODY
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"), optimize("O3"))) void gemv_t_avx2(float* __restrict y,
                                                                     const float* __restrict wt,
                                                                     const float* __restrict x,
                                                                     std::size_t rows,
                                                                     std::size_t cols) {
  NYRA_GEMV_T_BODY
}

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
  const std::size_t whole16 = cols - cols % 16;
  const std::size_t whole8 = cols - cols % 8;
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    std::size_t k = 0;
    for (; k < whole16; k += 16) {
      const __m256 xa = _mm256_loadu_ps(x + k);
      const __m256 xb = _mm256_loadu_ps(x + k + 8);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k), xa, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + k), xa, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + k), xa, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + k), xa, a3);
      b0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k + 8), xb, b0);
      b1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + k + 8), xb, b1);
      b2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + k + 8), xb, b2);
      b3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + k + 8), xb, b3);
    }
    for (; k < whole8; k += 8) {
      const __m256 xa = _mm256_loadu_ps(x + k);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k), xa, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + k), xa, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + k), xa, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + k), xa, a3);
    }
    float s0 = hsum256(_mm256_add_ps(a0, b0)), s1 = hsum256(_mm256_add_ps(a1, b1));
    float s2 = hsum256(_mm256_add_ps(a2, b2)), s3 = hsum256(_mm256_add_ps(a3, b3));
    for (; k < cols; ++k) {
      s0 += w0[k] * x[k];
      s1 += w1[k] * x[k];
      s2 += w2[k] * x[k];
      s3 += w3[k] * x[k];
    }
    y[r] += s0;
    y[r + 1] += s1;
    y[r + 2] += s2;
    y[r + 3] += s3;
  }
  for (; r < rows; ++r) {
    const float* w0 = w + r * cols;
    __m256 a0 = _mm256_setzero_ps();
    std::size_t k = 0;
    for (; k < whole8; k += 8)
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k), _mm256_loadu_ps(x + k), a0);
    float s0 = hsum256(a0);
    for (; k < cols; ++k) s0 += w0[k] * x[k];
    y[r] += s0;
  }
}

__attribute__((target("avx2,fma"), optimize("O3"))) void relu_avx2(float* __restrict y,
                                                                   std::size_t n) {
  NYRA_RELU_BODY
}

__attribute__((target("avx2,fma"), optimize("O3"))) void axpy_avx2(float* __restrict y,
                                                                   const float* __restrict x,
                                                                   float a, std::size_t n) {
  NYRA_AXPY_BODY
}
#endif

}  // namespace

bool wide_vectors_available() {
#if defined(__x86_64__) && defined(__GNUC__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

Vec vector_kernels(bool wide) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide && wide_vectors_available()) return Vec{axpy_avx2, gemv_t_avx2, gemv_avx2, relu_avx2};
#endif
  (void)wide;
  return Vec{axpy_plain, gemv_t_plain, gemv_plain, relu_plain};
}

}  // namespace nyra::inference
