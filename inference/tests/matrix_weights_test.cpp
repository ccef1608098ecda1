// The 8-bit weights of the matrix-vector products against exact sums: the error stays inside what
// rounding the weights (half a step of their row) and the vector (half a step of the vector)
// allows, on both the wide and the portable kernels, for shapes that leave partial panels, blocks
// and passes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "inference/internal/ops.h"

namespace nyra::inference {
namespace {

struct Shape {
  std::size_t rows, cols;
};

// Rows of very different magnitudes (one all zero), so a shared scale would show.
std::vector<float> test_matrix(const Shape& s, std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> w(s.rows * s.cols);
  for (std::size_t r = 0; r < s.rows; ++r) {
    const float magnitude = r == 1 ? 0.0f : std::pow(10.0f, static_cast<float>(r % 5) - 2.0f);
    for (std::size_t c = 0; c < s.cols; ++c) w[r * s.cols + c] = magnitude * n(rng);
  }
  return w;
}

struct Precision {
  WeightPrecision precision;
  double steps;  // weight steps from zero to a row's largest magnitude
  const char* name;
};
const Precision kPrecisions[] = {{WeightPrecision::kInt8, 127.0, "8 bits"},
                                 {WeightPrecision::kInt16, 16383.0, "16 bits"}};

TEST(MatrixWeights, NarrowProductsStayWithinTheRoundingBound) {
  const Shape shapes[] = {{1, 1}, {3, 16}, {5, 17}, {6, 40}, {768, 256}, {9, 4096 + 48 + 5}};
  std::mt19937 rng(11);
  for (const Shape& s : shapes) {
    const std::vector<float> w = test_matrix(s, rng);
    std::vector<float> x(s.cols);
    std::normal_distribution<float> n(0.0f, 3.0f);
    for (float& v : x) v = n(rng);
    double x_sum = 0.0, x_largest = 0.0;
    for (float v : x) {
      x_sum += std::fabs(v);
      x_largest = std::max(x_largest, static_cast<double>(std::fabs(v)));
    }
    for (const Precision& p : kPrecisions) {
      for (int kernels : {0, 1, 2}) {  // with dot-product instructions, AVX2 alone, portable
        const MatrixWeights m(w.data(), s.rows, s.cols, p.precision, kernels < 2, kernels == 0);
        std::vector<float> y(s.rows, 0.5f);  // the products are added to what y holds
        m.gemv(y.data(), x.data());
        for (std::size_t r = 0; r < s.rows; ++r) {
          double exact = 0.5, w_sum = 0.0, w_largest = 0.0, magnitude = 0.0;
          for (std::size_t c = 0; c < s.cols; ++c) {
            const double v = w[r * s.cols + c];
            exact += v * x[c];
            w_sum += std::fabs(v);
            w_largest = std::max(w_largest, std::fabs(v));
            magnitude += std::fabs(v * x[c]);
          }
          // Half a weight step times the vector, half a vector step times the weights (the passes
          // of at most 4,096 columns each take their own step, never a coarser one), f32 sums.
          const double bound = 0.5 * w_largest / p.steps * x_sum +
                               0.5 * x_largest / 32767.0 * w_sum * 1.01 + 1e-5 * magnitude + 1e-6;
          EXPECT_NEAR(y[r], exact, bound)
              << s.rows << "x" << s.cols << " row " << r << " " << p.name << " kernels " << kernels;
        }
      }
    }
  }
}

// The integer sums are exact, so the dot-product instructions and plain AVX2 agree to the bit; the
// portable kernels sum the blocks in another order.
TEST(MatrixWeights, KernelsAgree) {
  std::mt19937 rng(12);
  const Shape s{37, 300};
  const std::vector<float> w = test_matrix(s, rng);
  std::vector<float> x(s.cols);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : x) v = u(rng);
  for (const Precision& p : kPrecisions) {
    const MatrixWeights dot(w.data(), s.rows, s.cols, p.precision, true, true);
    const MatrixWeights wide(w.data(), s.rows, s.cols, p.precision, true, false);
    const MatrixWeights portable(w.data(), s.rows, s.cols, p.precision, false);
    std::vector<float> a(s.rows, 0.0f), b(s.rows, 0.0f), c(s.rows, 0.0f);
    dot.gemv(a.data(), x.data());
    wide.gemv(b.data(), x.data());
    portable.gemv(c.data(), x.data());
    for (std::size_t r = 0; r < s.rows; ++r) {
      EXPECT_EQ(a[r], b[r]) << p.name << " row " << r;
      EXPECT_NEAR(b[r], c[r], 1e-5f * (1.0f + std::fabs(c[r]))) << p.name << " row " << r;
    }
  }
}

// Every weight and every vector entry at its largest step, all of one sign: the integer sums come
// as close to 2^31 as the kernels let them, and an overflow would turn a row's sign.
TEST(MatrixWeights, LargestStepsDoNotOverflow) {
  for (const Precision& p : kPrecisions)
    for (std::size_t cols : {std::size_t{16}, std::size_t{32}, std::size_t{48}, std::size_t{4096}})
      for (int kernels : {0, 1, 2}) {
        const std::vector<float> w(4 * cols, 1.0f);
        const MatrixWeights m(w.data(), 4, cols, p.precision, kernels < 2, kernels == 0);
        for (float sign : {1.0f, -1.0f}) {
          const std::vector<float> x(cols, sign);
          std::vector<float> y(4, 0.0f);
          m.gemv(y.data(), x.data());
          for (float v : y)
            EXPECT_NEAR(v, sign * static_cast<float>(cols), 1e-4f * static_cast<float>(cols))
                << p.name << " " << cols << " columns, kernels " << kernels;
        }
      }
}

// A zero vector adds nothing; a vector that is not finite reaches every row as the f32 products
// would carry it, instead of being rounded into plausible numbers.
TEST(MatrixWeights, ZeroAndNonFiniteVectors) {
  std::mt19937 rng(13);
  const Shape s{6, 48};
  const std::vector<float> w = test_matrix(s, rng);
  for (const Precision& p : kPrecisions)
    for (bool wide : {true, false}) {
      const MatrixWeights m(w.data(), s.rows, s.cols, p.precision, wide);
      std::vector<float> x(s.cols, 0.0f), y(s.rows, 2.0f);
      m.gemv(y.data(), x.data());
      for (float v : y) EXPECT_EQ(v, 2.0f);
      for (float bad :
           {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        x.assign(s.cols, 0.25f);
        x[20] = bad;
        y.assign(s.rows, 0.0f);
        m.gemv(y.data(), x.data());
        for (std::size_t r = 0; r < s.rows; ++r) {
          // Row 1 is all zero: 0 · ∞ is NaN too.
          EXPECT_FALSE(std::isfinite(y[r]))
              << "row " << r << " " << p.name << (wide ? " wide" : " portable");
        }
      }
    }
}

// The 1×1 convolution in 16-bit integers against exact sums, for shapes that leave partial blocks
// of rows and positions and an odd channel: within half a weight step (at the range the channel
// count allows) times the input plus half an input step times the weights. Skipped where the
// processor lacks the dot products.
TEST(PointwiseWeights, ProductsStayWithinTheRoundingBound) {
  struct Case {
    std::size_t m, k, n;
  };
  // Positions in blocks of 32, 16 (AVX-512) and 8, and partial ones.
  const Case cases[] = {{64, 64, 96}, {10, 10, 96}, {5, 7, 3},   {13, 33, 17},
                        {1, 1, 8},    {64, 64, 8},  {6, 20, 56}, {3, 4, 41}};
  std::mt19937 rng(14);
  for (const Case& c : cases)
    for (bool sixteen : {true, false}) {
      const PointwiseWeights pw(test_matrix({c.m, c.k}, rng).data(), c.m, c.k, c.n, true);
      if (!pw.usable()) GTEST_SKIP() << "no AVX-VNNI";
      const std::vector<float> w = test_matrix({c.m, c.k}, rng);
      const PointwiseWeights q(w.data(), c.m, c.k, c.n, true, sixteen);
      std::normal_distribution<float> nd(0.0f, 3.0f);
      std::vector<float> x(c.k * c.n), bias(c.m);
      for (float& v : x) v = nd(rng);
      for (float& v : bias) v = nd(rng);
      std::vector<const float*> rows(c.k);
      for (std::size_t i = 0; i < c.k; ++i) rows[i] = x.data() + i * c.n;
      double x_largest = 0.0;
      for (float v : x) x_largest = std::max(x_largest, static_cast<double>(std::fabs(v)));
      // Guard values after Y: a block of positions must not write past the last one.
      std::vector<float> y(c.m * c.n + 8, 7.0f);
      ASSERT_TRUE(q.run(y.data(), rows.data(), bias.data(), false));
      const double steps = std::min(
          16383.0, std::floor(2147483647.0 / (2.0 * static_cast<double>((c.k + 1) / 2) * 32767.0)));
      for (std::size_t r = 0; r < c.m; ++r)
        for (std::size_t j = 0; j < c.n; ++j) {
          double exact = bias[r], w_sum = 0.0, w_largest = 0.0, x_sum = 0.0;
          for (std::size_t i = 0; i < c.k; ++i) {
            const double v = w[r * c.k + i];
            exact += v * x[i * c.n + j];
            w_sum += std::fabs(v);
            w_largest = std::max(w_largest, std::fabs(v));
            x_sum += std::fabs(x[i * c.n + j]);
          }
          const double bound = 0.5 * w_largest / steps * x_sum +
                               0.5 * x_largest / 32767.0 * w_sum * 1.01 + 1e-6 * std::fabs(exact) +
                               1e-6;
          EXPECT_NEAR(y[r * c.n + j], exact, bound)
              << c.m << "x" << c.k << "x" << c.n << " row " << r << " position " << j << " wide "
              << sixteen;
        }
      for (std::size_t g = c.m * c.n; g < y.size(); ++g) EXPECT_EQ(y[g], 7.0f);
    }
}

// Largest weights and inputs of one sign over 64 channels come closest to 2^31; an input that is
// not finite is refused (the caller then takes the f32 products), a zero one leaves the bias.
TEST(PointwiseWeights, LargestSumsZeroAndNonFiniteInputs) {
  const std::size_t m = 6, k = 64, n = 16;
  const std::vector<float> w(m * k, 1.0f);
  for (bool sixteen : {true, false}) {
    SCOPED_TRACE(sixteen ? "sixteen positions per register" : "eight");
    const PointwiseWeights pw(w.data(), m, k, n, true, sixteen);
    if (!pw.usable()) GTEST_SKIP() << "no AVX-VNNI";
    std::vector<float> x(k * n);
    std::vector<const float*> rows(k);
    for (std::size_t i = 0; i < k; ++i) rows[i] = x.data() + i * n;
    std::vector<float> y(m * n);
    for (float sign : {1.0f, -1.0f}) {
      x.assign(k * n, sign);
      ASSERT_TRUE(pw.run(y.data(), rows.data(), nullptr, false));
      for (float v : y) EXPECT_NEAR(v, sign * 64.0f, 0.1f);
      // With the Relu, the negative sums become zero and the positive ones stay.
      ASSERT_TRUE(pw.run(y.data(), rows.data(), nullptr, true));
      for (float v : y) EXPECT_NEAR(v, sign > 0.0f ? 64.0f : 0.0f, 0.1f);
    }
    const std::vector<float> bias = {1, 2, 3, 4, 5, 6};
    x.assign(k * n, 0.0f);
    ASSERT_TRUE(pw.run(y.data(), rows.data(), bias.data(), false));
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(y[r * n + j], bias[r]);
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      x.assign(k * n, 0.5f);
      x[5 * n + 3] = bad;
      y.assign(m * n, 9.0f);
      EXPECT_FALSE(pw.run(y.data(), rows.data(), nullptr, false));
      for (float v : y) EXPECT_EQ(v, 9.0f);
    }
  }
}

}  // namespace
}  // namespace nyra::inference
