"""What a projection registry that another program filled costs an open, against the same
file unchanged, in one run (rounds of the two opens interleaved; medians):
  - 2,000 rows (role searchable, no source) added to a file of 20,000 notes;
  - 2,000,000 such rows added to a file of 200 notes;
  - for scale, the most a configuration declares (64 searchable projections, through
    configure_projections) on the 20,000 notes, and what one write of 100 notes costs with
    them, against one projection.
The goal for the crafted files: an open costs at most 3 times the unchanged file's + 0.5 s
(a refusal included: the open ends with CorruptionError). Each file has one filterable
projection "status" to begin with (bench/notes_corpus.py bodies).

Run: PYTHONPATH=build/python .venv/bin/python bench/projection/crafted_registry_open.py \\
         [--rounds 5] [--dir /tmp/korvane-crafted-registry]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from costs_by_file import write_notes  # noqa: E402

from korvane import _korvane as k  # noqa: E402

# Adds rows to the registry from a process of its own (never Python's sqlite3 beside an
# engine in this one): argv path, count.
CRAFT = """
import sqlite3, sys
with sqlite3.connect(sys.argv[1]) as conn:
    conn.executemany("INSERT INTO _korvane_projection_registry(name, roles, fts_tokenizer, vector_embedder, "
                     "vector_declared, source) VALUES (?, 'searchable', NULL, NULL, 0, NULL)",
                     ((f"crafted{i}",) for i in range(int(sys.argv[2]))))
"""


def notes_file(path, count):
    """`count` notes, with the filterable projection "status" declared."""
    write_notes(str(path), count)
    with k.Engine.open(str(path)) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("status", ["filterable"])])


def open_seconds(path):
    """Seconds of one open (and close), and how it ended."""
    began = time.perf_counter()
    try:
        k.Engine.open(str(path)).close()
        ended = "opened"
    except k.CorruptionError:
        ended = "CorruptionError"
    return time.perf_counter() - began, ended


def write_seconds(path):
    """Seconds of one write of 100 notes."""
    with k.Engine.open(str(path)) as engine:
        items = [{"kind": "note", "source_id": "w", "body": json.dumps({"text": f"written {i}", "status": "w"})}
                 for i in range(100)]
        began = time.perf_counter()
        engine.write(items)
        return time.perf_counter() - began, "written"


def compare(name, unchanged, changed, rounds, measure=open_seconds, goal=True):
    base, other, ends = [], [], set()
    for _ in range(rounds):  # interleaved, so the load of the machine falls on both
        base.append(measure(unchanged)[0])
        seconds, ended = measure(changed)
        other.append(seconds)
        ends.add(ended)
    b, o = statistics.median(base), statistics.median(other)
    line = f"{name}: unchanged {b:.3f} s, changed {o:.3f} s ({'/'.join(sorted(ends))}), ratio {o / b:.2f}x"
    if goal:
        line += f"; goal 3x + 0.5 s = {3 * b + 0.5:.3f} s: {'met' if o <= 3 * b + 0.5 else 'NOT met'}"
    print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default="/tmp/korvane-crafted-registry")
    args = parser.parse_args()
    root = Path(args.dir)
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    print(f"load average {os.getloadavg()[0]:.1f}")
    cases = []
    for notes_count, rows in [(20_000, 2_000), (200, 2_000_000)]:
        unchanged = root / f"notes-{notes_count}" / "m.db"
        unchanged.parent.mkdir()
        notes_file(unchanged, notes_count)
        crafted = root / f"notes-{notes_count}-crafted" / "m.db"
        crafted.parent.mkdir()
        shutil.copy(unchanged, crafted)
        subprocess.run([sys.executable, "-c", CRAFT, str(crafted), str(rows)], check=True)
        cases.append((f"{rows:,} crafted registry rows on {notes_count:,} notes", unchanged, crafted))
    # The most a configuration declares, on the larger file.
    declared = root / "notes-20000-declared" / "m.db"
    declared.parent.mkdir()
    shutil.copy(cases[0][1], declared)
    with k.Engine.open(str(declared)) as engine:
        k.configure_projections(engine, [k.ProjectionSpec(f"p{i}", ["searchable"]) for i in range(63)])
    for name, unchanged, changed in cases:
        compare(name, unchanged, changed, args.rounds)
    compare("64 declared projections on 20,000 notes (open)", cases[0][1], declared, args.rounds, goal=False)
    compare("64 declared projections on 20,000 notes (one write of 100 notes)", cases[0][1], declared, args.rounds,
            measure=write_seconds, goal=False)
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
