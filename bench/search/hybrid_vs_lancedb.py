"""Hybrid search at 100,000 agent-like notes (bench/notes_corpus.py, embedded by the real
all-MiniLM-L6-v2 as the engine's default embedder) beside LanceDB with an IVF_PQ index on
the same notes and the same vectors (the engine's own stored vectors and query vectors),
side by side in one run.

Per round, in alternation:
  - the engine: Engine.search(text, limit=10) of each query, one by one (p50, p99), then
    from 8 threads at once (queries/s); the engine's embedding of each query is timed on
    its own too, since LanceDB is handed the query vectors;
  - LanceDB (bench/search/notes_lancedb.py in --lancedb-python, a throw-away virtualenv
    with lancedb): a hybrid search of the same text and the engine's vector of it, limit
    10, timed the same way.
Figures are medians over --rounds; the load average is printed per round. Also the
share of LanceDB's best 10 that the engine's best 10 hold (the same notes by body).

Run: PYTHONPATH=build/python .venv/bin/python bench/search/hybrid_vs_lancedb.py \
         --lancedb-python /path/to/venv/bin/python [--file NOTES_DB] [--work DIR] [--rounds 3]
         [--queries 200]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ["KORVANE_TEST_HOOKS"] = "1"  # before the module is first imported
REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "bench" / "search"))

from notes_corpus import query_texts, scifact_dir  # noqa: E402
from scifact_hybrid import pin_default_embedder  # noqa: E402
from threaded_rate import p50_p99, queries_per_second  # noqa: E402
from vector_arm_scale import notes_file, open_notes_engine  # noqa: E402

THREADS = 8
PEER = str(Path(__file__).resolve().parent / "notes_lancedb.py")


def korvane_round(engine, texts):
    for text in texts:
        engine.search(text, limit=10)
    ms, embed_ms, hits = [], [], []
    for text in texts:
        t0 = time.perf_counter()
        result = engine.search(text, limit=10)
        t1 = time.perf_counter()
        engine.embed(text)
        embed_ms.append((time.perf_counter() - t1) * 1e3)
        ms.append((t1 - t0) * 1e3)
        hits.append([hit.body for hit in result.results])
    qps = queries_per_second(lambda text: engine.search(text, limit=10), texts, THREADS)
    p50, p99 = p50_p99(ms)
    return {"p50": p50, "p99": p99, "qps8": qps,
            "embed": statistics.median(embed_ms), "hits": hits}


def peer(python, *args):
    out = subprocess.run([python, PEER, *args], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lancedb-python", required=True)
    parser.add_argument("--file", default=None, help="a notes file of vector_arm_scale.py (made when absent)")
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--work", default=str(Path(tempfile.gettempdir()) / "korvane_notes"))
    parser.add_argument("--model", default=str(scifact_dir().parents[1] / "models" / "all-MiniLM-L6-v2"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    texts = query_texts(args.queries)
    with tempfile.TemporaryDirectory() as tmp:
        pin_default_embedder(args.model, tmp)
        path = args.file or notes_file(args.work, args.count)
        engine = open_notes_engine(path)
        queries = [{"text": text, "vector": engine.embed(text)} for text in texts]
        engine.close()
        queries_path = os.path.join(tmp, "queries.json")
        Path(queries_path).write_text(json.dumps(queries))
        lance_work = os.path.join(args.work, "lancedb-" + Path(path).stem)
        os.makedirs(lance_work, exist_ok=True)
        print("LanceDB table:", peer(args.lancedb_python, "build", path, lance_work), flush=True)

        runs = {"korvane": [], "lancedb": []}
        engine = open_notes_engine(path)
        for r in range(args.rounds):
            print(f"round {r + 1}/{args.rounds}, load average {os.getloadavg()}", flush=True)
            runs["korvane"].append(korvane_round(engine, texts))
            runs["lancedb"].append(peer(args.lancedb_python, "search", lance_work, queries_path))
            for name, run in runs.items():
                print(f"  {name:8s} " + " ".join(f"{key}={run[-1][key]:.2f}" for key in ("p50", "p99", "qps8")
                                                 if key in run[-1]), flush=True)
        engine.close()

    def median(name, key):
        return statistics.median(run[key] for run in runs[name])

    shared = [len(set(a) & set(b)) / max(1, len(b))
              for a, b in zip(runs["korvane"][-1]["hits"], runs["lancedb"][-1]["hits"])]
    print(f"\n{args.queries} queries, medians of {args.rounds} rounds, limit 10, {THREADS} threads for queries/s")
    print(f"  {'':28s} {'p50 ms':>8s} {'p99 ms':>8s} {'queries/s':>10s}")
    for name, label in (("korvane", "korvane hybrid search"), ("lancedb", "LanceDB hybrid, IVF_PQ")):
        print(f"  {label:28s} {median(name, 'p50'):8.2f} {median(name, 'p99'):8.2f} {median(name, 'qps8'):10.1f}")
    print(f"  korvane's embedding of a query (in its figures above): {median('korvane', 'embed'):.2f} ms")
    print(f"  korvane / LanceDB: p50 {median('korvane', 'p50') / median('lancedb', 'p50'):.2f}x, "
          f"p99 {median('korvane', 'p99') / median('lancedb', 'p99'):.2f}x, "
          f"queries/s {median('korvane', 'qps8') / median('lancedb', 'qps8'):.2f}x")
    print(f"  LanceDB's best 10 that korvane's best 10 hold: {statistics.mean(shared):.2f}")


if __name__ == "__main__":
    main()
