"""Agent-like notes from the SciFact abstracts, for the benchmarks that need many short
real texts: each abstract is one source (its `_id`) and gives 20 notes of 1 to 4
consecutive sentences, chosen by a seeded generator, so the same count always gives the
same notes. Bodies are written as a program writes them: json.dumps({"text": ...}).

    from notes_corpus import note_items
    items = note_items(100_000)   # write items: kind "note", source_id, logical_id, body

The data folder is KORVANE_SHARED_DIR/data/scifact, else shared/data/scifact beside the
checkout or beside one of the folders above it.
"""

import json
import os
import random
import re
from pathlib import Path

NOTES_PER_SOURCE = 20
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+(?=[A-Z(\[])")


def scifact_dir():
    root = os.environ.get("KORVANE_SHARED_DIR")
    if root:
        return Path(root) / "data" / "scifact"
    for folder in Path(__file__).resolve().parents:
        if (folder / "shared" / "data" / "scifact").is_dir():
            return folder / "shared" / "data" / "scifact"
    raise SystemExit("no shared/data/scifact found: set KORVANE_SHARED_DIR")


def _sentences(doc):
    text = " ".join(part for part in (doc.get("title", ""), doc.get("text", "")) if part)
    return [s.strip() for s in _SENTENCE_END.split(text) if s.strip()]


def notes(count=None, seed=61):
    """(source_id, note text) pairs: 20 per abstract, in corpus order, the first `count`
    (all of them when None)."""
    out = []
    rng = random.Random(seed)
    with open(scifact_dir() / "corpus.jsonl", encoding="utf-8") as f:
        for line in f:
            doc = json.loads(line)
            sentences = _sentences(doc)
            if not sentences:
                continue
            for _ in range(NOTES_PER_SOURCE):
                length = rng.randint(1, 4)
                start = rng.randrange(max(1, len(sentences) - length + 1))
                out.append((f"scifact-{doc['_id']}", " ".join(sentences[start:start + length])))
                if len(out) == count:
                    return out
    if count is not None:
        raise SystemExit(f"the corpus gives only {len(out)} notes, {count} asked for")
    return out


def note_items(count=None, seed=61):
    """Write items of the first `count` notes (all when None), each with a logical id of
    its own."""
    return [{"kind": "note", "source_id": source, "logical_id": f"note-{i}",
             "body": json.dumps({"text": text})} for i, (source, text) in enumerate(notes(count, seed))]


def query_texts(count):
    """The first `count` SciFact queries."""
    with open(scifact_dir() / "queries.jsonl", encoding="utf-8") as f:
        return [json.loads(line)["text"] for line in f][:count]
