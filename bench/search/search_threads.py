"""Search throughput from Python threads: the SciFact test queries through
search_text_only from one thread, then from 8 threads at once on the same engine (the
bindings release the interpreter lock around every search). Prints both rates and their
ratio; run it on an otherwise idle machine with at least 8 cores.

Run: PYTHONPATH=build/python .venv/bin/python bench/search/search_threads.py [data dir]
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from scifact_quality import default_data_dir, load  # noqa: E402
from threaded_rate import queries_per_second  # noqa: E402

from korvane import _korvane as k  # noqa: E402

THREADS = 8
ROUNDS = 4


def run(engine, queries, threads):
    return queries_per_second(lambda query: engine.search_text_only(query, limit=10), queries * ROUNDS, threads)


def main():
    data_dir = sys.argv[1] if len(sys.argv) > 1 else default_data_dir()
    corpus, queries, qrels = load(data_dir)
    texts = [queries[qid] for qid in sorted(qrels)]
    with tempfile.TemporaryDirectory() as tmp:
        engine = k.Engine.open(os.path.join(tmp, "threads.db"))
        for i in range(0, len(corpus), 1000):
            engine.write([{"kind": "paper", "source_id": "scifact", "logical_id": d["_id"],
                           "body": d.get("title", "") + "\n\n" + d.get("text", "")} for d in corpus[i:i + 1000]])
        run(engine, texts, 1)  # warm-up
        single = run(engine, texts, 1)
        many = run(engine, texts, THREADS)
        engine.close()
    print(f"cores {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    print(f"1 thread:  {single:8.1f} searches/s")
    print(f"{THREADS} threads: {many:8.1f} searches/s   ratio {many / single:.2f}x (target >= 5x)")


if __name__ == "__main__":
    main()
