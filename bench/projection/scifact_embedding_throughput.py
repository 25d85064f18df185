"""Background embedding of the SciFact corpus, side by side in one run: how fast a new
user's engine turns written abstracts into stored vectors, against what they would write
by hand and against the bare encoder.

Paths, each run once per round in alternation (figures are medians of --rounds):
  - engine, default settings: open with the default embedder (pinned by test hook at the
    shared all-MiniLM-L6-v2 files), declare a vector projection, write the abstracts in
    batches of 1000, drain until every vector is stored; one text per embedder call;
  - engine, KORVANE_PROJECTION_BATCH=1: the same with the workers' batch embedding;
  - bare encoder: bench_embedder over the same texts, batches of 16 (the most a worker
    takes) and of 32, every core (the ceiling of the batch path);
  - by hand: sentence-transformers (torch, every core) + sqlite-vec
    (bench/projection/hand_written_path.py) in the reference virtualenv made by
    scripts/reference_venv.sh, at the model's own max_seq_length (256: longer abstracts
    cut there, where the engine keeps 512 tokens) and at 512.
Figures: docs/s over write + drain (engine) or encode + store (by hand); cores busy =
process CPU time / wall time over the same span, and for the engine also over the drain
alone (after write returned: the backlog); the load average (1 min) after each run.

Run: PYTHONPATH=build/python .venv/bin/python bench/projection/scifact_embedding_throughput.py \
         [--rounds 3] [--count N] [--reference-python /work/venvs/korvane-ref/bin/python]
"""

import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ["KORVANE_TEST_HOOKS"] = "1"  # before the module is first imported
REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "search"))

from scifact_hybrid import drain_until_embedded, open_vector_engine, pin_default_embedder  # noqa: E402
from scifact_quality import default_data_dir  # noqa: E402

from korvane import _korvane as k  # noqa: E402,F401


def cpu_self():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def load1():
    return os.getloadavg()[0]


def engine_run(docs, db_path, batch):
    if batch:
        os.environ["KORVANE_PROJECTION_BATCH"] = "1"
    else:
        os.environ.pop("KORVANE_PROJECTION_BATCH", None)
    try:
        engine = open_vector_engine(db_path)
        engine.embed("warm")
        wall0, cpu0 = time.perf_counter(), cpu_self()
        for start in range(0, len(docs), 1000):
            engine.write([{"kind": "paper", "source_id": "scifact", "logical_id": d["_id"],
                           "body": (d.get("title", "") + "\n\n" + d.get("text", "")).strip()}
                          for d in docs[start:start + 1000]])
        wall1, cpu1 = time.perf_counter(), cpu_self()
        drain_until_embedded(engine)
        wall2, cpu2 = time.perf_counter(), cpu_self()
        engine.close()
    finally:
        os.environ.pop("KORVANE_PROJECTION_BATCH", None)
    return {"docs_s": len(docs) / (wall2 - wall0), "cores": (cpu2 - cpu0) / (wall2 - wall0),
            "drain_cores": (cpu2 - cpu1) / (wall2 - wall1), "write_s": wall1 - wall0, "load": load1()}


def child_run(cmd):
    u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall0 = time.perf_counter()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    wall = time.perf_counter() - wall0
    u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    return out, wall, (u1.ru_utime + u1.ru_stime) - (u0.ru_utime + u0.ru_stime)


def hand_run(args, count, db_path, max_seq_length):
    cmd = [args.reference_python, str(REPO / "bench/projection/hand_written_path.py"), "--model", args.model,
           "--corpus", str(Path(args.data) / "corpus.jsonl"), "--db", db_path, "--count", str(count)]
    if max_seq_length:
        cmd += ["--max-seq-length", str(max_seq_length)]
    out, _, _ = child_run(cmd)
    r = json.loads(out.strip().splitlines()[-1])
    return {"docs_s": r["docs"] / r["seconds"], "cores": r["cpu_seconds"] / r["seconds"], "load": load1(),
            "max_seq_length": r["max_seq_length"]}


def bare_run(args, count, batch):
    out, wall, cpu = child_run([args.bench_embedder, "--model", args.model, "--texts",
                                str(Path(args.data) / "corpus.jsonl"), "--count", str(count), "--rounds", "1",
                                "--batch", str(batch), "--only", "batches"])
    m = re.search(r"batches of \d+: bare encoder\s+([\d.]+)\s+embedder\s+([\d.]+)", out)
    return {"docs_s": float(m.group(1)), "embedder_docs_s": float(m.group(2)), "cores": cpu / wall, "load": load1()}


def summary(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=None)
    parser.add_argument("--model", default=None)
    parser.add_argument("--bench-embedder", default=str(REPO / "build" / "bin" / "bench_embedder"))
    parser.add_argument("--reference-python", default="/work/venvs/korvane-ref/bin/python")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=None, help="the first N abstracts (default: all)")
    parser.add_argument("--skip", default="", help="comma-separated paths to leave out: "
                        "default,batch,bare,hand,hand512")
    args = parser.parse_args()
    args.data = args.data or default_data_dir()
    args.model = args.model or str(Path(args.data).parents[1] / "models" / "all-MiniLM-L6-v2")
    skip = set(filter(None, args.skip.split(",")))
    with open(Path(args.data) / "corpus.jsonl", encoding="utf-8") as f:
        docs = [json.loads(line) for line in f][:args.count]
    count = len(docs)

    runs = {name: [] for name in ("default", "batch", "bare16", "bare32", "hand", "hand512")}
    with tempfile.TemporaryDirectory() as tmp:
        pin_default_embedder(args.model, tmp)
        for r in range(args.rounds):
            print(f"round {r + 1}/{args.rounds}, load average {os.getloadavg()}", flush=True)
            steps = [("default", lambda: engine_run(docs, os.path.join(tmp, f"default-{r}.db"), False)),
                     ("batch", lambda: engine_run(docs, os.path.join(tmp, f"batch-{r}.db"), True)),
                     ("bare16", lambda: bare_run(args, count, 16)),
                     ("bare32", lambda: bare_run(args, count, 32)),
                     ("hand", lambda: hand_run(args, count, os.path.join(tmp, f"hand-{r}.db"), None)),
                     ("hand512", lambda: hand_run(args, count, os.path.join(tmp, f"hand512-{r}.db"), 512))]
            for name, step in steps:
                if name in skip or (name.startswith("bare") and "bare" in skip):
                    continue
                result = step()
                runs[name].append(result)
                print(f"  {name:8s} " + " ".join(f"{key}={value:.2f}" if isinstance(value, float) else f"{key}={value}"
                                                 for key, value in result.items()), flush=True)

    print(f"\nSciFact, {count} abstracts; medians of {args.rounds} rounds; cores busy = CPU time / wall time")
    labels = {"default": "engine, default settings (write + drain)",
              "batch": "engine, KORVANE_PROJECTION_BATCH=1 (write + drain)",
              "bare16": "bare encoder, batches of 16, all cores",
              "bare32": "bare encoder, batches of 32, all cores",
              "hand": "sentence-transformers + sqlite-vec, max_seq_length 256",
              "hand512": "sentence-transformers + sqlite-vec, max_seq_length 512"}
    for name, label in labels.items():
        if runs[name]:
            extra = f"  drain {summary(runs[name], 'drain_cores'):.1f}" if "drain_cores" in runs[name][0] else ""
            print(f"  {label:56s} {summary(runs[name], 'docs_s'):7.1f} docs/s  cores {summary(runs[name], 'cores'):.1f}"
                  f"{extra}  load {summary(runs[name], 'load'):.1f}")
    if runs["default"] and runs["hand"]:
        print(f"  default / by hand (256): {summary(runs['default'], 'docs_s') / summary(runs['hand'], 'docs_s'):.2f}x"
              "   (target >= 2)")
    if runs["default"] and runs["hand512"]:
        print(f"  default / by hand (512): {summary(runs['default'], 'docs_s') / summary(runs['hand512'], 'docs_s'):.2f}x")
    if runs["batch"] and runs["bare16"]:
        print(f"  batch switch / bare encoder, batches of 16: "
              f"{summary(runs['batch'], 'docs_s') / summary(runs['bare16'], 'docs_s'):.2f}   (target >= 0.8)")
    if runs["batch"] and runs["bare32"]:
        print(f"  batch switch / bare encoder, batches of 32: "
              f"{summary(runs['batch'], 'docs_s') / summary(runs['bare32'], 'docs_s'):.2f}")


if __name__ == "__main__":
    main()
