// The dense inner loops. Each is written once as plain loops that the compiler vectorises; a second
// copy is compiled for AVX2 with FMA and chosen at planning time when the processor has them.
#include "inference/internal/ops.h"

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

__attribute__((optimize("O3"))) void gemv_t_plain(float* __restrict y, const float* __restrict wt,
                                                  const float* __restrict x, std::size_t rows,
                                                  std::size_t cols) {
  NYRA_GEMV_T_BODY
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
  if (wide && wide_vectors_available()) return Vec{axpy_avx2, gemv_t_avx2};
#endif
  (void)wide;
  return Vec{axpy_plain, gemv_t_plain};
}

}  // namespace nyra::inference
