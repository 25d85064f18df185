"""What an erasure that has committed tells its caller when completing it at rest fails,
and a close from another thread during an erasure.

Every failure after the commit is ErasureIncompleteError carrying erasure_report (the rows
are gone), in the failure's own words: on a really full disk as with a failure injected at
each step. A close() from another thread waits for a committed erasure to complete, so the
erasure either returns its report or never began.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import korvane

PACKAGE_PARENT = Path(korvane.__file__).resolve().parents[1]

# In a mount namespace of its own, the child mounts a small tmpfs, writes a source's notes,
# fills the file system, then frees it a little at a time and erases the source until the
# erasure gets past its commit: with too little room the deletion itself is refused and
# nothing is erased; a little more and the deletion commits while the truncation of the
# log, which grows the database file, finds the disk full. Then the space is freed and the
# erasure is settled, by another erasure or by a close.
FULL_DISK_PROBE = """
    import json, os, subprocess, sys
    import korvane

    disk, settle = sys.argv[1], sys.argv[2]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", disk], check=True)
    path = os.path.join(disk, "memory.db")
    engine = korvane.Engine.open(path)
    engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                   "body": json.dumps({"text": f"zqsecret{i} " + " ".join(f"w{i}x{j}" for j in range(40))})}
                  for i in range(800)])
    engine.write([{"kind": "note", "logical_id": "kept", "source_id": "k", "body": json.dumps({"text": "kept"})}])
    filler = os.path.join(disk, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\\0" * 4096)
        except OSError:
            pass
    full, freed, refused, outcome = os.path.getsize(filler), 0, 0, None
    while outcome is None and freed < full:
        freed += 16384
        os.truncate(filler, full - freed)
        try:
            outcome = ["report", korvane.erase_source(engine, "s").nodes_excised]
        except korvane.ErasureIncompleteError as error:
            outcome = ["incomplete", error.stage, error.detail, error.erasure_report.nodes_excised,
                       len(korvane.read_list(engine, "note", None, 1000))]
        except korvane.StorageError as error:
            left = len(korvane.read_list(engine, "note", None, 1000))
            if left != 801:
                outcome = ["storage error after the commit", str(error), left]
            refused += 1
    os.unlink(filler)
    if settle == "erase":
        korvane.erase_source(engine, "nobody")
        settled_log = os.path.getsize(path + "-wal")
    engine.close()
    leftovers = sorted(name for name in os.listdir(disk)
                       if b"zqsecret" in open(os.path.join(disk, name), "rb").read())
    print(json.dumps({"outcome": outcome, "refused": refused, "log_after_close": os.path.exists(path + "-wal"),
                      "leftovers": leftovers, "settled_log": settled_log if settle == "erase" else None}))
"""


def _mount_namespace_or_skip():
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare(1) to mount a small file system")
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this machine allows no mount namespace: " + probe.stderr.decode(errors="replace"))


@pytest.mark.parametrize("settle", ["erase", "close"])
def test_a_full_disk_after_the_commit_is_an_incomplete_erasure_with_its_report(tmp_path, settle):
    _mount_namespace_or_skip()
    disk = tmp_path / "disk"
    disk.mkdir()
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    out = subprocess.run(["unshare", "-rm", sys.executable, "-c", textwrap.dedent(FULL_DISK_PROBE), str(disk), settle],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    found = json.loads(out.stdout)
    kind, stage, detail, excised, left = found["outcome"]
    assert found["refused"] > 0  # the room was found from below: the first tries were refused whole
    assert (kind, stage, excised, left) == ("incomplete", "wal_checkpoint", 800, 1)
    assert detail.startswith(
        f'`erase_source` deleted its rows, but the write-ahead log could not be truncated: the disk (or file system) '
        f'holding the database "{disk}/memory.db" is full. It still holds the erased pages, readable in the `-wal` '
        "file, until it is truncated: free space there, then run the next `erase_source` or `purge`"), detail
    assert "was not written" not in detail
    # Once there is room, either way settles it: nothing of the erased notes is left.
    if settle == "erase":
        assert found["settled_log"] == 0
    assert not found["log_after_close"]
    assert found["leftovers"] == []


def test_every_step_failing_after_the_commit_raises_with_the_report(k, engine, tmp_path):
    sink = tmp_path / "t.jsonl"
    engine.enable_telemetry(str(sink))
    engine.search("kept")
    mark = sink.read_text().splitlines()[0]  # the database's mark: the file is its own
    cases = [("obligations", 13, "telemetry_redaction", "the disk (or file system) holding the database"),
             ("discharge", 10, "telemetry_redaction", "I/O error on the database"),
             ("checkpoint", 13, "wal_checkpoint", "the disk (or file system) holding the database")]
    for i, (step, code, stage, condition) in enumerate(cases):
        source = f"s{i}"
        engine.write([{"kind": "note", "logical_id": f"{source}-{n}", "source_id": source,
                       "body": json.dumps({"text": f"{source} {n}"})} for n in range(3)])
        sink.write_text(mark + "\n" + json.dumps({"result_stable_ids": [f"l:{source}-0", "l:kept"]}) + "\n")
        k._erasure_fault_for_test(engine, step, code)
        with pytest.raises(k.ErasureIncompleteError) as raised:
            k.erase_source(engine, source)
        error = raised.value
        assert (error.stage, error.erasure_report.source_ref, error.erasure_report.nodes_excised) == (stage, source, 3)
        assert condition in error.detail and "was not written" not in error.detail
        assert str(error) == f"erasure incomplete at stage '{stage}': {error.detail}"
        assert k.read_get(engine, f"{source}-0") is None

        k._erasure_fault_for_test(engine)
        k.erase_source(engine, "nobody")  # settles what was owed
        assert f"l:{source}-0" not in sink.read_text()
        assert os.path.getsize(str(tmp_path / "memory.db-wal")) == 0

    # A purge has no report to carry.
    engine.write([{"kind": "note", "logical_id": "p", "source_id": "s", "body": "{}"}])
    k.transition(engine, "p", "deleted")
    k._erasure_fault_for_test(engine, "checkpoint", 13)
    with pytest.raises(k.ErasureIncompleteError) as raised:
        k.purge(engine, "p")
    k._erasure_fault_for_test(engine)
    assert raised.value.erasure_report is None and raised.value.stage == "wal_checkpoint"


# The measure: telemetry on, a large source, close() from another thread at delays
# spread over the erasure. The erasure either returns its report, with the rows gone and
# the telemetry file redacted, or raises ClosingError with every row in place; never an
# error that hides a committed erasure.
def test_close_from_another_thread_never_hides_a_committed_erasure(k, tmp_path):
    rng = random.Random(45)
    span, outcomes = None, []
    for round_ in range(13):
        path = str(tmp_path / f"r{round_}.db")
        sink = tmp_path / f"r{round_}.jsonl"
        engine = k.Engine.open(path)
        engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                       "body": json.dumps({"text": f"note {i} words"})} for i in range(3000)])
        engine.enable_telemetry(str(sink))
        engine.search("note words", limit=20)
        result = {}

        def erase():
            try:
                result["report"] = k.erase_source(engine, "s")
            except k.EngineError as error:
                result["error"] = error

        began = time.monotonic()
        eraser = threading.Thread(target=erase)
        eraser.start()
        if span is None:  # the first round measures an erasure
            eraser.join()
            span = time.monotonic() - began
        else:
            time.sleep(rng.uniform(0, span))
            engine.close()
            eraser.join()
        engine.close()
        engine = k.Engine.open(path)
        left = len(k.read_list(engine, "note", None, 5000))
        engine.close()
        if "report" in result:
            assert (result["report"].nodes_excised, left) == (3000, 0)
            listed = json.loads(sink.read_text().splitlines()[1])["result_stable_ids"]
            assert set(listed) == {"[erased]"}
            outcomes.append("report")
        else:
            assert isinstance(result["error"], k.ClosingError), result["error"]
            assert left == 3000  # refused before anything was erased
            outcomes.append("refused")
    print("outcomes:", outcomes)
