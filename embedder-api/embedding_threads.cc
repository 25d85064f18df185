/*
 * Keeps the bound in a thread_local, so each object restores the previous value on destruction and
 * nested bounds unwind in order.
 */
#include "embedder-api/embedding_threads.h"

namespace korvane {

namespace {
thread_local size_t t_threads = 0;
}  // namespace

EmbeddingThreads::EmbeddingThreads(size_t threads) : previous_(t_threads) { t_threads = threads; }

EmbeddingThreads::~EmbeddingThreads() { t_threads = previous_; }

size_t EmbeddingThreads::current() { return t_threads; }

}  // namespace korvane
