"""A first session with korvane: open a memory file, write a few nodes and edges with
their provenance, read them back, search them (full text, hybrid with the graph arm and
an explanation), forget everything of one source, let a toy extractor program turn two
sentences into entities and edges, show the report of the opening, and close.

    python examples/demo.py [DATABASE_PATH]

Without a path the database lives in a temporary directory that is removed afterwards.
"""

import json
import os
import sys
import tempfile

import korvane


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


def show_hits(title, result):
    print(f"  {title}:")
    for hit in result.results:
        print(f"    {hit.score:.4f} {hit.branch:<9} {hit.id.space}:{hit.id.value[:16]:<16} {hit.body}")
    if not result.results:
        print("    (no hits)")


def search_memories(engine):
    print("searches:")
    show_hits("search_text_only('memory engine')", engine.search_text_only("memory engine"))
    result = engine.search("who maintains korvane", use_graph_arm=True, explain=True, limit=5)
    show_hits("search('who maintains korvane', use_graph_arm=True)", result)
    trace = result.explanation.trace
    print(f"    arms: {trace.vector_hits} vector, {trace.text_hits} text, {trace.graph_hits} graph hit(s)")
    for hit, why in zip(result.results, result.explanation.per_hit):
        print(f"    {hit.id.value[:16]:<16} ranks: text {why.text_rank}, graph {why.graph_rank} -> {why.fused_score:.4f}")


def forget_source(engine):
    print("forgetting:")
    engine.write([{"kind": "note", "logical_id": "secret", "source_id": "pasted-by-mistake",
                   "body": json.dumps({"text": "the staging password is hunter2"})}])
    print(f"  before: {len(engine.search_text_only('hunter2').results)} hit(s) for 'hunter2'")
    report = korvane.erase_source(engine, "pasted-by-mistake")
    print(f"  erase_source('pasted-by-mistake'): {report.nodes_excised} node(s), {report.edges_excised} edge(s), "
          f"{report.projections_invalidated} derived row(s) removed")
    print(f"  after: {len(engine.search_text_only('hunter2').results)} hit(s) for 'hunter2'")


# A toy extractor. The engine runs it as a child process (an argument list, no shell) and
# speaks line-delimited JSON with it; a real one would ask a language model. Each
# document "X verb Y" gives the entities X and Y and an edge X -verb-> Y.
TOY_EXTRACTOR = r"""
import json, sys
hello = json.loads(sys.stdin.readline())
print(json.dumps({"type": "ready", "protocol": hello["protocol"], "schema_version": 1}), flush=True)
for line in sys.stdin:
    request, entities, edges = json.loads(line), [], []
    for doc in request["documents"]:
        subject, verb, obj = doc["body"].split(maxsplit=2)
        entities += [{"name": name, "source_doc_id": doc["source_doc_id"]} for name in (subject, obj)]
        edges.append({"from_entity": subject, "to_entity": obj, "relation": verb, "body": doc["body"],
                      "source_doc_id": doc["source_doc_id"]})
    print(json.dumps({"type": "result", "request_id": request["request_id"], "entities": entities,
                      "edges": edges}), flush=True)
"""


def extract_memories(engine):
    documents = [{"source_doc_id": "chat-1", "body": "Alice reviews Bob"},
                 {"source_doc_id": "chat-2", "body": "Bob fixes parser"}]
    receipt = engine.ingest_with_extractor([sys.executable, "-c", TOY_EXTRACTOR], documents)
    print(f"extractor: {receipt.docs_processed} documents gave {receipt.nodes_written} nodes and "
          f"{receipt.edges_written} edges")


def run(path):
    print(f"opening {path}")
    with korvane.Engine.open(path) as engine:
        write_memories(engine)
        read_back(engine)
        search_memories(engine)
        forget_source(engine)
        extract_memories(engine)
        show_report(engine.open_report())
        counters = engine.counters()
        print(f"counters: {counters.writes} write batch(es), {counters.write_rows} row(s)")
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
