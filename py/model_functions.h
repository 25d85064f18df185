// The two module functions that run the models without an engine: rerank (the
// cross-encoder over caller passages) and embed_batch_cls (the sentence embedder with
// first-token pooling, built once per process on first non-empty use).
#pragma once

#include <Python.h>

namespace korvane::py {

extern PyMethodDef kRerankFunction;
extern PyMethodDef kEmbedBatchClsFunction;

// After a call that asked for reranking: a RuntimeWarning saying why reranking kept the
// given order, when the cross-encoder could not be loaded (Python's filters show it once
// per place by default). Interpreter lock held; false when a filter turned it into an
// exception, which is then pending.
bool warn_when_reranking_keeps_the_order();

}  // namespace korvane::py
