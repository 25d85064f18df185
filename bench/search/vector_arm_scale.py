"""The vector arm at 10,000 and 100,000 agent-like notes (bench/notes_corpus.py), embedded
by the real all-MiniLM-L6-v2 as the engine's default embedder, against a memory-resident
brute-force scan of the same sign bits and floats, measured in the same run.

Per size:
  1. the notes file: the first N notes written through an engine opened with the default
     embedder (pinned by test hook at the shared all-MiniLM-L6-v2 files) and a searchable
     vector projection, drained until every note is embedded. Kept in --work and reused
     by later runs (the 100,000 take minutes to embed).
  2. 60 query vectors: Engine.embed of the first 60 SciFact queries.
  3. bench_vector_arm on the file with those queries: the scan (Hamming top 192, exact L2
     of those, best 10), the first phase alone and both phases at k = 10 and 192, the
     engine's arm; medians, ratios to the scan, and agreement of the best 10.
  4. as a user meets it: Engine.search (limit 10) of a text whose words match no note,
     minus Engine.embed of the same text, median over 60 texts (each searched once
     before, so that every reader has read the file as its searches do), against the
     scan of step 3: the goal is at most 6x.
Then the growth of the arm and of that search from 10,000 to 100,000.

Run: PYTHONPATH=build/python .venv/bin/python bench/search/vector_arm_scale.py \
         [--sizes 10000,100000] [--work DIR] [--model DIR] [--bench PATH] [--queries 60]
"""

import argparse
import json
import os
import re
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

from notes_corpus import note_items, query_texts, scifact_dir  # noqa: E402
from scifact_hybrid import drain_until_embedded, pin_default_embedder  # noqa: E402

from korvane import _korvane as k  # noqa: E402


def open_notes_engine(path):
    engine = k.Engine.open(path, use_default_embedder=True)
    k.configure_projections(engine, [k.ProjectionSpec("notes", ["searchable"], vector=True)])
    return engine


def notes_file(work, count):
    """The file of `count` embedded notes, made once."""
    path = Path(work) / f"notes-{count}.db"
    done = path.with_suffix(".done")
    if done.exists():
        return str(path)
    for stale in Path(work).glob(f"notes-{count}.db*"):
        stale.unlink()
    started = time.perf_counter()
    os.environ["KORVANE_PROJECTION_BATCH"] = "1"  # the same vectors, sooner
    try:
        engine = open_notes_engine(str(path))
        items = note_items(count)
        for start in range(0, count, 2000):
            engine.write(items[start:start + 2000])
        drain_until_embedded(engine, timeout_s=4 * 3600)
        engine.close()
    finally:
        os.environ.pop("KORVANE_PROJECTION_BATCH", None)
    done.write_text("")
    print(f"  made {path} in {time.perf_counter() - started:.0f} s", flush=True)
    return str(path)


def user_search_ms(path, texts):
    """Median of search minus embed over `texts`, and both medians (ms)."""
    engine = open_notes_engine(path)
    try:
        engine.embed("warm up")
        for text in texts:
            engine.search(text)
        search_ms, embed_ms = [], []
        for text in texts:
            t0 = time.perf_counter()
            result = engine.search(text, limit=10)
            t1 = time.perf_counter()
            engine.embed(text)
            t2 = time.perf_counter()
            assert all(hit.branch == "vector" for hit in result.results), "a text hit: pick other words"
            search_ms.append((t1 - t0) * 1e3)
            embed_ms.append((t2 - t1) * 1e3)
        return {"search": statistics.median(search_ms), "embed": statistics.median(embed_ms),
                "arm": statistics.median(s - e for s, e in zip(search_ms, embed_ms))}
    finally:
        engine.close()


def run_arm_bench(bench, path, query_vectors, work):
    queries = Path(work) / "queries.json"
    queries.write_text(json.dumps(query_vectors))
    out = subprocess.run([bench, "--db", path, "--queries", str(queries)], check=True, capture_output=True,
                         text=True).stdout
    print("    " + out.strip().replace("\n", "\n    "), flush=True)
    arm = float(re.search(r"^vector arm \(both phases, best 10 hydrated\)\s+([\d.]+)", out, re.M).group(1))
    scan = float(re.search(r"^memory-resident scan \(baseline\)\s+([\d.]+)", out, re.M).group(1))
    return {"arm": arm, "scan": scan}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--work", default=str(Path(tempfile.gettempdir()) / "korvane_notes"))
    parser.add_argument("--model", default=str(scifact_dir().parents[1] / "models" / "all-MiniLM-L6-v2"))
    parser.add_argument("--bench", default=str(REPO / "build" / "bin" / "bench_vector_arm"))
    parser.add_argument("--queries", type=int, default=60)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    os.makedirs(args.work, exist_ok=True)
    nonsense = [f"qzxv{i} wbjk{i} frmq{i}" for i in range(args.queries)]

    with tempfile.TemporaryDirectory() as tmp:
        pin_default_embedder(args.model, tmp)
        results = {}
        for count in sizes:
            print(f"{count} notes, load average {os.getloadavg()}", flush=True)
            path = notes_file(args.work, count)
            engine = open_notes_engine(path)
            query_vectors = [engine.embed(text) for text in query_texts(args.queries)]
            engine.close()
            arm = run_arm_bench(args.bench, path, query_vectors, args.work)
            user = user_search_ms(path, nonsense)
            print(f"    search of words no note holds: {user['search']:.2f} ms, its embedding {user['embed']:.2f} ms,"
                  f" the difference {user['arm']:.2f} ms ({user['arm'] / arm['scan']:.1f}x the scan's"
                  f" {arm['scan']:.3f} ms; goal <= 6x)", flush=True)
            results[count] = {**arm, "user": user["arm"]}

    if len(sizes) == 2:
        small, large = (results[s] for s in sizes)
        print(f"growth from {sizes[0]} to {sizes[1]} notes: scan {large['scan'] / small['scan']:.1f}x,"
              f" vector arm {large['arm'] / small['arm']:.1f}x, search minus embedding {large['user'] / small['user']:.1f}x")


if __name__ == "__main__":
    main()
