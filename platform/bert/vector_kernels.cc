/*
 * Writes the element-wise kernels once as templates over the native vector type, then stamps out
 * one copy per instruction set with a macro that gives each copy its own target attribute and a
 * constant table of function pointers. A lazily initialised atomic holds the chosen set, and every
 * public entry point looks up that set's table on each call. The file ends with the MXCSR helpers
 * for denormal flushing.
 */
#include "platform/bert/vector_kernels.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/bert/simd_vector.h"
#include "platform/bert/softmax_row.h"

#if defined(KORVANE_X86)
#include <xmmintrin.h>
#endif

namespace korvane::bert {

namespace {

using namespace simd;

// erf(x) as a rational function on [-4, 4] (clamped outside, where erf is 1 to
// within float precision); absolute error below 5e-7.
template <class vf>
KORVANE_INLINE vf verf(vf x) {
  // Clamping first means large or infinite inputs are evaluated at ±4, where the result is already
  // 1 in magnitude to float precision.
  x = vmin(vmax(x, splat<vf>(-4.0f)), splat<vf>(4.0f));
  vf x2 = x * x;
  vf p = splat<vf>(-2.72614225801306e-10f);
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 + -2.10102402082508e-06f;
  p = p * x2 + -5.69250639462346e-05f;
  p = p * x2 + -7.34990630326855e-04f;
  p = p * x2 + -2.95459980854025e-03f;
  p = p * x2 + -1.60960333262415e-02f;
  // p is x times an even polynomial in x² and q is even, so the quotient is odd like erf itself:
  // verf(-x) = -verf(x).
  p = p * x;
  vf q = splat<vf>(-1.45660718464996e-05f);
  q = q * x2 + -2.13374055278905e-04f;
  q = q * x2 + -1.68282697438203e-03f;
  q = q * x2 + -7.37332916720468e-03f;
  q = q * x2 + -1.42647390514189e-02f;
  return p / q;
}

template <class vf>
KORVANE_INLINE vf vgelu(vf x) {
  // 0.70710678… is 1 / sqrt 2; for example x = 0 gives 0, and large positive x gives about x.
  return 0.5f * x * (1.0f + verf(x * 0.70710678118654752f));
}

// Normalises one row that already holds the sum to be normalised.
template <class vf>
KORVANE_INLINE void normalise_row(float* x, size_t cols, const float* gamma, const float* beta, float eps) {
  constexpr size_t kLanes = lanes<vf>;
  vf acc = {};
  size_t c = 0;
  for (; c + kLanes <= cols; c += kLanes) acc += load<vf>(x + c);
  // Tail lanes are padded with zero so they add nothing to the sum, and the mean divides by cols,
  // not by the padded width.
  if (c < cols) acc += load_partial<vf>(x + c, cols - c, 0.0f);
  float mean = horizontal_sum(acc) / static_cast<float>(cols);
  vf m = splat<vf>(mean);
  vf var_acc = {};
  for (c = 0; c + kLanes <= cols; c += kLanes) {
    vf d = load<vf>(x + c) - m;
    var_acc += d * d;
  }
  if (c < cols) {
    // Here the padding is the mean itself, so padded lanes give d = 0 and add nothing to the
    // variance; with cols = 5 and 4 lanes, the tail holds one real deviation and three zeros.
    vf d = load_partial<vf>(x + c, cols - c, mean) - m;
    var_acc += d * d;
  }
  float variance = horizontal_sum(var_acc) / static_cast<float>(cols);
  // eps is added before the square root, so a row with zero variance is scaled by 1 / sqrt(eps)
  // instead of dividing by zero.
  vf inv = splat<vf>(1.0f / __builtin_sqrtf(variance + eps));
  for (c = 0; c + kLanes <= cols; c += kLanes) {
    store(x + c, (load<vf>(x + c) - m) * inv * load<vf>(gamma + c) + load<vf>(beta + c));
  }
  if (c < cols) {
    size_t n = cols - c;
    // gamma and beta are read only up to cols, and only the n real lanes are stored back.
    vf v = (load_partial<vf>(x + c, n, 0.0f) - m) * inv * load_partial<vf>(gamma + c, n, 0.0f) +
           load_partial<vf>(beta + c, n, 0.0f);
    store_partial(x + c, v, n);
  }
}

template <class vf>
KORVANE_INLINE void add_bias_rows_body(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {
  constexpr size_t kLanes = lanes<vf>;
  for (size_t r = 0; r < rows; ++r) {
    float* row = y + r * ld;
    size_t c = 0;
    for (; c + kLanes <= cols; c += kLanes) store(row + c, load<vf>(row + c) + load<vf>(bias + c));
    for (; c < cols; ++c) row[c] += bias[c];
  }
}

template <class vf>
KORVANE_INLINE void fill_rows_body(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {
  // The vector type is unused: filling is a plain copy of the bias, one memcpy per row because
  // rows are ld floats apart.
  for (size_t r = 0; r < rows; ++r) std::memcpy(y + r * ld, bias, cols * sizeof(float));
}

template <class vf>
KORVANE_INLINE void add_bias_gelu_rows_body(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {
  constexpr size_t kLanes = lanes<vf>;
  for (size_t r = 0; r < rows; ++r) {
    float* row = y + r * ld;
    size_t c = 0;
    for (; c + kLanes <= cols; c += kLanes) {
      vf v = load<vf>(row + c);
      // A null bias skips the addition, so GELU applies to values that already hold their bias.
      if (bias != nullptr) v += load<vf>(bias + c);
      store(row + c, vgelu(v));
    }
    if (c < cols) {
      size_t n = cols - c;
      vf v = load_partial<vf>(row + c, n, 0.0f);
      if (bias != nullptr) v += load_partial<vf>(bias + c, n, 0.0f);
      store_partial(row + c, vgelu(v), n);
    }
  }
}

template <class vf>
KORVANE_INLINE void layer_norm_rows_body(float* x, size_t rows, size_t cols, size_t ld, const float* gamma,
                                         const float* beta, float eps) {
  for (size_t r = 0; r < rows; ++r) normalise_row<vf>(x + r * ld, cols, gamma, beta, eps);
}

template <class vf>
KORVANE_INLINE void add_bias_layer_norm_rows_body(float* x, size_t rows, size_t cols, size_t ld, const float* bias,
                                                  const float* gamma, const float* beta, float eps) {
  constexpr size_t kLanes = lanes<vf>;
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * ld;
    size_t c = 0;
    for (; c + kLanes <= cols; c += kLanes) store(row + c, load<vf>(row + c) + load<vf>(bias + c));
    // The bias must reach the whole row before normalising, since the mean and variance depend on
    // every column.
    for (; c < cols; ++c) row[c] += bias[c];
    normalise_row<vf>(row, cols, gamma, beta, eps);
  }
}

template <class vf>
KORVANE_INLINE void softmax_rows_body(float* s, size_t rows, size_t cols, size_t ld) {
  // softmax_row needs cols > 0 (it seeds the maximum from row[0]), so a zero width returns before
  // touching any row.
  if (cols == 0) return;
  for (size_t r = 0; r < rows; ++r) softmax_row<vf>(s + r * ld, cols);
}

// One set of kernels per instruction set, each compiled for it, and the table of the
// best set the CPU supports, chosen on first use.
struct KernelTable {
  void (*add_bias_rows)(float*, size_t, size_t, size_t, const float*);
  void (*fill_rows)(float*, size_t, size_t, size_t, const float*);
  void (*add_bias_gelu_rows)(float*, size_t, size_t, size_t, const float*);
  void (*layer_norm_rows)(float*, size_t, size_t, size_t, const float*, const float*, float);
  void (*add_bias_layer_norm_rows)(float*, size_t, size_t, size_t, const float*, const float*, const float*, float);
  void (*softmax_rows)(float*, size_t, size_t, size_t);
};

// Each expansion defines the kernels in their own namespace under one target attribute; since the
// bodies and simd helpers are always_inline, they are compiled into each wrapper with that
// instruction set and vector width. table is a compile-time constant, so choosing a set costs only
// a pointer.
#define KORVANE_KERNEL_SET(name, target, V)                                                                            \
  namespace name {                                                                                                     \
  target void add_bias_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {                        \
    add_bias_rows_body<V>(y, rows, cols, ld, bias);                                                                    \
  }                                                                                                                    \
  target void fill_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {                            \
    fill_rows_body<V>(y, rows, cols, ld, bias);                                                                        \
  }                                                                                                                    \
  target void add_bias_gelu_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {                   \
    add_bias_gelu_rows_body<V>(y, rows, cols, ld, bias);                                                               \
  }                                                                                                                    \
  target void layer_norm_rows(float* x, size_t rows, size_t cols, size_t ld, const float* gamma, const float* beta,    \
                              float eps) {                                                                             \
    layer_norm_rows_body<V>(x, rows, cols, ld, gamma, beta, eps);                                                      \
  }                                                                                                                    \
  target void add_bias_layer_norm_rows(float* x, size_t rows, size_t cols, size_t ld, const float* bias,               \
                                       const float* gamma, const float* beta, float eps) {                             \
    add_bias_layer_norm_rows_body<V>(x, rows, cols, ld, bias, gamma, beta, eps);                                       \
  }                                                                                                                    \
  target void softmax_rows(float* s, size_t rows, size_t cols, size_t ld) { softmax_rows_body<V>(s, rows, cols, ld); } \
  constexpr KernelTable table{&add_bias_rows,   &fill_rows,                &add_bias_gelu_rows,                        \
                              &layer_norm_rows, &add_bias_layer_norm_rows, &softmax_rows};                             \
  }

// No target attribute and 4-lane vectors, so this set runs on any CPU the file is built for.
KORVANE_KERNEL_SET(baseline, , simd::f4)
#if defined(KORVANE_X86) && defined(__GNUC__)
KORVANE_KERNEL_SET(avx2, __attribute__((target("arch=x86-64-v3"))), simd::f8)
KORVANE_KERNEL_SET(avx512, __attribute__((target("arch=x86-64-v4"))), simd::f16)
#endif

const KernelTable* table_of(KernelSet set) {
  // Returns null for a set the CPU lacks, and through the default case for one not compiled at
  // all, as off x86 or without GCC builtins.
  switch (set) {
    case KernelSet::Baseline:
      return &baseline::table;
#if defined(KORVANE_X86) && defined(__GNUC__)
    case KernelSet::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("x86-64-v3") ? &avx2::table : nullptr;
    case KernelSet::Avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("x86-64-v4") ? &avx512::table : nullptr;
#endif
    default:
      return nullptr;
  }
}

KernelSet best_kernel_set() {
  // Widest first, so a CPU supporting x86-64-v4 picks AVX-512; Baseline is the fallback and always
  // has a table.
  for (KernelSet set : {KernelSet::Avx512, KernelSet::Avx2}) {
    if (table_of(set) != nullptr) return set;
  }
  return KernelSet::Baseline;
}

std::atomic<KernelSet>& active_set() {
  // A function-local static is initialised once, on the first call and thread-safely, so CPU
  // detection runs lazily and only once.
  static std::atomic<KernelSet> set{best_kernel_set()};
  return set;
}

// Relaxed ordering suffices because the value only selects a table; the dereference never sees
// null, since the atomic holds only best_kernel_set()'s result or a set use_kernel_set found in
// table_of.
const KernelTable& kernels() { return *table_of(active_set().load(std::memory_order_relaxed)); }

}  // namespace

KernelSet active_kernel_set() { return active_set().load(); }

bool use_kernel_set(KernelSet set) {
  if (table_of(set) == nullptr) return false;
  active_set().store(set);
  return true;
}

const char* kernel_set_name(KernelSet set) {
  switch (set) {
    case KernelSet::Baseline:
      return "baseline";
    case KernelSet::Avx2:
      return "AVX2+FMA";
    case KernelSet::Avx512:
      return "AVX-512";
  }
  return "?";
}

// Each wrapper reads the active set anew, so use_kernel_set takes effect on the next call.
void add_bias_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {
  kernels().add_bias_rows(y, rows, cols, ld, bias);
}
void fill_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {
  kernels().fill_rows(y, rows, cols, ld, bias);
}
void add_bias_gelu_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias) {
  kernels().add_bias_gelu_rows(y, rows, cols, ld, bias);
}
void layer_norm_rows(float* x, size_t rows, size_t cols, size_t ld, const float* gamma, const float* beta, float eps) {
  kernels().layer_norm_rows(x, rows, cols, ld, gamma, beta, eps);
}
void add_bias_layer_norm_rows(float* x, size_t rows, size_t cols, size_t ld, const float* bias, const float* gamma,
                              const float* beta, float eps) {
  kernels().add_bias_layer_norm_rows(x, rows, cols, ld, bias, gamma, beta, eps);
}
void softmax_rows(float* s, size_t rows, size_t cols, size_t ld) { kernels().softmax_rows(s, rows, cols, ld); }

#if defined(KORVANE_X86)
namespace {
constexpr unsigned kFlushBits = 0x8040;  // FTZ | DAZ
}
// Sets the bits on top of the thread's current mode and never restores it; MXCSR is per thread, so
// other threads are unaffected.
void set_flush_denormals() { _mm_setcsr(_mm_getcsr() | kFlushBits); }
// The previous register value is saved before the bits are set, and the destructor writes it back
// whole, so nested scopes unwind in order.
FlushDenormalsScope::FlushDenormalsScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushBits); }
FlushDenormalsScope::~FlushDenormalsScope() { _mm_setcsr(saved_); }
#else
void set_flush_denormals() {}
FlushDenormalsScope::FlushDenormalsScope() = default;
FlushDenormalsScope::~FlushDenormalsScope() = default;
#endif

}  // namespace korvane::bert
