// The two module functions that run the models without an engine: rerank (the
// cross-encoder over caller passages) and embed_batch_cls (the sentence embedder with
// first-token pooling, built once per process on first non-empty use).
#pragma once

#include <Python.h>

namespace korvane::py {

extern PyMethodDef kRerankFunction;
extern PyMethodDef kEmbedBatchClsFunction;

}  // namespace korvane::py
