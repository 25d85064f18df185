"""A first session with korvane: open a memory file, write a few nodes and edges with
their provenance, show the write receipt and the report of the opening, and close.

    python examples/demo.py [DATABASE_PATH]

Without a path the database lives in a temporary directory that is removed afterwards.
"""

import json
import os
import sys
import tempfile

from korvane import _korvane as korvane


def show_report(report):
    print("open report:")
    print(f"  schema version: {report.schema_version_before} -> {report.schema_version_after}"
          f" ({len(report.migration_steps)} migration steps applied)")
    identity = report.default_embedder
    print(f"  embedder identity: {identity.name}@{identity.revision[:12]} (dimension {identity.dimension})")
    print(f"  query backend: {report.query_backend}")
    print(f"  dense arm disabled: {report.dense_disabled}"
          + (f" ({report.dense_disabled_reason})" if report.dense_disabled_reason else ""))
    for label, resolution in (("embedder", report.embedder_device_resolution),
                              ("reranker", report.reranker_device_resolution)):
        if resolution is None:
            print(f"  {label} device: not resolved (no embedder configured)")
        else:
            reason = f", reason {resolution.reason}" if resolution.reason else ""
            print(f"  {label} device: policy {resolution.requested_policy}, runs on "
                  f"{resolution.effective_device.kind}{reason}")


def write_memories(engine):
    source = "demo-session-1"
    batch = [
        {"kind": "note", "logical_id": "alice", "source_id": source,
         "body": json.dumps({"name": "Alice", "role": "maintainer"})},
        {"kind": "note", "logical_id": "korvane", "source_id": source,
         "body": json.dumps({"name": "korvane", "about": "a local-first memory engine"})},
        {"node": {"kind": "todo", "logical_id": "todo-docs", "source_id": source, "state": "pending",
                  "body": json.dumps({"text": "write the user guide"})}},
        {"edge": {"kind": "maintains", "from": "alice", "to": "korvane", "source_id": source,
                  "body": json.dumps({"since": 2024})}},
        {"edge": {"kind": "assigned", "from": "todo-docs", "to": "alice", "source_id": source}},
    ]
    receipt = engine.write(batch)
    print("write receipt:")
    print(f"  batch cursor: {receipt.cursor}")
    print(f"  row cursors: {receipt.row_cursors}")
    print(f"  dangling edge endpoints: {receipt.dangling_edge_endpoints}")


def read_back(engine):
    print("reads:")
    alice = korvane.read_get(engine, "alice")
    print(f"  read_get('alice'): kind {alice.kind}, cursor {alice.write_cursor}, body {alice.body}")
    notes = korvane.read_list(engine, "note")
    print(f"  notes: {sorted(n.logical_id for n in notes)}")
    hidden = korvane.read_get(engine, "todo-docs")
    pending = korvane.read_get(engine, "todo-docs", korvane.ReadView(include_inactive=True))
    print(f"  pending todo: {hidden} by default, {pending.logical_id} with include_inactive")


def run(path):
    print(f"opening {path}")
    engine = korvane.Engine.open(path)
    try:
        write_memories(engine)
        read_back(engine)
        show_report(engine.open_report())
        counters = engine.counters()
        print(f"counters: {counters.writes} write batch(es), {counters.write_rows} row(s)")
    finally:
        engine.close()
    print("closed")


def main(argv):
    if len(argv) > 1:
        run(argv[1])
        return 0
    with tempfile.TemporaryDirectory(prefix="korvane-demo-") as directory:
        run(os.path.join(directory, "memory.db"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except korvane.EngineError as error:
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)
