// The vectorised element-wise kernels of the encoder and its weight product against
// double-precision formulas, over every row length up to a few vectors (tails included).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/bert/attention_head.h"
#include "platform/bert/panel_tile.h"
#include "platform/bert/vector_kernels.h"
#include "platform/bert/weight_product.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace korvane::bert {
namespace {

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Every test runs with each instruction set this CPU has.
class VectorKernels : public ::testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    saved_ = active_kernel_set();
    if (!use_kernel_set(GetParam())) GTEST_SKIP() << "the CPU lacks " << kernel_set_name(GetParam());
  }
  void TearDown() override { use_kernel_set(saved_); }

 private:
  KernelSet saved_ = KernelSet::Baseline;
};

std::string set_label(const ::testing::TestParamInfo<KernelSet>& param) {
  switch (param.param) {
    case KernelSet::Baseline:
      return "Baseline";
    case KernelSet::Avx2:
      return "Avx2";
    case KernelSet::Avx512:
      return "Avx512";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(InstructionSets, VectorKernels,
                         ::testing::Values(KernelSet::Baseline, KernelSet::Avx2, KernelSet::Avx512), set_label);

TEST_P(VectorKernels, GeluMatchesTheErfFormula) {
  std::vector<float> xs;
  for (double x = -12.0; x <= 12.0; x += 0.00731) xs.push_back(static_cast<float>(x));
  for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 30.0f, -30.0f, 1e6f, -1e6f}) xs.push_back(x);
  std::vector<float> bias(xs.size(), 0.25f);
  std::vector<float> y = xs;
  add_bias_gelu_rows(y.data(), 1, y.size(), y.size(), bias.data());
  for (size_t i = 0; i < xs.size(); ++i) {
    const double want = gelu(double{xs[i]} + 0.25);
    ASSERT_NEAR(y[i], want, 2e-6 * std::max(1.0, std::abs(want))) << xs[i];
  }
  std::vector<float> no_bias = xs;
  add_bias_gelu_rows(no_bias.data(), 1, no_bias.size(), no_bias.size(), nullptr);
  for (size_t i = 0; i < xs.size(); ++i) ASSERT_NEAR(no_bias[i], gelu(xs[i]), 2e-6 * std::max(1.0, std::abs(double{xs[i]})));
}

TEST_P(VectorKernels, SoftmaxRowsSumToOneForEveryLength) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> score(-30.0f, 30.0f);
  for (size_t cols = 1; cols <= 70; ++cols) {
    const size_t rows = 3, ld = cols + 5;
    std::vector<float> s(rows * ld, 123.0f);  // the gap after each row must stay untouched
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) s[r * ld + c] = score(rng);
    }
    const std::vector<float> in = s;
    softmax_rows(s.data(), rows, cols, ld);
    for (size_t r = 0; r < rows; ++r) {
      double max = -1e300, total = 0;
      for (size_t c = 0; c < cols; ++c) max = std::max(max, double{in[r * ld + c]});
      for (size_t c = 0; c < cols; ++c) total += std::exp(in[r * ld + c] - max);
      for (size_t c = 0; c < cols; ++c) {
        ASSERT_NEAR(s[r * ld + c], std::exp(in[r * ld + c] - max) / total, 1e-6) << cols;
      }
      for (size_t c = cols; c < ld; ++c) ASSERT_EQ(s[r * ld + c], 123.0f);
    }
  }
  // Extreme spreads give exact zeros and ones, never NaN.
  std::vector<float> extreme{-1e30f, 0.0f, -200.0f, std::numeric_limits<float>::lowest()};
  softmax_rows(extreme.data(), 1, extreme.size(), extreme.size());
  EXPECT_EQ(extreme[1], 1.0f);
  EXPECT_EQ(extreme[0] + extreme[2] + extreme[3], 0.0f);
  // Infinite scores: the largest share the weight, a row of minus infinities is even.
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::vector<float> infinite{1.0f, inf, -inf, 0.0f, inf, -inf, inf, -inf};
  softmax_rows(infinite.data(), 2, 4, 4);
  EXPECT_EQ(infinite, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f}));
  std::vector<float> masked(11, -inf);
  softmax_rows(masked.data(), 1, masked.size(), masked.size());
  for (float p : masked) EXPECT_FLOAT_EQ(p, 1.0f / 11);
}

TEST_P(VectorKernels, LayerNormMatchesTheFormula) {
  std::mt19937 rng(4);
  std::normal_distribution<float> normal(0.5f, 3.0f);
  for (size_t cols : {1u, 7u, 16u, 17u, 32u, 33u, 384u}) {
    const size_t rows = 4, ld = cols + 3;
    std::vector<float> x(rows * ld), bias(cols), gamma(cols), beta(cols);
    for (float& v : x) v = normal(rng);
    for (size_t c = 0; c < cols; ++c) {
      bias[c] = normal(rng);
      gamma[c] = 1.0f + 0.1f * normal(rng);
      beta[c] = normal(rng);
    }
    std::vector<float> plain = x, with_bias = x;
    layer_norm_rows(plain.data(), rows, cols, ld, gamma.data(), beta.data(), 1e-12f);
    add_bias_layer_norm_rows(with_bias.data(), rows, cols, ld, bias.data(), gamma.data(), beta.data(), 1e-5f);
    for (size_t r = 0; r < rows; ++r) {
      for (int variant = 0; variant < 2; ++variant) {
        const std::vector<float>& got = variant == 0 ? plain : with_bias;
        std::vector<double> v(cols);
        double mean = 0, var = 0;
        for (size_t c = 0; c < cols; ++c) {
          v[c] = double{x[r * ld + c]} + (variant == 1 ? bias[c] : 0.0);
          mean += v[c] / cols;
        }
        for (size_t c = 0; c < cols; ++c) var += (v[c] - mean) * (v[c] - mean) / cols;
        const double eps = variant == 0 ? 1e-12 : 1e-5;
        for (size_t c = 0; c < cols; ++c) {
          const double want = (v[c] - mean) / std::sqrt(var + eps) * gamma[c] + beta[c];
          ASSERT_NEAR(got[r * ld + c], want, 1e-4) << cols << " " << variant;
        }
      }
    }
  }
}

TEST_P(VectorKernels, BiasFillAndAddRespectTheLeadingDimension) {
  const size_t rows = 3, cols = 21, ld = 24;
  std::vector<float> y(rows * ld, -1.0f), bias(cols);
  for (size_t c = 0; c < cols; ++c) bias[c] = static_cast<float>(c);
  fill_rows(y.data(), rows, cols, ld, bias.data());
  add_bias_rows(y.data(), rows, cols, ld, bias.data());
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < ld; ++c) EXPECT_EQ(y[r * ld + c], c < cols ? 2.0f * c : -1.0f);
  }
}

#if defined(__x86_64__)
TEST(DenormalFlushing, IsScopedToTheCall) {
  const unsigned before = _mm_getcsr();
  {
    FlushDenormalsScope scope;
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    volatile float tiny = 1e-39f;
    EXPECT_EQ(tiny * 1.0f, 0.0f);
  }
  EXPECT_EQ(_mm_getcsr(), before);
}
#endif

// Row counts around the register blocks (1 to 9 rows), output counts around the panels
// (a last panel of 1 to 16 columns, one to five panels), depths within one cache block
// and over several, every range of panels, and both writing and accumulating into C:
// every element within float rounding of the double-precision sum, nothing outside the
// range touched, and each element equal whatever rows and panels it is computed with.
TEST_P(VectorKernels, WeightProductMatchesTheSumOverEveryShape) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t depth : {37u, 300u}) {
    const size_t max_rows = 9, lda = depth + 3, ldc = 90;
    const double tolerance = 3e-7 * static_cast<double>(depth);
    std::vector<float> a(max_rows * lda), base(max_rows * ldc);
    for (float& v : a) v = value(rng);
    for (float& v : base) v = value(rng);
    for (size_t out : {1u, 15u, 16u, 17u, 32u, 33u, 48u, 70u}) {
      std::vector<float> w(out * depth);
      for (float& v : w) v = value(rng);
      const PackedWeights packed(w.data(), out, depth);
      ASSERT_EQ(packed.panels(), (out + kPanelWidth - 1) / kPanelWidth);
      for (size_t rows : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
        for (bool accumulate : {false, true}) {
          SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(out) + (accumulate ? " accumulating" : ""));
          std::vector<float> c = base;
          weight_product(rows, a.data(), lda, packed, 0, packed.panels(), c.data(), ldc, accumulate);
          for (size_t r = 0; r < max_rows; ++r) {
            for (size_t j = 0; j < ldc; ++j) {
              if (r >= rows || j >= out) {
                ASSERT_EQ(c[r * ldc + j], base[r * ldc + j]) << "outside the product: " << r << "," << j;
                continue;
              }
              double want = accumulate ? base[r * ldc + j] : 0.0;
              for (size_t k = 0; k < depth; ++k) want += double{a[r * lda + k]} * w[j * depth + k];
              ASSERT_NEAR(c[r * ldc + j], want, tolerance) << r << "," << j;
            }
          }
          // The last row alone, and every range of panels alone, give the same values.
          std::vector<float> row = base;
          weight_product(1, a.data() + (rows - 1) * lda, lda, packed, 0, packed.panels(), row.data() + (rows - 1) * ldc,
                         ldc, accumulate);
          for (size_t j = 0; j < out; ++j) ASSERT_EQ(row[(rows - 1) * ldc + j], c[(rows - 1) * ldc + j]) << j;
          for (size_t first = 0; first < packed.panels(); ++first) {
            for (size_t last = first + 1; last <= packed.panels(); ++last) {
              std::vector<float> part = base;
              weight_product(rows, a.data(), lda, packed, first, last, part.data(), ldc, accumulate);
              for (size_t r = 0; r < max_rows; ++r) {
                for (size_t j = 0; j < ldc; ++j) {
                  const bool inside = r < rows && j >= first * kPanelWidth && j < std::min(out, last * kPanelWidth);
                  ASSERT_EQ(part[r * ldc + j], inside ? c[r * ldc + j] : base[r * ldc + j])
                      << "panels " << first << "-" << last << ": " << r << "," << j;
                }
              }
            }
          }
        }
      }
    }
  }
}

// More rows than one pass over the panels takes: every row within float rounding of the
// double-precision sum, and the last row alone equal to it in the whole product.
TEST_P(VectorKernels, WeightProductOverManyRowsMatchesTheSum) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const size_t rows = 301, depth = 40, out = 20;
  std::vector<float> a(rows * depth), w(out * depth), c(rows * out);
  for (float& v : a) v = value(rng);
  for (float& v : w) v = value(rng);
  const PackedWeights packed(w.data(), out, depth);
  weight_product(rows, a.data(), packed, c.data(), false);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < out; ++j) {
      double want = 0.0;
      for (size_t k = 0; k < depth; ++k) want += double{a[r * depth + k]} * w[j * depth + k];
      ASSERT_NEAR(c[r * out + j], want, 1e-5) << r << "," << j;
    }
  }
  std::vector<float> last(out);
  weight_product(1, a.data() + (rows - 1) * depth, packed, last.data(), false);
  for (size_t j = 0; j < out; ++j) ASSERT_EQ(last[j], c[(rows - 1) * out + j]) << j;
}

// Each instruction set's register and cache blocks (panel_product over its vector
// type), compiled here for whatever this file is built for: the vector types mean the
// same on every set, so the blocks of a set this CPU lacks (AVX-512's 8 rows by 3
// panels) are checked too. Rows around the register and row blocks, outputs around the
// panel groups, depths within one cache block and over several, writing and
// accumulating: every element within float rounding of the double-precision sum and
// nothing outside the output touched.
template <class V>
void check_panel_product() {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t depth : {37u, 300u}) {
    for (size_t out : {1u, 17u, 33u, 48u, 70u}) {
      std::vector<float> w(out * depth);
      for (float& v : w) v = value(rng);
      const PackedWeights packed(w.data(), out, depth);
      const simd::Panels panels{packed.panel(0), depth, out, depth * kPanelWidth, kPanelWidth};
      for (size_t rows : {1u, 7u, 8u, 9u, 17u, 131u}) {
        const size_t lda = depth + 1, ldc = out + 2;
        std::vector<float> a(rows * lda), base(rows * ldc);
        for (float& v : a) v = value(rng);
        for (float& v : base) v = value(rng);
        for (bool accumulate : {false, true}) {
          SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(out) + " x " + std::to_string(depth) +
                       (accumulate ? " accumulating" : ""));
          std::vector<float> c = base;
          simd::panel_product<V>(rows, a.data(), lda, panels, 0, packed.panels(), c.data(), ldc, accumulate);
          for (size_t r = 0; r < rows; ++r) {
            for (size_t j = 0; j < ldc; ++j) {
              if (j >= out) {
                ASSERT_EQ(c[r * ldc + j], base[r * ldc + j]) << "outside the product: " << r << "," << j;
                continue;
              }
              double want = accumulate ? base[r * ldc + j] : 0.0;
              for (size_t k = 0; k < depth; ++k) want += double{a[r * lda + k]} * w[j * depth + k];
              ASSERT_NEAR(c[r * ldc + j], want, 3e-7 * static_cast<double>(depth)) << r << "," << j;
            }
          }
        }
      }
    }
  }
}

TEST(PanelProduct, EveryInstructionSetsBlocksMatchTheSum) {
  check_panel_product<simd::f16>();
  check_panel_product<simd::f8>();
  check_panel_product<simd::f4>();
}

// Attention of one head over query blocks of 1 to 9 rows, 1 to 300 keys (around the
// panels of 16, and more than one cache block of the context product) and head sizes
// that do and do not fill whole panels, reading q, k and v out of wider rows: every
// context value within float rounding of the double-precision formula, nothing outside
// the head's columns touched, and each query row equal to the same row computed alone.
TEST_P(VectorKernels, AttentionHeadMatchesTheFormula) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t head_size : {8u, 16u, 32u, 40u}) {
    const size_t ld = 3 * head_size + 5, ldc = head_size + 3, max_n = 300;
    std::vector<float> qkv(max_n * ld);
    for (float& v : qkv) v = value(rng);
    const float* q = qkv.data();
    const float* k = qkv.data() + head_size;
    const float* v = qkv.data() + 2 * head_size;
    for (size_t n : {1u, 2u, 15u, 16u, 17u, 33u, 40u, 300u}) {
      for (size_t queries : {1u, 2u, 5u, 6u, 7u, 9u}) {
        if (queries > n) continue;
        SCOPED_TRACE("head " + std::to_string(head_size) + ", " + std::to_string(queries) + " queries x " +
                     std::to_string(n) + " keys");
        std::vector<float> scratch(attention_scratch_floats(queries, n, head_size));
        std::vector<float> context(queries * ldc, -7.0f);
        attend_head(queries, n, head_size, q, k, v, ld, context.data(), ldc, scratch.data());
        for (size_t i = 0; i < queries; ++i) {
          std::vector<double> weights(n);
          double top = -1e300, total = 0.0;
          for (size_t j = 0; j < n; ++j) {
            double dot = 0.0;
            for (size_t d = 0; d < head_size; ++d) dot += double{q[i * ld + d]} * k[j * ld + d];
            weights[j] = dot;
            top = std::max(top, dot);
          }
          for (double& w : weights) total += (w = std::exp(w - top));
          for (size_t d = 0; d < ldc; ++d) {
            if (d >= head_size) {
              ASSERT_EQ(context[i * ldc + d], -7.0f) << "outside the head: " << i << "," << d;
              continue;
            }
            double want = 0.0;
            for (size_t j = 0; j < n; ++j) want += weights[j] / total * v[j * ld + d];
            ASSERT_NEAR(context[i * ldc + d], want, 2e-6) << i << "," << d;
          }
        }
        // The last query row alone gives the same values.
        std::vector<float> alone(ldc, -7.0f);
        attend_head(1, n, head_size, q + (queries - 1) * ld, k, v, ld, alone.data(), ldc, scratch.data());
        for (size_t d = 0; d < head_size; ++d) ASSERT_EQ(alone[d], context[(queries - 1) * ldc + d]) << d;
      }
    }
  }
}

}  // namespace
}  // namespace korvane::bert
