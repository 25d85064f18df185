"""LanceDB peer of scifact_latency.py, run by that script in a Python that has lancedb (a
throw-away virtualenv outside the repository): the documents with their stored vectors
go into a LanceDB table with a full-text index on the body; each test query runs as a
full-text search and as a hybrid search (the given query vector plus the text, LanceDB's
default reciprocal-rank fusion), limit 10. Prints one JSON line: per search the p50 in ms
and the ranked document ids.

Run: python scifact_lancedb.py DOCUMENTS_JSONL QUERIES_JSONL WORK_DIR
"""

import json
import shutil
import sys
import time

import lancedb
import pyarrow as pa


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    docs, queries, work = read_jsonl(sys.argv[1]), read_jsonl(sys.argv[2]), sys.argv[3]
    shutil.rmtree(work, ignore_errors=True)
    dim = len(docs[0]["vector"])
    schema = pa.schema([("id", pa.string()), ("body", pa.string()), ("vector", pa.list_(pa.float32(), dim))])
    table = lancedb.connect(work).create_table(
        "docs", pa.Table.from_pylist([{"id": d["id"], "body": d["body"], "vector": d["vector"]} for d in docs],
                                     schema=schema))
    table.create_fts_index("body")
    searches = {
        "fts": lambda q: table.search(q["text"], query_type="fts").limit(10).select(["id", "body"]).to_list(),
        "hybrid": lambda q: (table.search(query_type="hybrid").vector(q["vector"]).text(q["text"]).limit(10)
                             .select(["id", "body"]).to_list()),
    }
    out = {}
    for name, run in searches.items():
        for q in queries[:20]:  # warm
            run(q)
        ms, rankings = [], {}
        for q in queries:
            t0 = time.perf_counter()
            rows = run(q)
            ms.append((time.perf_counter() - t0) * 1e3)
            rankings[q["qid"]] = [row["id"] for row in rows]
        ms.sort()
        out[name] = {"p50_ms": ms[len(ms) // 2], "rankings": rankings}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
