// The element-wise work of the encoder, vectorised: bias, exact GELU, LayerNorm,
// softmax. Each kernel works on a block of rows of a row-major matrix with leading
// dimension `ld`, and is compiled for AVX-512, for AVX2 with FMA and for the baseline
// instruction set; the best one the CPU supports is used.
//
// Every element of a row goes through the same vector code (row tails are padded
// into a full vector), so results do not depend on a value's position in the row.
#pragma once

#include <cstddef>

namespace korvane::bert {

// y[r][c] += bias[c]
void add_bias_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias);
// y[r][c] = bias[c]
void fill_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias);
// y[r][c] = gelu(y[r][c] + bias[c]), gelu(x) = x/2 * (1 + erf(x / sqrt 2)); bias may be null.
void add_bias_gelu_rows(float* y, size_t rows, size_t cols, size_t ld, const float* bias);
// x[r] = LayerNorm(x[r]) * gamma + beta, with the biased variance and `eps`.
void layer_norm_rows(float* x, size_t rows, size_t cols, size_t ld, const float* gamma, const float* beta, float eps);
// x[r] = LayerNorm(x[r] + bias) * gamma + beta: the residual step after a linear layer
// whose product was accumulated onto the residual.
void add_bias_layer_norm_rows(float* x, size_t rows, size_t cols, size_t ld, const float* bias, const float* gamma,
                              const float* beta, float eps);
// Each row replaced by its softmax.
void softmax_rows(float* s, size_t rows, size_t cols, size_t ld);

// The instruction sets the kernels are compiled for. The best one the CPU supports is
// active unless use_kernel_set() chose another (for tests and benchmarks; it is
// process-wide and should not change while the encoder runs).
enum class KernelSet { Baseline, Avx2, Avx512 };
KernelSet active_kernel_set();
// False, and nothing changes, when the CPU lacks the set.
bool use_kernel_set(KernelSet set);
const char* kernel_set_name(KernelSet set);

// Denormal inputs and results flushed to zero on the calling thread (x86 MXCSR); the
// encoder's tasks run this way on every thread, so results agree across threads.
void set_flush_denormals();

// Sets denormal flushing for a scope and restores the thread's previous mode after.
class FlushDenormalsScope {
 public:
  FlushDenormalsScope();
  ~FlushDenormalsScope();
  FlushDenormalsScope(const FlushDenormalsScope&) = delete;
  FlushDenormalsScope& operator=(const FlushDenormalsScope&) = delete;

 private:
  unsigned saved_ = 0;
};

}  // namespace korvane::bert
