"""Batches through the encoder, ours against torch and onnxruntime on the same weights,
side by side in one run: tokens/s of one forward pass (every position) of a batch of
equal-length texts (32 x 128 and 8 x 512 by default) on 1 and on 8 threads, medians of
--rounds interleaved rounds (each round runs every library once per shape and thread
count, so a change in the machine's load reaches all of them alike), with GFLOP/s and
our ratio to the better of the two others.

Ours is bench_encoder --serve (the model loaded once, a pass per request); torch is
transformers' BertModel from the same directory (inference mode, torch.set_num_threads);
onnxruntime runs the graph of bench/encoder/minilm_onnx.py built from the same
model.safetensors, one session per thread count (intra-op threads = that count, one
inter-op thread, all graph optimizations). All get the ids of bench_encoder --single
without padding or mask.

Run in the reference virtualenv (scripts/reference_venv.sh):
  /work/venvs/korvane-ref/bin/python bench/encoder/batch_throughput.py [--model DIR] [--rounds N]
      [--shapes 32x128,8x512] [--threads 1,8]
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

import numpy as np
import onnxruntime as ort
import torch
from transformers import BertModel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from minilm_onnx import build_onnx  # noqa: E402

REPO = Path(__file__).resolve().parents[2]


def token_ids(texts, length):
    """[CLS] filler [SEP] per text, as bench_encoder makes them."""
    ids = [1000 + (7919 * i) % 28000 for i in range(length)]
    ids[0] = 101
    if length > 1:
        ids[-1] = 102
    return np.array([ids] * texts, dtype=np.int64)


def flops_per_token(config, length):
    h, inter, layers = config["hidden_size"], config["intermediate_size"], config["num_hidden_layers"]
    return layers * (2.0 * (4 * h * h + 2 * h * inter) + 4.0 * length * h)


class Ours:
    def __init__(self, binary, model):
        self.process = subprocess.Popen([binary, "--serve", model], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)

    def seconds(self, texts, length, threads):
        self.process.stdin.write(f"{texts} {length} {threads}\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline()) / 1e3

    def close(self):
        self.process.stdin.close()
        self.process.wait()


class Torch:
    def __init__(self, model):
        self.model = BertModel.from_pretrained(model, add_pooling_layer=False).eval()

    def seconds(self, texts, length, threads):
        torch.set_num_threads(threads)
        ids = torch.from_numpy(token_ids(texts, length))
        with torch.inference_mode():
            t0 = time.perf_counter()
            self.model(input_ids=ids)
            return time.perf_counter() - t0


class Onnx:
    def __init__(self, path, thread_counts):
        self.sessions = {}
        for threads in thread_counts:
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = 1
            options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
            options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            self.sessions[threads] = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])

    def seconds(self, texts, length, threads):
        feed = {"input_ids": token_ids(texts, length)}
        t0 = time.perf_counter()
        self.sessions[threads].run(None, feed)
        return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", default="/work/shared/models/all-MiniLM-L6-v2")
    parser.add_argument("--bench-encoder", default=str(REPO / "build/bin/bench_encoder"))
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--shapes", default="32x128,8x512")
    parser.add_argument("--threads", default="1,8")
    args = parser.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]
    shapes = [tuple(int(x) for x in s.split("x")) for s in args.shapes.split(",")]
    config = json.loads((Path(args.model) / "config.json").read_text())

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.onnx")
        build_onnx(args.model, path, batched=True)
        libraries = {"this encoder": Ours(args.bench_encoder, args.model), "torch": Torch(args.model),
                     "onnxruntime": Onnx(path, thread_counts)}
        cases = [(texts, length, threads) for texts, length in shapes for threads in thread_counts]
        for library in libraries.values():  # warm-up
            for case in cases:
                library.seconds(*case)
        times = {(name, case): [] for name in libraries for case in cases}
        loads = []
        for _ in range(args.rounds):
            for case in cases:
                for name, library in libraries.items():
                    times[(name, case)].append(library.seconds(*case))
            loads.append(os.getloadavg()[0])
        libraries["this encoder"].close()

    print(f"tokens/s of one forward pass, median of {args.rounds} interleaved rounds (GFLOP/s in brackets); "
          f"torch {torch.__version__}, onnxruntime {ort.__version__}; {len(os.sched_getaffinity(0))} CPUs; "
          f"load (1 min) {min(loads):.1f}-{max(loads):.1f}")
    print("batch      threads | this encoder      | torch             | onnxruntime       | ours / better other")
    for case in cases:
        texts, length, threads = case
        tokens = texts * length
        rate = {name: tokens / statistics.median(times[(name, case)]) for name in libraries}
        gflops = {name: r * flops_per_token(config, length) / 1e9 for name, r in rate.items()}
        best_other = max(rate["torch"], rate["onnxruntime"])
        cells = " | ".join(f"{rate[n]:7.0f} ({gflops[n]:4.0f})  " for n in libraries)
        print(f"{texts:3d} x {length:4d} {threads:7d} | {cells} | {rate['this encoder'] / best_other:.2f}x")
        print(f"RESULT texts={texts} length={length} threads={threads} "
              + " ".join(f"{n.replace(' ', '_')}={rate[n]:.1f}" for n in libraries))


if __name__ == "__main__":
    main()
