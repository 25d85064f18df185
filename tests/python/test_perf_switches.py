"""The SQLite tuning switches reach the extension module's own SQLite: run in a child
interpreter with exactly the environment of the case."""

import os
import subprocess
import sys

CHILD = """
import sys
from korvane import _korvane
eng = _korvane.Engine.open(sys.argv[1])
eng.close()
eng = _korvane.Engine.open(sys.argv[1])  # once per process: no second configuration
eng.close()
print("child: done", file=sys.stderr)
"""


def run_child(db_path, extra):
    env = {name: value for name, value in os.environ.items() if not name.startswith("KORVANE_PERF_")}
    env = {os.fsencode(k): os.fsencode(v) for k, v in env.items()}
    env.update(extra)
    proc = subprocess.run([sys.executable, "-c", CHILD, db_path], env=env, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return [line for line in proc.stderr.decode(errors="replace").splitlines()
            if line.startswith(("perf-experiment: ", "child: "))]


def test_page_cache_and_reader_pragmas_through_the_module(db_path):
    lines = run_child(db_path, {
        b"KORVANE_PERF_EXPERIMENTS": b"",
        b"KORVANE_PERF_SQLITE_PCACHE2": b"1",
        b"KORVANE_PERF_READER_PRAGMAS": b"cache_size=-512",
    })
    applied = "perf-experiment: applied PRAGMA cache_size=-512 on reader"
    assert lines == [
        "perf-experiment: runtime-config rcs shutdown=0 memstatus=-1 pagecache=-1 pcache2=0 initialize=0"
        " (0=SQLITE_OK; 21=SQLITE_MISUSE; -1=not configured)",
    ] + [applied] * 16 + ["child: done"]


def test_values_that_are_not_utf8_are_absent(db_path):
    lines = run_child(db_path, {
        b"KORVANE_PERF_EXPERIMENTS": b"1",
        b"KORVANE_PERF_SQLITE_PCACHE2": b"1\xff",
        b"KORVANE_PERF_WRITER_PRAGMAS": b"cache_size=\xff",
    })
    assert lines == ["child: done"]
