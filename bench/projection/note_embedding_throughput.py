"""Background embedding of agent-like notes (bench/notes_corpus.py) by the real
all-MiniLM-L6-v2 as the engine's default embedder, beside the encoder alone on the same
bodies, side by side in one run.

Paths, each once per round, in alternation (figures are medians of --rounds):
  - encoder alone: embed_batch_cls over the bodies, 256 at a time, every core (the
    baseline of each ratio, measured in the same round);
  - engine, default settings: write the notes in batches of 1,000 to a new file opened
    with the default embedder and a searchable vector projection, then drain until every
    vector is stored (one text per embedder call);
  - engine, KORVANE_PROJECTION_BATCH=1: the same with the workers' batch embedding.
With --grown FILE (a file of embedded notes, such as the 100,000 of
bench/search/vector_arm_scale.py), the two engine paths also add the same notes to a copy
of that file, to show whether the cost of a note grows with the file; the notes are then
the corpus's last --count, which that file does not hold.

Figures: notes/s over write + drain (engine) or over the calls (encoder); cores busy =
process CPU time / wall time; the load average after each run.

Run: PYTHONPATH=build/python .venv/bin/python bench/projection/note_embedding_throughput.py \\
         [--count 4000] [--rounds 3] [--model DIR] [--grown FILE] [--skip batch,grown]
"""

import argparse
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ["KORVANE_TEST_HOOKS"] = "1"  # before the module is first imported
REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "bench" / "search"))

from notes_corpus import note_items, scifact_dir  # noqa: E402
from scifact_hybrid import drain_until_embedded, pin_default_embedder  # noqa: E402

from korvane import _korvane as k  # noqa: E402

ENCODER_BATCH = 256


def cpu_self():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def timed(run):
    wall0, cpu0 = time.perf_counter(), cpu_self()
    run()
    wall, cpu = time.perf_counter() - wall0, cpu_self() - cpu0
    return wall, cpu / wall


def encoder_run(bodies):
    def run():
        for start in range(0, len(bodies), ENCODER_BATCH):
            k.embed_batch_cls(bodies[start:start + ENCODER_BATCH])
    wall, cores = timed(run)
    return {"notes_s": len(bodies) / wall, "cores": cores, "load": os.getloadavg()[0]}


def engine_run(items, path, batch):
    if batch:
        os.environ["KORVANE_PROJECTION_BATCH"] = "1"
    try:
        engine = k.Engine.open(path, use_default_embedder=True)
        k.configure_projections(engine, [k.ProjectionSpec("notes", ["searchable"], vector=True)])
        engine.embed("warm up")

        def run():
            for start in range(0, len(items), 1000):
                engine.write(items[start:start + 1000])
            drain_until_embedded(engine)
        wall, cores = timed(run)
        engine.close()
    finally:
        os.environ.pop("KORVANE_PROJECTION_BATCH", None)
    return {"notes_s": len(items) / wall, "cores": cores, "load": os.getloadavg()[0]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--model", default=str(scifact_dir().parents[1] / "models" / "all-MiniLM-L6-v2"))
    parser.add_argument("--grown", default=None, help="a file of embedded notes to add the notes to")
    parser.add_argument("--skip", default="", help="comma-separated paths to leave out: default,batch,grown")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    if args.grown:
        items = note_items()[-args.count:]  # the file must not hold them: --count 3660 after 100,000
    else:
        items = note_items(args.count)
    bodies = [item["body"] for item in items]

    paths = [("encoder", None, None)]
    for batch, name in ((False, "default"), (True, "batch")):
        if name not in skip:
            paths.append((name, batch, False))
            if args.grown and "grown" not in skip:
                paths.append((name + " grown", batch, True))
    runs = {name: [] for name, _, _ in paths}
    with tempfile.TemporaryDirectory() as tmp:
        pin_default_embedder(args.model, tmp)
        k.embed_batch_cls(["warm up"])
        for r in range(args.rounds):
            print(f"round {r + 1}/{args.rounds}, load average {os.getloadavg()}", flush=True)
            for name, batch, grown in paths:
                if batch is None:
                    result = encoder_run(bodies)
                else:
                    path = os.path.join(tmp, f"{name.replace(' ', '-')}-{r}.db")
                    if grown:
                        shutil.copyfile(args.grown, path)
                    result = engine_run(items, path, batch)
                    for leftover in Path(tmp).glob(Path(path).name + "*"):
                        leftover.unlink()
                runs[name].append(result)
                print(f"  {name:16s} " + " ".join(f"{key}={value:.2f}" for key, value in result.items()), flush=True)

    def median(name, key="notes_s"):
        return statistics.median(run[key] for run in runs[name])

    print(f"\n{len(items)} notes, medians of {args.rounds} rounds; cores busy = CPU time / wall time")
    labels = {"encoder": f"encoder alone (embed_batch_cls, {ENCODER_BATCH} at a time)",
              "default": "engine, default settings (write + drain)",
              "batch": "engine, KORVANE_PROJECTION_BATCH=1 (write + drain)",
              "default grown": "engine, default settings, into the grown file",
              "batch grown": "engine, KORVANE_PROJECTION_BATCH=1, into the grown file"}
    encoder = median("encoder")
    for name, _, _ in paths:
        print(f"  {labels[name]:56s} {median(name):7.1f} notes/s  {median(name) / encoder:5.2f}x the encoder"
              f"  cores {median(name, 'cores'):.1f}  load {median(name, 'load'):.1f}")
    print("  goals: default >= 0.8x the encoder, batch >= 0.9x")


if __name__ == "__main__":
    main()
