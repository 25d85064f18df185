"""One text through the encoder, ours against onnxruntime on the same weights, side by side
in one run: milliseconds per forward pass (every position) of one sequence of 16, 64, 256
and 512 tokens on 1, 2, 4 and 8 threads, medians of --rounds, and each one's speed-up
over itself on one thread. Ours is bench_encoder --single (every length measured in its
own process, alternating with onnxruntime length by length); onnxruntime runs the graph
of bench/encoder/minilm_onnx.py built from the same model.safetensors, one session per
thread count (intra-op threads = that count, one inter-op thread, all graph
optimizations). The two get the same token ids.

Then the query embedding (bench_embedder --queries: tokenize, encode, pool, normalize,
as a hybrid search does) of SciFact queries of 8, 16 and 24 tokens on one core
(taskset) and on all, back to back and after 10 to 50 ms of idle time before each call.

Run in the reference virtualenv (scripts/reference_venv.sh):
  /work/venvs/korvane-ref/bin/python bench/encoder/single_text.py [--model DIR] [--rounds N]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from minilm_onnx import build_onnx  # noqa: E402

REPO = Path(__file__).resolve().parents[2]


def token_ids(length):
    """[CLS] filler [SEP], as bench_encoder --single makes them."""
    ids = [1000 + (7919 * i) % 28000 for i in range(length)]
    ids[0] = 101
    if length > 1:
        ids[-1] = 102
    return np.array([ids], dtype=np.int64)


def ours(args, length):
    out = subprocess.run([args.bench_encoder, "--single", args.model, "--lengths", str(length), "--thread-counts",
                          ",".join(map(str, args.threads)), "--rounds", str(args.rounds)],
                         check=True, capture_output=True, text=True).stdout
    return {int(m.group(1)): float(m.group(2))
            for m in re.finditer(r"RESULT length=\d+ threads=(\d+) median_ms=([\d.]+)", out)}


def onnx_times(sessions, length, rounds):
    feed = {"input_ids": token_ids(length)}
    out = {}
    for threads, session in sessions.items():
        session.run(None, feed)
        times = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            session.run(None, feed)
            times.append(1e3 * (time.perf_counter() - t0))
        out[threads] = statistics.median(times)
    return out


def queries(args, pin_one):
    cmd = [args.bench_embedder, "--model", args.model, "--queries", str(Path(args.data) / "queries.jsonl"),
           "--lengths", "8,16,24"]
    if pin_one:
        cmd = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    found = {}
    for m in re.finditer(r"RESULT tokens=(\d+) threads=(\d+) idle=(\d) median_ms=([\d.]+) best_ms=([\d.]+)", out):
        found.setdefault((int(m.group(1)), int(m.group(2))), {})[m.group(3) == "1"] = (float(m.group(4)),
                                                                                        float(m.group(5)))
    return [(tokens, threads, times[False], times[True]) for (tokens, threads), times in found.items()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", default="/work/shared/models/all-MiniLM-L6-v2")
    parser.add_argument("--data", default="/work/shared/data/scifact")
    parser.add_argument("--bench-encoder", default=str(REPO / "build/bin/bench_encoder"))
    parser.add_argument("--bench-embedder", default=str(REPO / "build/bin/bench_embedder"))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--lengths", default="16,64,256,512")
    parser.add_argument("--threads", default="1,2,4,8")
    args = parser.parse_args()
    args.threads = [int(t) for t in args.threads.split(",")]
    lengths = [int(n) for n in args.lengths.split(",")]

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.onnx")
        build_onnx(args.model, path)
        sessions = {}
        for threads in args.threads:
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = 1
            options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
            options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            sessions[threads] = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
        rows = []
        for length in lengths:
            mine = ours(args, length)
            theirs = onnx_times(sessions, length, args.rounds)
            rows.append((length, mine, theirs, os.getloadavg()[0]))

    print(f"one text, ms per forward pass, median of {args.rounds} rounds; "
          f"onnxruntime {ort.__version__}; {len(os.sched_getaffinity(0))} CPUs")
    print("tokens threads | ours ms  x 1-thr | onnxrt ms  x 1-thr | onnxrt / ours | load")
    for length, mine, theirs, load in rows:
        for threads in args.threads:
            print(f"{length:6d} {threads:7d} | {mine[threads]:7.2f} {mine[args.threads[0]] / mine[threads]:6.2f}x "
                  f"| {theirs[threads]:8.2f} {theirs[args.threads[0]] / theirs[threads]:6.2f}x "
                  f"| {theirs[threads] / mine[threads]:12.2f}x | {load:.1f}")

    print("\nquery embedding (tokenize + encode + pool + normalize), ms, median [best] of 200 calls")
    print("                        back to back      after 10-50 ms idle")
    for pin_one in (True, False):
        for tokens, threads, (median_ms, best_ms), (idle_ms, idle_best) in queries(args, pin_one):
            print(f"  {tokens:3d} tokens, {threads} thread{'s' if threads > 1 else ' '}: {median_ms:7.3f} [{best_ms:7.3f}]"
                  f"   {idle_ms:7.3f} [{idle_best:7.3f}]   load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
