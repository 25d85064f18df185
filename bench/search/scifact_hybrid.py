"""Hybrid retrieval quality and embedding throughput with all-MiniLM-L6-v2 as the engine's
default embedder, in one run.

Quality (SciFact test queries, nDCG@10):
  - text-only:  search_text_only (and its Recall@100);
  - dense arm:  the engine's own vector arm, read from the explanation of a hybrid search
                at limit 100 (each hit's vector_rank is its position in the vector arm's
                list; the top 10 of that list always survive the fused cut);
  - hybrid:     search at its default limit of 10 (and its Recall@100: search at limit 100).
Diagnostics from the same arm lists: the fusion rule redone in Python (a check that the
arm lists were read as the engine reads them), the same rule with equal arm weights, and
the same rule with the vector arm 100 deep instead of 10. With --exact-dense the
documents are also embedded through Engine.embed and ranked by exact cosine similarity,
which shows what the vector arm's sign-bit pre-selection loses (adds minutes).

Throughput (texts/s over the first --count corpus texts): Engine.embed of single texts
against the bare encoder on single texts, and background embedding (write of the texts,
then drain until every vector is stored) with batch embedding switched on against the
bare encoder on batches of the workers' size, and with it off (the default) against
single texts; the bare encoder is bench_embedder, run before and after in the same run.

The model files are read in place: the default embedder is pinned (test hook) at the
shared all-MiniLM-L6-v2 files, served as a hub snapshot under a temporary HF_HOME.

Run: PYTHONPATH=build/python .venv/bin/python bench/search/scifact_hybrid.py \
         [--data DIR] [--model DIR] [--bench-embedder PATH] [--count N] [--max-docs N]
         [--exact-dense] [--skip-quality] [--skip-throughput]
The whole corpus takes about ten minutes to embed on a loaded 8-core machine.
"""

import argparse
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ["KORVANE_TEST_HOOKS"] = "1"  # before the module is first imported
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scifact_quality import default_data_dir, load, ndcg_at, recall_at  # noqa: E402

from korvane import _korvane as k  # noqa: E402

MODEL_ID = "sentence-transformers/all-MiniLM-L6-v2"
REVISION = "0123456789abcdef0123456789abcdef01234567"
FILES = ("config.json", "tokenizer.json", "model.safetensors")
REPO = Path(__file__).resolve().parents[2]
WORKER_BATCH = 16  # the most jobs a projection worker takes at once


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def pin_default_embedder(model_dir, tmp):
    """Lays the model files out as a hub snapshot under tmp and pins the default embedder at them."""
    snapshot = Path(tmp) / "hf" / "hub" / ("models--" + MODEL_ID.replace("/", "--")) / "snapshots" / REVISION
    snapshot.mkdir(parents=True)
    for name in FILES:
        (snapshot / name).symlink_to(Path(model_dir) / name)
    os.environ["HF_HOME"] = str(Path(tmp) / "hf")
    os.environ["XDG_CACHE_HOME"] = str(Path(tmp) / "cache")
    k._pin_default_embedder_for_test(MODEL_ID, REVISION, *(sha256(Path(model_dir) / n) for n in FILES), "mean")


def open_vector_engine(path):
    engine = k.Engine.open(path, use_default_embedder=True)
    k.configure_projections(engine, [k.ProjectionSpec("abstract", ["searchable"], vector=True)])
    return engine


def drain_until_embedded(engine, timeout_s=3600.0):
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            engine.drain(60.0)
        except k.SchedulerError:  # the wait timed out with work still in hand
            pass
        readiness = k.read_embedding_readiness(engine)
        if readiness.pending_count == 0:
            return
        if readiness.state == "blocked" or time.monotonic() > deadline:
            raise SystemExit(f"embedding did not finish: {readiness.state}, {readiness.pending_count} pending")


def write_docs(engine, docs, batch_size=1000):
    for start in range(0, len(docs), batch_size):
        engine.write([{"kind": "paper", "source_id": "scifact", "logical_id": doc["_id"], "body": body(doc)}
                      for doc in docs[start:start + batch_size]])


def body(doc):
    return (doc.get("title", "") + "\n\n" + doc.get("text", "")).strip()


def fuse(vector, lexical, vector_weight, lexical_weight, k_rank=30.0):
    """Weighted reciprocal-rank fusion over ids; ties keep first-seen order."""
    scores, order = {}, []
    for weight, ranked in ((vector_weight, vector), (lexical_weight, lexical)):
        for i, doc in enumerate(ranked):
            if doc not in scores:
                scores[doc] = 0.0
                order.append(doc)
            scores[doc] += weight / (i + 1.0 + k_rank)
    position = {doc: i for i, doc in enumerate(order)}
    return sorted(order, key=lambda doc: (-scores[doc], position[doc]))


def mean(values):
    return sum(values) / len(values)


def quality(args, corpus, queries, qrels, tmp):
    engine = open_vector_engine(os.path.join(tmp, "scifact.db"))
    t0 = time.perf_counter()
    write_docs(engine, corpus)
    drain_until_embedded(engine)
    embed_s = time.perf_counter() - t0
    report = engine.open_report()
    print(f"documents {len(corpus)} written and embedded in {embed_s:.1f} s "
          f"(embedder {report.default_embedder.name}, dimension {report.default_embedder.dimension})")

    arms = {name: [] for name in ("text-only", "dense arm", "hybrid", "fusion redone", "equal weights",
                                   "vector depth 100")}
    recall = {"text-only": [], "hybrid": []}
    dense_lists, mismatches, stats = {}, 0, {"vector hits": [], "text hits": []}
    for qid, relevant in sorted(qrels.items()):
        text = [h.id.value for h in engine.search_text_only(queries[qid], limit=100).results]
        wide = engine.search(queries[qid], limit=100, explain=True)
        dense = [hit.id.value for hit, e in sorted(
            ((h, e) for h, e in zip(wide.results, wide.explanation.per_hit) if e.vector_rank is not None),
            key=lambda pair: pair[1].vector_rank)]
        stats["vector hits"].append(wide.explanation.trace.vector_hits)
        stats["text hits"].append(wide.explanation.trace.text_hits)
        hybrid = [h.id.value for h in engine.search(queries[qid]).results]
        redone = fuse(dense[:10], text, 1.0, 3.0)
        mismatches += redone[:10] != hybrid[:10]
        dense_lists[qid] = dense
        for name, ranked in (("text-only", text), ("dense arm", dense), ("hybrid", hybrid),
                             ("fusion redone", redone), ("equal weights", fuse(dense[:10], text, 1.0, 1.0)),
                             ("vector depth 100", fuse(dense[:100], text, 1.0, 3.0))):
            arms[name].append(ndcg_at(ranked, relevant, 10))
        recall["text-only"].append(recall_at(text, relevant, 100))
        recall["hybrid"].append(recall_at([h.id.value for h in wide.results], relevant, 100))

    print(f"test queries {len(qrels)}; mean arm sizes at limit 100: vector {mean(stats['vector hits']):.0f}, "
          f"text {mean(stats['text hits']):.0f}")
    print(f"nDCG@10 text-only (search_text_only)      {mean(arms['text-only']):.4f}   (reference BM25 0.665)"
          f"   Recall@100 {mean(recall['text-only']):.4f}")
    print(f"nDCG@10 dense arm (engine's vector arm)   {mean(arms['dense arm']):.4f}   (published dense 0.645)")
    print(f"nDCG@10 hybrid (search)                   {mean(arms['hybrid']):.4f}   (target >= 0.68, above both)"
          f"   Recall@100 {mean(recall['hybrid']):.4f}")
    print(f"  diagnostics: fusion 1:3 k=30 redone from the arm lists {mean(arms['fusion redone']):.4f} "
          f"({mismatches} queries whose top 10 differ from search), equal weights 1:1 "
          f"{mean(arms['equal weights']):.4f}, weights 1:3 with the vector arm 100 deep "
          f"{mean(arms['vector depth 100']):.4f}")

    if args.exact_dense:
        exact_dense(engine, corpus, queries, qrels, dense_lists)
    engine.close()


def exact_dense(engine, corpus, queries, qrels, dense_lists):
    """Exact cosine ranking over Engine.embed vectors: what the sign-bit pre-selection loses."""
    t0 = time.perf_counter()
    ids = [doc["_id"] for doc in corpus]
    vectors = [engine.embed(body(doc)) for doc in corpus]
    print(f"  exact dense: {len(vectors)} documents embedded through Engine.embed in {time.perf_counter() - t0:.1f} s")
    ndcg, recall, overlap = [], [], []
    for qid, relevant in sorted(qrels.items()):
        q = engine.embed(queries[qid])
        scores = [sum(a * b for a, b in zip(q, v)) for v in vectors]
        ranked = [ids[i] for i in sorted(range(len(ids)), key=lambda i: -scores[i])[:100]]
        ndcg.append(ndcg_at(ranked, relevant, 10))
        recall.append(recall_at(ranked, relevant, 100))
        overlap.append(len(set(ranked[:10]) & set(dense_lists[qid][:10])) / 10)
    print(f"  exact dense nDCG@10 {mean(ndcg):.4f}   Recall@100 {mean(recall):.4f}   "
          f"top-10 overlap with the vector arm {mean(overlap):.3f}")


def run_bare(args, count):
    """The bare encoder's texts/s over the same texts: (batch size, batches, single texts)."""
    out = subprocess.run([args.bench_embedder, "--model", args.model, "--texts",
                          os.path.join(args.data, "corpus.jsonl"), "--count", str(count), "--rounds", "3",
                          "--batch", str(WORKER_BATCH)],
                         check=True, capture_output=True, text=True).stdout
    batch = re.search(r"batches of (\d+): bare encoder\s+([\d.]+)", out)
    single = re.search(r"single texts : bare encoder\s+([\d.]+)", out)
    return int(batch.group(1)), float(batch.group(2)), float(single.group(1))


def background_rate(args, docs, texts, tmp, batch):
    """texts/s of write + drain on a fresh engine, median of 3; batch embedding is the
    workers' opt-in (KORVANE_PROJECTION_BATCH), read when the engine opens."""
    if batch:
        os.environ["KORVANE_PROJECTION_BATCH"] = "1"
    else:
        os.environ.pop("KORVANE_PROJECTION_BATCH", None)
    rates = []
    for round_ in range(3):
        engine = open_vector_engine(os.path.join(tmp, f"background-{batch}-{round_}.db"))
        t0 = time.perf_counter()
        engine.write([{"kind": "paper", "source_id": "scifact", "logical_id": doc["_id"], "body": text}
                      for doc, text in zip(docs, texts)])
        drain_until_embedded(engine)
        rates.append(len(texts) / (time.perf_counter() - t0))
        engine.close()
    os.environ.pop("KORVANE_PROJECTION_BATCH", None)
    return sorted(rates)[1]


def throughput(args, corpus, tmp):
    docs = corpus[:args.count]
    texts = [doc.get("title", "") + " " + doc.get("text", "") for doc in docs]  # as bench_embedder reads them
    before = run_bare(args, len(texts))

    engine = open_vector_engine(os.path.join(tmp, "single.db"))
    engine.embed(texts[0])  # warm
    single = []
    for _ in range(3):
        t0 = time.perf_counter()
        for text in texts:
            engine.embed(text)
        single.append(len(texts) / (time.perf_counter() - t0))
    engine.close()
    one_by_one = background_rate(args, docs, texts, tmp, batch=False)
    batched = background_rate(args, docs, texts, tmp, batch=True)

    after = run_bare(args, len(texts))
    bare_batch = (before[1] + after[1]) / 2
    bare_single = (before[2] + after[2]) / 2
    single_rate = sorted(single)[1]
    print(f"throughput over {len(texts)} texts (texts/s, median of 3; bare = mean of the runs before and after)")
    print(f"  bare encoder single texts {bare_single:8.1f} (before {before[2]:.1f}, after {after[2]:.1f})")
    print(f"  bare encoder batches of {before[0]} {bare_batch:8.1f} (before {before[1]:.1f}, after {after[1]:.1f})")
    print(f"  Engine.embed single texts           {single_rate:8.1f}   ratio to bare single  {single_rate / bare_single:.3f}"
          "   (target >= 0.9)")
    print(f"  write+drain, batches ({WORKER_BATCH} per take) {batched:8.1f}   ratio to bare batches "
          f"{batched / bare_batch:.3f}   (target >= 0.9)")
    print(f"  write+drain, one text at a time     {one_by_one:8.1f}   ratio to bare single  {one_by_one / bare_single:.3f}"
          "   (the default: batch embedding is opt-in)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=None)
    parser.add_argument("--model", default=None)
    parser.add_argument("--bench-embedder", default=str(REPO / "build" / "bin" / "bench_embedder"))
    parser.add_argument("--count", type=int, default=128)
    parser.add_argument("--max-docs", type=int, default=None, help="a quick check on the first N documents")
    parser.add_argument("--exact-dense", action="store_true")
    parser.add_argument("--skip-quality", action="store_true")
    parser.add_argument("--skip-throughput", action="store_true")
    args = parser.parse_args()
    args.data = args.data or default_data_dir()
    args.model = args.model or str(Path(args.data).parents[1] / "models" / "all-MiniLM-L6-v2")
    corpus, queries, qrels = load(args.data)
    corpus = corpus[:args.max_docs]
    with tempfile.TemporaryDirectory() as tmp:
        pin_default_embedder(args.model, tmp)
        if not args.skip_quality:
            quality(args, corpus, queries, qrels, tmp)
        if not args.skip_throughput:
            throughput(args, corpus, tmp)


if __name__ == "__main__":
    main()
