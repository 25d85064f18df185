"""Crash safety of erasure: a child process writes a source, searches it (telemetry), and
erases it and purges a node while the parent SIGKILLs it at a random moment. After each
kill the database is reopened and checked: the erasure is applied fully or not at all,
obligations left behind are discharged by the next completion, and nothing else is lost.

    PYTHONPATH=build/python python bench/erasure/crash_loop.py --rounds 50

The tests run a few rounds of the same loop (tests/python/test_erasure_crash.py).
"""

import argparse
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

NODES = 150
EDGES = 10

CHILD = r"""
import sys, time
from korvane import _korvane as k
db, sink, source, keep_id = sys.argv[1:5]
nodes, edges = int(sys.argv[5]), int(sys.argv[6])
e = k.Engine.open(db)
e.enable_telemetry(sink)
e.write([{"kind": "note", "source_id": source, "logical_id": f"{source}-{i}",
          "body": '{"text": "crash words %s %d"}' % (source, i)} for i in range(nodes)]
        + [{"edge": {"kind": "knows", "from": f"{source}-{i}", "to": f"{source}-x", "source_id": source,
                     "body": "edge words %s %d" % (source, i)}} for i in range(edges)]
        + [{"kind": "note", "source_id": "keep", "logical_id": keep_id, "body": '{"text": "keep words"}'}])
e.search_text_only("crash words", limit=100)
e.search_text_only("edge words", limit=100)
k.transition(e, keep_id, "deleted")
print("go", flush=True)
started = time.monotonic()
try:
    k.erase_source(e, source)
except k.ErasureIncompleteError:
    pass
try:
    k.purge(e, keep_id)
except k.ErasureIncompleteError:
    pass
print("done %.6f" % (time.monotonic() - started), flush=True)
e.close()
"""


def count(conn, sql, *args):
    return conn.execute(sql, args).fetchone()[0]


def run_child(db, sink, source, keep_id):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, db, sink, source, keep_id, str(NODES), str(EDGES)],
        stdout=subprocess.PIPE,
        text=True,
        env=dict(os.environ),
    )


def check_round(k, db, sink, source, keep_id, kept_before):
    """Returns (erased, purged) after checking the invariants; raises AssertionError."""
    with sqlite3.connect(db) as conn:
        nodes = count(conn, "SELECT COUNT(*) FROM canonical_nodes WHERE source_id = ?", source)
        edges = count(conn, "SELECT COUNT(*) FROM canonical_edges WHERE source_id = ?", source)
        audits = count(
            conn,
            "SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'excise_source_audit' "
            "AND record_key = ?",
            source,
        )
        fts = count(conn, "SELECT COUNT(*) FROM search_index_v2 WHERE search_index_v2 MATCH ?", source)
        keep_rows = count(conn, "SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = ?", keep_id)
        kept = count(conn, "SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'keep'")
    written = nodes or edges or audits or keep_rows
    erased = audits == 1
    if erased:
        assert (nodes, edges, fts) == (0, 0, 0), (source, nodes, edges, fts)
    elif written:
        assert (nodes, edges, audits) == (NODES, EDGES, 0), (source, nodes, edges, audits)
    assert keep_rows in (0, 1), keep_rows
    assert kept in (kept_before, kept_before + 1), (kept, kept_before)  # only the purged node may go

    engine = k.Engine.open(db)
    try:
        engine.enable_telemetry(sink)
        k.erase_source(engine, "nobody")  # discharges whatever the killed run left behind
        receipt = engine.write([{"kind": "note", "source_id": "keep", "body": '{"text": "after %s"}' % source}])
    finally:
        engine.close()
    with sqlite3.connect(db) as conn:
        assert count(conn, "SELECT COUNT(*) FROM operational_mutations WHERE collection_name = "
                           "'erasure_pending_redaction'") == 0
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        cursors = [row[0] for row in conn.execute(
            "SELECT write_cursor FROM canonical_nodes UNION ALL SELECT write_cursor FROM canonical_edges "
            "UNION ALL SELECT write_cursor FROM operational_mutations")]
        assert len(cursors) == len(set(cursors)), "a write cursor was handed out twice"
        assert receipt.cursor == max(cursors)
        projection_cursor = conn.execute("SELECT value FROM _korvane_open_state WHERE key = 'projection_cursor'")
        assert int(projection_cursor.fetchone()[0]) == receipt.cursor
    telemetry = open(sink, encoding="utf-8").read() if os.path.exists(sink) else ""
    if erased:
        assert f'"l:{source}-' not in telemetry, "an erased id is still in the telemetry file"
    if keep_rows == 0 and written:
        assert f'"l:{keep_id}"' not in telemetry
    return erased, keep_rows == 0 and bool(written)


def run_rounds(k, rounds, directory, seed=0, log=print):
    rng = random.Random(seed)
    db = os.path.join(directory, "crash.db")
    sink = os.path.join(directory, "telemetry.jsonl")
    typical = 0.3  # seconds of erase + purge, learned from rounds that finish
    outcomes = {"erased": 0, "kept": 0, "finished": 0}
    kept_before = 0
    for r in range(rounds):
        source, keep_id = f"r{r}", f"keep-{r}"
        child = run_child(db, sink, source, keep_id)
        line = child.stdout.readline()
        assert line.strip() == "go", f"child failed before the erasure: {line!r}"
        time.sleep(rng.uniform(0, typical * 1.2))
        child.send_signal(signal.SIGKILL)
        rest = child.stdout.read()
        child.wait()
        if rest.startswith("done"):
            outcomes["finished"] += 1
            typical = 0.5 * typical + 0.5 * float(rest.split()[1])
        with sqlite3.connect(db) as conn:
            kept_before = count(conn, "SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'keep' "
                                      "AND logical_id IS NOT NULL AND logical_id != ?", keep_id) + \
                count(conn, "SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'keep' AND logical_id IS NULL")
        erased, _ = check_round(k, db, sink, source, keep_id, kept_before)
        outcomes["erased" if erased else "kept"] += 1
        log(f"round {r + 1}/{rounds}: {'erased' if erased else 'not erased'}; typical erase+purge {typical:.3f}s")
    return outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    from korvane import _korvane as k

    with tempfile.TemporaryDirectory() as directory:
        started = time.monotonic()
        outcomes = run_rounds(k, args.rounds, directory, seed=args.seed)
        print(f"{args.rounds} rounds in {time.monotonic() - started:.1f}s: {outcomes['erased']} erasures applied, "
              f"{outcomes['kept']} not applied, {outcomes['finished']} children finished before the kill; "
              "every round all-or-nothing")


if __name__ == "__main__":
    main()
