"""Write cursors another program changed, where an erasure or a purge meets them.

Copies of one small file, each with one cursor set to a crafted value (a fraction between
two rows, 2.0, the text '7', a blob, NULL, the largest integer, a negative one) in one of
the columns an erasure reads, are erased by source and purged. Each has a sound outcome:
refused with a CorruptionError that names the table and the row, nothing changed; or
the same rows left as the unchanged file leaves, with none of the erased word's bytes in
any file of the folder."""

import json
import shutil

import pytest

from test_damaged_files import _rows
from test_open_refusals import _sqlite

ERASED = "xylophonic"


def _leaks(folder, word):
    """How many times the word's bytes stand in the files of the folder."""
    return sum(path.read_bytes().count(word.encode()) for path in folder.iterdir() if path.is_file())


def _note(logical_id, source, text):
    return {"kind": "note", "logical_id": logical_id, "source_id": source,
            "body": json.dumps({"text": text, "topic": source})}


def _edge(logical_id, source, src, dst, body):
    return {"edge": {"kind": "link", "logical_id": logical_id, "source_id": source, "from": src, "to": dst,
                     "body": body}}


@pytest.fixture(scope="module")
def original(k, tmp_path_factory):
    """Giraffes of the source "zoo"; the source "secret" wrote notes, an edge and the newer
    version of a logical id that "zoo" wrote first; "p" is a deleted node to purge, with
    edges to it and an edge version that one of them replaced."""
    path = tmp_path_factory.mktemp("original") / "m.db"
    with k.Engine.open(str(path)) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("topic", ["filterable", "searchable"], fts=True)])
        engine.write([_note(f"g{i}", "zoo", f"giraffe number {i}") for i in range(1, 4)])
        engine.write([_note("shared", "zoo", "giraffe shared first")])
        engine.write([_note("s1", "secret", f"{ERASED} first"), _note("s2", "secret", f"{ERASED} second"),
                      _note("shared", "secret", f"{ERASED} shared second"),
                      _edge("e1", "secret", "s1", "g1", f"{ERASED} link")])
        engine.write([_note("p", "zoo", "purged words"), _edge("pe", "zoo", "g2", "g3", "giraffe old link")])
        engine.write([_edge("pe", "zoo", "g2", "p", "giraffe link to purged"),
                      _edge("pf", "zoo", "p", "g3", "giraffe link from purged")])
        k.transition(engine, "p", "deleted")
    return path


# (table, column, the row's key) for each cursor the erasure or the purge reads.
CURSOR = {
    "secret note": "canonical_nodes SET write_cursor = {v} WHERE logical_id = 's2'",
    "secret edge": "canonical_edges SET write_cursor = {v} WHERE logical_id = 'e1'",
    "version restored": "canonical_nodes SET write_cursor = {v} WHERE logical_id = 'shared' AND source_id = 'zoo'",
    "superseded edge": "canonical_edges SET superseded_at = {v} WHERE logical_id = 'pe' AND from_id = 'g2' "
                       "AND to_id = 'g3'",
    "purged edge": "canonical_edges SET write_cursor = {v} WHERE logical_id = 'pf'",
    "secret note's text": "search_index_content SET c2 = {v} WHERE c0 LIKE '%xylophonic second%'",
    "secret note's text, second table": "search_index_v2_content SET c3 = {v} WHERE c0 LIKE '%xylophonic second%'",
    "secret edge's text": "search_index_edges_content SET c2 = {v} WHERE c0 LIKE '%xylophonic%'",
    "a giraffe's text": "search_index_content SET c2 = {v} WHERE c0 LIKE '%giraffe number 2%'",
    "secret attribute": "canonical_attributes SET write_cursor = {v} WHERE attr_value = 'secret'",
}

# The cursor of g3 (the row just below the secret notes) and its successor's, as SQL.
BELOW = "(SELECT write_cursor FROM canonical_nodes WHERE logical_id = 'g3')"
VALUES = {
    "a fraction between two rows": f"{BELOW} + 0.5",
    "2.0": "2.0",
    "'7'": "'7'",
    "x'07'": "x'07'",
    "NULL": "NULL",
    "2^63-1": "9223372036854775807",
    "negative": "-3",
}


def _erased(k, path, erase):
    """Opens the file, erases with `erase(engine)` and closes it: the CorruptionError that
    refused the erasure, or nothing."""
    try:
        with k.Engine.open(str(path)) as engine:
            erase(engine)
    except k.CorruptionError as refused:
        return refused
    return None


def _listed(k, path):
    with k.Engine.open(str(path)) as engine:
        return sorted(r.logical_id for r in k.read_list(engine, kind="note", limit=100))


# Each erasure of the user's, and the text it removes.
ERASURES = [(lambda k, engine: k.erase_source(engine, "secret"), ERASED),
            (lambda k, engine: k.purge(engine, "p"), "purged words")]
# The rows of the text of the notes that stay.
GIRAFFE_TEXT = "SELECT COUNT(*) FROM search_index_content WHERE c0 LIKE '%giraffe%'"


@pytest.fixture(scope="module")
def unchanged(k, original, tmp_path_factory):
    folder = tmp_path_factory.mktemp("unchanged")
    shutil.copy(original, folder / "m.db")
    for erase, word in ERASURES:
        assert _erased(k, folder / "m.db", lambda engine: erase(k, engine)) is None
        assert _leaks(folder, word) == 0
    return _listed(k, folder / "m.db")


@pytest.mark.parametrize("value", sorted(VALUES))
@pytest.mark.parametrize("where", sorted(CURSOR))
def test_a_crafted_cursor_is_refused_naming_its_row_or_erased_around(k, original, unchanged, tmp_path, where, value):
    path = tmp_path / "m.db"
    shutil.copy(original, path)
    table = CURSOR[where].split()[0]
    try:
        _sqlite(path, "UPDATE " + CURSOR[where].format(v=VALUES[value]))
    except Exception:  # noqa: BLE001 (a NOT NULL or a unique constraint refused it)
        pytest.skip(f"{table} does not take {value} there")
    giraffes = _rows(path, GIRAFFE_TEXT)
    shown = {"search_index_content": "search_index", "search_index_v2_content": "search_index_v2",
             "search_index_edges_content": "search_index_edges"}.get(table, table)
    refusals = 0
    for erase, word in ERASURES:
        before = _leaks(tmp_path, word)
        refused = _erased(k, path, lambda engine: erase(k, engine))
        if refused is None:
            assert _leaks(tmp_path, word) == 0, word
            continue
        refusals += 1
        message = str(refused)
        assert f'"{path}" holds ' in message, message
        assert f"a row of {shown} (rowid " in message or f"{shown} rowid " in message, message
        assert "Nothing was changed." in message or message.endswith("it was refused and left as it was")
        assert _leaks(tmp_path, word) == before  # every copy of the word is still there
    assert _rows(path, GIRAFFE_TEXT) == giraffes  # no text of another row went
    if not refusals:
        assert _listed(k, path) == unchanged


# Writes and transitions find a superseded or moved version's attribute rows by its cursor.
CHANGES = {
    "a new version": lambda k, engine: engine.write([_note("g2", "zoo", "giraffe number 2 again")]),
    "a transition": lambda k, engine: k.transition(engine, "g2", "deleted"),
}


@pytest.mark.parametrize("value", ["a fraction between two rows", "the cursor of another row"])
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_change_by_a_crafted_cursor_is_refused_naming_its_row(k, original, tmp_path, change, value):
    path = tmp_path / "m.db"
    shutil.copy(original, path)
    crafted = f"{BELOW} - 0.5" if "fraction" in value else "(SELECT write_cursor FROM canonical_nodes WHERE " \
                                                           "logical_id = 'g1')"
    _sqlite(path, f"UPDATE canonical_nodes SET write_cursor = {crafted} WHERE logical_id = 'g2'")
    ((rowid,),) = _rows(path, "SELECT rowid FROM canonical_nodes WHERE logical_id = 'g2'")
    attributes = "SELECT write_cursor, attr_value FROM canonical_attributes ORDER BY 1, 2"
    k.Engine.open(str(path)).close()  # the open derives the attribute rows again
    derived = _rows(path, attributes)
    with k.Engine.open(str(path)) as engine:
        with pytest.raises(k.CorruptionError) as refused:
            CHANGES[change](k, engine)
        assert f"canonical_nodes (rowid {rowid})" in str(refused.value) or \
            f"canonical_nodes rowid {rowid}" in str(refused.value)
    assert _rows(path, attributes) == derived
    assert _rows(path, "SELECT body, state, superseded_at FROM canonical_nodes WHERE logical_id = 'g2'") == [
        (json.dumps({"text": "giraffe number 2", "topic": "zoo"}), "active", None)]
