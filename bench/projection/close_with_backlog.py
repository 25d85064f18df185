"""How long close() takes while background embedding is behind, against the time of one
text's embedding measured in the same run.

Each round opens an engine with the default embedder (pinned by test hook at the shared
all-MiniLM-L6-v2 files), declares a vector projection, writes the --count longest
SciFact abstracts, waits --settle seconds (both workers then hold batches, and a text is
being embedded) and times close(). The baseline is engine.embed() of the longest abstract on an
idle engine (median of five). Both worker modes run in each round: one text per embedder
call (the default) and KORVANE_PROJECTION_BATCH=1. After each close the database is
reopened and drained, to check that every abstract gets its vector.

Run: PYTHONPATH=build/python .venv/bin/python bench/projection/close_with_backlog.py \
         [--rounds 3] [--count 100] [--settle 1.0]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ["KORVANE_TEST_HOOKS"] = "1"  # before the module is first imported
REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "search"))

from scifact_hybrid import body, drain_until_embedded, open_vector_engine, pin_default_embedder  # noqa: E402
from scifact_quality import default_data_dir  # noqa: E402

from korvane import _korvane as k  # noqa: E402


def one_text_s(path, text):
    engine = open_vector_engine(path)
    try:
        engine.embed("warm")
        times = []
        for _ in range(5):
            start = time.perf_counter()
            engine.embed(text)
            times.append(time.perf_counter() - start)
        return statistics.median(times)
    finally:
        engine.close()


def close_run(path, docs, batch, settle_s):
    if batch:
        os.environ["KORVANE_PROJECTION_BATCH"] = "1"
    else:
        os.environ.pop("KORVANE_PROJECTION_BATCH", None)
    try:
        engine = open_vector_engine(path)
        engine.write([{"kind": "paper", "source_id": "scifact", "logical_id": d["_id"], "body": body(d)} for d in docs])
        time.sleep(settle_s)  # both workers now hold batches, and one text is being embedded
        start = time.perf_counter()
        engine.close()
        closed_s = time.perf_counter() - start
    finally:
        os.environ.pop("KORVANE_PROJECTION_BATCH", None)
    engine = open_vector_engine(path)
    try:
        left = k.read_embedding_readiness(engine).pending_count
        drain_until_embedded(engine)
    finally:
        engine.close()
    return closed_s, left


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=None)
    parser.add_argument("--model", default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=100, help="the N longest abstracts")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds from the write to close()")
    args = parser.parse_args()
    args.data = args.data or default_data_dir()
    args.model = args.model or str(Path(args.data).parents[1] / "models" / "all-MiniLM-L6-v2")
    with open(Path(args.data) / "corpus.jsonl", encoding="utf-8") as f:
        docs = sorted((json.loads(line) for line in f), key=lambda d: len(body(d)), reverse=True)[:args.count]

    closes = {"one text per call": [], "KORVANE_PROJECTION_BATCH=1": []}
    with tempfile.TemporaryDirectory() as tmp:
        pin_default_embedder(args.model, tmp)
        one = one_text_s(os.path.join(tmp, "baseline.db"), body(docs[0]))
        for r in range(args.rounds):
            for mode, batch in (("one text per call", False), ("KORVANE_PROJECTION_BATCH=1", True)):
                closed_s, left = close_run(os.path.join(tmp, f"{r}-{int(batch)}.db"), docs, batch, args.settle)
                closes[mode].append(closed_s)
                print(f"round {r + 1}: {mode:28s} close {closed_s:6.2f} s, {left} pending after reopen "
                      "(all embedded after drain)", flush=True)

    print(f"\n{len(docs)} longest SciFact abstracts pending; one text's embedding {one:.3f} s (median of 5)")
    for mode, times in closes.items():
        median = statistics.median(times)
        print(f"  close, {mode:28s} median {median:6.2f} s = {median / one:5.1f}x one text")


if __name__ == "__main__":
    main()
