"""What a user would write by hand instead of the engine: sentence-transformers (torch, on
every core) embeds the SciFact abstracts in batches and sqlite-vec stores them, in one
SQLite file with the texts. Run in a throw-away virtualenv that has sentence-transformers,
torch and sqlite-vec (and pysqlite3-binary where the interpreter's sqlite3 cannot load
extensions; scripts/reference_venv.sh), never in the project's own.

  python hand_written_path.py --model DIR --corpus corpus.jsonl --db FILE [--count N]
                              [--max-seq-length N] [--batch-size N]

Prints one JSON line: {"docs", "seconds", "cpu_seconds", "threads", "max_seq_length"};
the time covers encoding and storing, not loading the model. --max-seq-length defaults to
the model's own (256 for all-MiniLM-L6-v2: longer abstracts are cut there).
"""

import argparse
import json
import resource
import sqlite3
import time

if not hasattr(sqlite3.Connection, "enable_load_extension"):  # an interpreter built without it
    from pysqlite3 import dbapi2 as sqlite3

import sqlite_vec
import torch
from sentence_transformers import SentenceTransformer


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--db", required=True)
    parser.add_argument("--count", type=int, default=None)
    parser.add_argument("--max-seq-length", type=int, default=None)
    parser.add_argument("--batch-size", type=int, default=32)
    args = parser.parse_args()

    with open(args.corpus, encoding="utf-8") as f:
        docs = [json.loads(line) for line in f][:args.count]
    bodies = [(d.get("title", "") + "\n\n" + d.get("text", "")).strip() for d in docs]
    model = SentenceTransformer(args.model, device="cpu")
    if args.max_seq_length:
        model.max_seq_length = args.max_seq_length
    model.encode(bodies[:8])  # warm

    db = sqlite3.connect(args.db)
    db.enable_load_extension(True)
    sqlite_vec.load(db)
    db.enable_load_extension(False)
    db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, doc_id TEXT, body TEXT)")
    db.execute("CREATE VIRTUAL TABLE doc_vectors USING vec0(embedding float[384])")

    wall0, cpu0 = time.perf_counter(), cpu_seconds()
    vectors = model.encode(bodies, batch_size=args.batch_size, normalize_embeddings=True, convert_to_numpy=True)
    with db:
        db.executemany("INSERT INTO docs (id, doc_id, body) VALUES (?, ?, ?)",
                       ((i + 1, d["_id"], b) for i, (d, b) in enumerate(zip(docs, bodies))))
        db.executemany("INSERT INTO doc_vectors (rowid, embedding) VALUES (?, ?)",
                       ((i + 1, v.astype("float32").tobytes()) for i, v in enumerate(vectors)))
    seconds, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    db.close()
    print(json.dumps({"docs": len(bodies), "seconds": seconds, "cpu_seconds": cpu,
                      "threads": torch.get_num_threads(), "max_seq_length": model.max_seq_length}))


if __name__ == "__main__":
    main()
