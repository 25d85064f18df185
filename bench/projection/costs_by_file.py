"""The costs that grow with the file by design, measured on agent-like notes
(bench/notes_corpus.py, each body {"text": ..., "status": <its source>}) in one run:
  - open: the time to open the file with no projection declared (the fixed cost), with a
    searchable vector projection (no embedder: its attribute rows are derived again), and
    with one filterable projection on "status";
  - read_list_filter: the notes whose "status" is one source's (its JSON path is evaluated
    over every note of the kind);
  - declaring the filterable projection: the time of the configure_projections call, whose
    backfill holds writes, and how long a one-note write made from another thread at the
    same moment waited.
Figures are medians of --rounds (the declaration: once per file).

Run: PYTHONPATH=build/python .venv/bin/python bench/projection/costs_by_file.py \\
         [--count 100000] [--rounds 5] [--dir /tmp/korvane-costs]
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from notes_corpus import notes  # noqa: E402

from korvane import _korvane as k  # noqa: E402


def write_notes(path, count):
    engine = k.Engine.open(path)
    batch = []
    for i, (source, text) in enumerate(notes(count)):
        batch.append({"kind": "note", "source_id": source, "logical_id": f"note-{i}",
                      "body": json.dumps({"text": text, "status": source})})
        if len(batch) == 1000:
            engine.write(batch)
            batch = []
    if batch:
        engine.write(batch)
    engine.close()


def timed(call):
    started = time.perf_counter()
    result = call()
    return (time.perf_counter() - started) * 1000, result


def open_ms(path, rounds):
    times = []
    for _ in range(rounds):
        ms, engine = timed(lambda: k.Engine.open(path))
        engine.close()
        times.append(ms)
    return statistics.median(times)


def declare(path, specs):
    engine = k.Engine.open(path)
    ms, _ = timed(lambda: k.configure_projections(engine, specs))
    engine.close()
    return ms


def declare_beside_a_write(path, specs):
    """The declaration's time, and how long a one-note write started just after it waited."""
    engine = k.Engine.open(path)
    waited = []

    def write_one():
        time.sleep(0.05)
        ms, _ = timed(lambda: engine.write([{"kind": "note", "source_id": "beside", "body": "{}"}]))
        waited.append(ms)

    writer = threading.Thread(target=write_one)
    writer.start()
    ms, _ = timed(lambda: k.configure_projections(engine, specs))
    writer.join()
    engine.close()
    return ms, waited[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default="/tmp/korvane-costs")
    args = parser.parse_args()
    folder = Path(args.dir)
    folder.mkdir(parents=True, exist_ok=True)
    base = str(folder / f"notes-{args.count}.db")
    if not os.path.exists(base + ".complete"):
        write_notes(base, args.count)
        Path(base + ".complete").touch()
    print(f"{args.count} notes, load average {os.getloadavg()[0]:.1f}")

    plain = open_ms(base, args.rounds)
    print(f"open, no projection: {plain:.0f} ms")

    vector_file = str(folder / "vector.db")
    shutil.copy(base, vector_file)
    declare(vector_file, [k.ProjectionSpec("meaning", ["searchable"], vector=True)])
    print(f"open, a searchable vector projection: {open_ms(vector_file, args.rounds):.0f} ms")
    os.remove(vector_file)

    filter_file = str(folder / "filterable.db")
    shutil.copy(base, filter_file)
    status = [k.ProjectionSpec("status", ["filterable"])]
    declared, waited = declare_beside_a_write(filter_file, status)
    print(f"declaring a filterable projection: {declared / 1000:.1f} s; "
          f"a one-note write beside it waited {waited / 1000:.1f} s")
    print(f"open, a filterable projection: {open_ms(filter_file, args.rounds):.0f} ms")

    engine = k.Engine.open(filter_file)
    source = notes(1)[0][0]
    times = []
    for _ in range(args.rounds):
        ms, found = timed(lambda: k.read_list_filter(engine, "note", [{"term": "status", "value": source}], 100))
        times.append(ms)
    engine.close()
    print(f"read_list_filter of one status: {statistics.median(times):.1f} ms ({len(found)} notes)")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(filter_file + suffix):
            os.remove(filter_file + suffix)


if __name__ == "__main__":
    main()
