// Single-precision matrix products on OpenBLAS, row-major.
//
// Threading: OpenBLAS is pinned to one thread, once per process, when the first encoder
// is created (pin_blas_threads); every product then runs on the thread that calls it.
// Parallelism comes from our own compute pool, which hands each thread its own block of
// rows or attention heads (see compute_pool.h). This keeps OpenBLAS's pool and ours
// from competing for the same cores, and lets many caller threads run products at once
// without contention inside OpenBLAS. Nothing here changes OpenBLAS state after that
// first call.
//
// The pthread build of OpenBLAS starts its own worker threads when it is loaded; they
// spin for about a tenth of a second and then sleep for good, since no product is ever
// handed to them. OPENBLAS_NUM_THREADS=1 in the environment of the process (set before
// the library loads) keeps them from starting at all. OpenBLAS keeps a bounded set of
// work buffers for products running at once, sized from its MAX_THREADS (64 in Debian's
// build); the threads that call the encoder here stay well below it.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::bert {

// Pins OpenBLAS to one thread; later calls do nothing.
void pin_blas_threads();

// "OpenBLAS 0.3.21 ... (core SkylakeX, 1 thread)": what runs the products, for reports.
std::string blas_description();

// C[m x n] = A[m x k] * B^T + beta * C, where B is stored as n rows of k.
void gemm_nt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
             size_t ldc, float beta = 0.0f);
// C[m x n] = A[m x k] * B + beta * C, where B is stored as k rows of n.
void gemm_nn(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
             size_t ldc, float beta = 0.0f);

}  // namespace korvane::bert
