"""Retrieval quality of the text-only search on SciFact: every corpus document becomes a
node (title and text in the body, its corpus id as logical id), every test query runs
through search_text_only, and nDCG@10 and Recall@100 are computed from the test
judgements. With --json-bodies each body is what a program writes with json.dumps,
{"title": ..., "text": ...}, its line breaks and non-ASCII characters escaped.

Run: PYTHONPATH=build/python .venv/bin/python bench/search/scifact_quality.py [--json-bodies] [data dir]
"""

import json
import math
import os
import sys
import tempfile
import time

from korvane import _korvane as k



def default_data_dir():
    """shared/data/scifact next to the checkout or next to one of its parent directories."""
    here = os.path.abspath(os.path.dirname(__file__))
    while True:
        candidate = os.path.join(here, "shared", "data", "scifact")
        if os.path.isdir(candidate):
            return candidate
        parent = os.path.dirname(here)
        if parent == here:
            raise SystemExit("SciFact data not found; pass its directory")
        here = parent


def load(data_dir):
    with open(os.path.join(data_dir, "corpus.jsonl"), encoding="utf-8") as f:
        corpus = [json.loads(line) for line in f if line.strip()]
    with open(os.path.join(data_dir, "queries.jsonl"), encoding="utf-8") as f:
        queries = {q["_id"]: q["text"] for q in map(json.loads, filter(str.strip, f))}
    qrels = {}
    with open(os.path.join(data_dir, "qrels-test.tsv"), encoding="utf-8") as f:
        next(f)
        for line in f:
            qid, doc, score = line.rstrip("\n").split("\t")
            if int(score) > 0:
                qrels.setdefault(qid, {})[doc] = int(score)
    return corpus, queries, qrels


def ndcg_at(ranked, relevant, n):
    dcg = sum(relevant.get(doc, 0) / math.log2(i + 2) for i, doc in enumerate(ranked[:n]))
    ideal = sorted(relevant.values(), reverse=True)[:n]
    idcg = sum(g / math.log2(i + 2) for i, g in enumerate(ideal))
    return dcg / idcg if idcg else 0.0


def recall_at(ranked, relevant, n):
    return len(set(ranked[:n]) & set(relevant)) / len(relevant)


def plain_body(doc):
    return (doc.get("title", "") + "\n\n" + doc.get("text", "")).strip()


def json_body(doc):
    return json.dumps({"title": doc.get("title", ""), "text": doc.get("text", "")})


def main():
    args = sys.argv[1:]
    json_bodies = "--json-bodies" in args
    args = [a for a in args if a != "--json-bodies"]
    data_dir = args[0] if args else default_data_dir()
    body_of = json_body if json_bodies else plain_body
    corpus, queries, qrels = load(data_dir)
    with tempfile.TemporaryDirectory() as tmp:
        engine = k.Engine.open(os.path.join(tmp, "scifact.db"))
        start = time.perf_counter()
        batch = []
        for doc in corpus:
            batch.append({"kind": "paper", "source_id": "scifact", "logical_id": doc["_id"], "body": body_of(doc)})
            if len(batch) == 1000:
                engine.write(batch)
                batch = []
        if batch:
            engine.write(batch)
        write_s = time.perf_counter() - start

        ndcg, recall, latencies = [], [], []
        for qid, relevant in sorted(qrels.items()):
            t0 = time.perf_counter()
            result = engine.search_text_only(queries[qid], limit=100)
            latencies.append(time.perf_counter() - t0)
            ranked = [hit.id.value for hit in result.results]
            ndcg.append(ndcg_at(ranked, relevant, 10))
            recall.append(recall_at(ranked, relevant, 100))
        engine.close()
    latencies.sort()
    shape = "json.dumps bodies" if json_bodies else "plain-text bodies"
    print(f"documents {len(corpus)} ({shape}), test queries {len(ndcg)}, written in {write_s:.1f} s")
    print(f"nDCG@10    {sum(ndcg) / len(ndcg):.4f}   (reference BM25 0.665)")
    print(f"Recall@100 {sum(recall) / len(recall):.4f}")
    print(f"query p50 {latencies[len(latencies) // 2] * 1e3:.2f} ms, p99 {latencies[int(len(latencies) * 0.99)] * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
