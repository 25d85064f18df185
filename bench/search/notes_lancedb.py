"""LanceDB peer of hybrid_vs_lancedb.py, run by that script in a Python that has lancedb
(a throw-away virtualenv outside the repository).

  build NOTES_DB WORK_DIR: reads the live notes of a korvane notes file with their stored
      vectors (from the vector table's own chunk tables, in this process: the engine's
      process never opens its file with another SQLite), and makes a LanceDB table of them
      in WORK_DIR with a full-text index on the body and an IVF_PQ index on the vectors
      (L2). Kept and reused while NOTES_DB is unchanged.
  search WORK_DIR QUERIES_JSON: each query (text and korvane's own query vector) as a
      hybrid search (LanceDB's default reciprocal-rank fusion), limit 10, once to warm, then
      timed one by one and from 8 threads at once. Prints one JSON line: p50 and p99 in ms,
      queries/s from 8 threads, and the bodies of each query's hits.
"""

import json
import os
import sqlite3
import struct
import sys
import time

import lancedb
import pyarrow as pa
from threaded_rate import p50_p99, queries_per_second

THREADS = 8
DIM = 384  # all-MiniLM-L6-v2


def notes_with_vectors(db_path):
    conn = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    chunks = {}
    for chunk_id, blob in conn.execute("SELECT rowid, vectors FROM vector_default_vector_chunks00"):
        chunks[chunk_id] = blob
    rows = conn.execute(
        "SELECT r.rowid, r.chunk_id, r.chunk_offset, n.body FROM vector_default_rowids r "
        "JOIN canonical_nodes n ON n.write_cursor = r.rowid "
        "WHERE n.superseded_at IS NULL AND n.state = 'active'").fetchall()
    conn.close()
    out = []
    for rowid, chunk_id, offset, body in rows:
        vector = struct.unpack_from(f"<{DIM}f", chunks[chunk_id], offset * DIM * 4)
        if isinstance(body, str) and body.startswith('"'):
            body = json.loads(body)
        out.append({"id": rowid, "body": body, "vector": list(vector)})
    return out


def build(db_path, work):
    stamp = os.path.join(work, "built-from")
    key = f"{db_path} {os.path.getsize(db_path)} {os.path.getmtime(db_path)}"
    if os.path.exists(stamp) and open(stamp).read() == key:
        print(json.dumps({"built": "kept"}))
        return
    rows = notes_with_vectors(db_path)
    schema = pa.schema([("id", pa.int64()), ("body", pa.string()), ("vector", pa.list_(pa.float32(), DIM))])
    started = time.perf_counter()
    db = lancedb.connect(os.path.join(work, "lance"))
    table = db.create_table("notes", pa.Table.from_pylist(rows, schema=schema), mode="overwrite")
    table.create_fts_index("body", replace=True)
    table.create_index(metric="l2", vector_column_name="vector", index_type="IVF_PQ", replace=True)
    with open(stamp, "w") as f:
        f.write(key)
    print(json.dumps({"built": len(rows), "seconds": time.perf_counter() - started}))


def search(work, queries_path):
    queries = json.load(open(queries_path))
    table = lancedb.connect(os.path.join(work, "lance")).open_table("notes")

    def run(q):
        return (table.search(query_type="hybrid").vector(q["vector"]).text(q["text"]).limit(10)
                .select(["id", "body"]).to_list())

    for q in queries:
        run(q)
    ms, hits = [], []
    for q in queries:
        t0 = time.perf_counter()
        rows = run(q)
        ms.append((time.perf_counter() - t0) * 1e3)
        hits.append([row["body"] for row in rows])
    qps = queries_per_second(run, queries, THREADS)
    p50, p99 = p50_p99(ms)
    print(json.dumps({"p50": p50, "p99": p99, "qps8": qps, "hits": hits}))


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build(sys.argv[2], sys.argv[3])
    else:
        search(sys.argv[2], sys.argv[3])
