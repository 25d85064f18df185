/*
 * Runs row-major single-precision products through cblas_sgemm, handling empty dimensions itself,
 * and pins OpenBLAS to one thread once per process.
 */
#include "platform/bert/blas_gemm.h"

#include <cblas.h>

#include <mutex>

namespace korvane::bert {

namespace {

// An empty inner dimension: OpenBLAS refuses a leading dimension of 0, and the
// product is just beta * C.
void scale_only(size_t m, size_t n, float* c, size_t ldc, float beta) {
  for (size_t i = 0; i < m; ++i) {
    // A zero beta writes zeros instead of multiplying, so a NaN or infinity already in C does not
    // survive as 0 * NaN.
    for (size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
  }
}

}  // namespace

void pin_blas_threads() {
  static std::once_flag once;
  // call_once makes the setting happen exactly once, even when several threads create encoders at
  // the same time.
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

std::string blas_description() {
  return std::string(openblas_get_config()) + " (core " + openblas_get_corename() + ", " +
         std::to_string(openblas_get_num_threads()) + " thread" + (openblas_get_num_threads() == 1 ? ")" : "s)");
}

void gemm_nt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
             size_t ldc, float beta) {
  // With no rows or no columns, C is left untouched; with k = 0 it becomes beta * C.
  if (m == 0 || n == 0) return;
  if (k == 0) return scale_only(m, n, c, ldc, beta);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n),
              static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
              static_cast<blasint>(ldc));
}

void gemm_nn(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
             size_t ldc, float beta) {
  if (m == 0 || n == 0) return;
  if (k == 0) return scale_only(m, n, c, ldc, beta);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(m), static_cast<blasint>(n),
              static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
              static_cast<blasint>(ldc));
}

}  // namespace korvane::bert
