"""The vector table's own rows as another program may leave them (a row's place in its
chunk, a chunk's size, its partition values, its row): each crafted copy is opened and
driven by every call that meets the table (searches with and without a filter, erasure
by source, a transition and purge, a reopen). What the open can see in the chunks' rows
is refused there; what only a statement meets fails that call with a CorruptionError
naming the file, the table and the row, changing nothing: no erasure clears another
row's slot, no search answers empty, and the records still read."""

import json
import subprocess
import sys

import pytest

from test_damaged_files import _refused, _rows
from test_models import digests, minilm_default, needs_minilm  # noqa: F401 (fixtures)
from test_open_refusals import _sqlite

pytestmark = needs_minilm

NOTE_3 = "(SELECT write_cursor FROM canonical_nodes WHERE logical_id = 'n3')"
OTHER_1 = "(SELECT write_cursor FROM canonical_nodes WHERE logical_id = 'o1')"
REMEDY = "still read as usual (reads, lists and full-text search)"


@pytest.fixture
def embedded(k, tmp_path, minilm_default):
    """A closed file of 20 embedded notes of source "s" (kestrel) and 5 of "other" (heron),
    with a filterable projection, all in the vector table's first chunk."""
    path = tmp_path / "vectors" / "memory.db"
    path.parent.mkdir()
    with k.Engine.open(str(path), use_default_embedder=True) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("meaning", ["searchable"], vector=True),
                                         k.ProjectionSpec("topic", ["filterable"])])
        engine.write([{"kind": "note", "source_id": source, "logical_id": f"{prefix}{i}",
                       "body": json.dumps({"text": f"{word} number {i}", "topic": f"t{i % 3}"})}
                      for source, prefix, word, count in (("s", "n", "kestrel", 20), ("other", "o", "heron", 5))
                      for i in range(count)])
        engine.drain(timeout_s=300)
    assert _rows(path, "SELECT COUNT(*), MIN(chunk_id) FROM vector_default_chunks") == [(1, 1)]
    return path


STORED = """
import hashlib, sqlite3, sys
conn = sqlite3.connect(sys.argv[1])
for (table,) in conn.execute("SELECT name FROM sqlite_schema WHERE type = 'table' AND (name LIKE 'vector_default_%' "
                             "OR name LIKE 'canonical_%') ORDER BY name"):
    rows = sorted(repr(row) for row in conn.execute(f'SELECT * FROM "{table}"'))
    print(table, hashlib.sha256("\\n".join(rows).encode()).hexdigest())
"""


def _stored(path):
    """A digest of every row of the vector table's own tables and of the canonical tables."""
    out = subprocess.run([sys.executable, "-c", STORED, str(path)], check=True, capture_output=True, text=True)
    return out.stdout


def _ids(reply):
    return [(hit.id.value, hit.branch) for hit in reply.results]


def _cursor(path, logical_id):
    ((cursor,),) = _rows(path, f"SELECT write_cursor FROM canonical_nodes WHERE logical_id = '{logical_id}'")
    return cursor


def _slot(path, cursor):
    ((chunk, offset),) = _rows(path, f"SELECT chunk_id, chunk_offset FROM vector_default_rowids WHERE rowid = {cursor}")
    return chunk, offset


def _vector_bytes(path, chunk, offset):
    ((data,),) = _rows(path, f"SELECT hex(substr(vectors, {offset * 1536 + 1}, 1536)) FROM "
                             f"vector_default_vector_chunks00 WHERE rowid = {chunk}")
    return data


# Each crafted place of a row of source "s" and what a refusal says of it.
PLACES = [
    ("wraps onto a row of the other source",
     f"UPDATE vector_default_rowids SET chunk_offset = (SELECT chunk_offset FROM vector_default_rowids WHERE rowid = "
     f"{OTHER_1}) + (1 << 40) WHERE rowid = {NOTE_3}",
     lambda path: f"row {_cursor(path, 'n3')} of vector_default_rowids has chunk_offset "),
    ("past a 32-bit product", f"UPDATE vector_default_rowids SET chunk_offset = 2796205 WHERE rowid = {NOTE_3}",
     lambda path: f"row {_cursor(path, 'n3')} of vector_default_rowids has chunk_offset 2796205, outside the 1024 "
                  "slots of a chunk"),
    ("a row of the other source's slot",
     f"UPDATE vector_default_rowids SET chunk_offset = (SELECT chunk_offset FROM vector_default_rowids WHERE rowid = "
     f"{OTHER_1}) WHERE rowid = {NOTE_3}",
     lambda path: f"row {_cursor(path, 'n3')} of vector_default_rowids is at slot {_slot(path, _cursor(path, 'o1'))[1]} "
                  f"of chunk 1, which holds row {_cursor(path, 'o1')}"),
    ("no chunk on 10 rows",
     "UPDATE vector_default_rowids SET chunk_id = 999 WHERE rowid IN (SELECT write_cursor FROM canonical_nodes "
     "WHERE source_id = 's' ORDER BY write_cursor LIMIT 10)",
     lambda path: "of vector_default_rowids is in chunk 999, which has no "),
]


@pytest.mark.parametrize("damage, finding", [(d, f) for _, d, f in PLACES], ids=[name for name, _, _ in PLACES])
def test_a_crafted_place_fails_each_call_that_meets_it_naming_the_row(k, embedded, damage, finding):
    other = _slot(embedded, _cursor(embedded, "o1"))
    other_vector = _vector_bytes(embedded, *other)
    with k.Engine.open(str(embedded), use_default_embedder=True) as engine:
        unchanged = _ids(engine.search("heron", limit=30, attributes=[("topic", "t1")]))
    _sqlite(embedded, damage)
    finding = finding(embedded)
    stored = _stored(embedded)

    def refused(call):
        with pytest.raises(k.CorruptionError) as info:
            call()
        message = str(info.value)
        assert f'"{embedded}" holds a damaged vector table vector_default: ' in message, message
        assert finding in message and REMEDY in message, message
        return message

    for reopen in range(2):
        with k.Engine.open(str(embedded), use_default_embedder=True) as engine:
            # Searches raise, with or without a filter, rather than answer without the arm.
            refused(lambda: engine.search("kestrel number 3", limit=30))
            refused(lambda: engine.search("kestrel number 3", limit=30, status=""))
            # A search whose filter keeps the crafted rows out answers as on the unchanged file.
            try:
                assert _ids(engine.search("heron", limit=30, attributes=[("topic", "t1")])) == unchanged
            except k.CorruptionError:
                refused(lambda: engine.search("heron", limit=30, attributes=[("topic", "t1")]))
            # Nothing is erased, and no slot of the other source is cleared.
            refused(lambda: k.erase_source(engine, "s"))
            refused(lambda: k.transition(engine, "n3", "deleted"))
            # The records still read, and can be copied out.
            assert k.read_get(engine, "n3") is not None
            assert len(engine.search_text_only("kestrel", limit=50).results) == 20
            assert len(k.read_list(engine, kind="note", limit=100)) == 25
        assert _stored(embedded) == stored, f"a refused call changed the file (round {reopen})"
    assert _vector_bytes(embedded, *other) == other_vector


def _halve_chunk(path):
    """Chunk 1 made a chunk of 512 slots, its row and every blob of it cut to match."""
    tables = [name for (name,) in _rows(path, "SELECT name FROM sqlite_schema WHERE name LIKE "
                                              "'vector_default_%chunks__' AND type = 'table'")]
    return "UPDATE vector_default_chunks SET size = 512, validity = substr(validity, 1, 64), rowids = " \
           "substr(rowids, 1, 4096); " + " ".join(
               f"UPDATE {t} SET {c} = substr({c}, 1, length({c}) / 2);"
               for t in tables for c in ["vectors" if "vector_chunks" in t else "data"])


@pytest.mark.parametrize("damage, finding", [
    (_halve_chunk, "chunk 1 of the vector table says it has 512 slots (vector_default_chunks), where every chunk of "
                   "the table has 1024"),
    (lambda path: "UPDATE vector_default_chunks SET partition00 = NULL",
     "chunk 1 of the vector table has NULL for its partition column source_type (partition00 of "
     "vector_default_chunks), where korvane writes text"),
    (lambda path: "UPDATE vector_default_chunks SET partition01 = 'x'",
     "chunk 1 of the vector table has the text \"x\" for its partition column live (partition01 of "
     "vector_default_chunks), where korvane writes 0 or 1"),
    (lambda path: "DELETE FROM vector_default_chunks",
     "vector_default_vector_chunks00 holds a blob of its column embedding for chunk 1, which vector_default_chunks "
     "does not hold (its row was deleted)"),
], ids=["a chunk of 512 slots", "a NULL source type", "a live flag of text", "a deleted chunk row"])
def test_a_crafted_chunk_row_is_refused_at_open_naming_the_chunk(k, embedded, damage, finding):
    _sqlite(embedded, damage(embedded))
    _refused(k, embedded, f"holds a damaged vector table: {finding}, so an erasure, a purge, a transition or a "
                          "search that touches it would fail", REMEDY)


def test_the_unchanged_file_answers_every_call(k, embedded):
    # The calls the crafted copies refuse, on the file as the engine left it.
    with k.Engine.open(str(embedded), use_default_embedder=True) as engine:
        hits = engine.search("kestrel number 3", limit=30).results
        assert {h.id.value for h in hits} >= {"n3"}
        assert len(engine.search("kestrel number 3", limit=30, status="").results) > 0
        k.transition(engine, "n3", "deleted")
        k.purge(engine, "n3")
        assert k.erase_source(engine, "s").nodes_excised == 19
        # Dropping the filterable projection reshapes the table, keeping the other source's rows.
        k.configure_projections(engine, [k.ProjectionSpec("meaning", ["searchable"], vector=True)])
        assert sorted(h.id.value for h in engine.search("heron", limit=30).results) == [f"o{i}" for i in range(5)]
    assert _rows(embedded, "SELECT COUNT(*) FROM vector_default_chunks") == [(1,)]
    assert _rows(embedded, "SELECT COUNT(*) FROM vector_default_rowids") == [(5,)]
    # Not a byte of the erased words is left in the file.
    raw = b"".join(p.read_bytes() for p in embedded.parent.iterdir() if p.name.startswith(embedded.name))
    assert raw.count(b"kestrel") == 0 and raw.count(b"heron") > 0
