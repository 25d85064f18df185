"""What erase_source leaves of the other sources: the versions that become current again,
the lifecycle states the user set by transition, and edges after several erasures."""

import json
import subprocess
import sys

import pytest


def note(logical_id, text, source_id, state=None):
    item = {"kind": "note", "logical_id": logical_id, "source_id": source_id, "body": json.dumps({"text": text})}
    if state is not None:
        item["state"] = state
    return item


def edge(logical_id, from_id, to_id, source_id, body=None):
    fields = {"kind": "link", "from": from_id, "to": to_id, "source_id": source_id}
    if logical_id is not None:
        fields["logical_id"] = logical_id
    if body is not None:
        fields["body"] = body
    return {"edge": fields}


def texts(k, engine, word):
    return sorted(hit.body for hit in engine.search_text_only(word, limit=20).results)


def current_text(k, engine, logical_id):
    record = k.read_get(engine, logical_id)
    return None if record is None else json.loads(record.body)["text"]


# Each case: steps run in order; ("write", lid, text, source[, state]), ("move", lid,
# state), ("erase", source); then the text read_get answers for "lunch" (None: no
# active version).
STATE_CASES = {
    "a deletion stays when its version goes": (
        [("write", "lunch plan from B", "B"), ("write", "lunch plan from A", "A"), ("move", "deleted"),
         ("erase", "A")],
        None,
    ),
    "a deletion stays through a later version and two erasures": (
        [("write", "lunch plan from B", "B"), ("write", "lunch plan from A", "A"), ("move", "deleted"),
         ("write", "lunch plan from C", "C"), ("erase", "A"), ("erase", "C")],
        None,
    ),
    "an activation stays when its version goes": (
        [("write", "lunch plan from B", "B", "pending"), ("write", "lunch plan from A", "A", "pending"),
         ("move", "active"), ("erase", "A")],
        "lunch plan from B",
    ),
    "a deletion, then a re-activation: the last word holds": (
        [("write", "lunch plan from B", "B"), ("write", "lunch plan from A", "A"), ("move", "deleted"),
         ("move", "active"), ("erase", "A")],
        "lunch plan from B",
    ),
    "a deleted older version stays deleted when the newer one goes": (
        [("write", "lunch plan from B", "B"), ("move", "deleted"), ("write", "lunch plan from A", "A"),
         ("erase", "A")],
        None,
    ),
    "a state written by the erased source is its content, not the user's word": (
        [("write", "lunch plan from B", "B"), ("write", "lunch plan from A", "A", "pending"), ("erase", "A")],
        "lunch plan from B",
    ),
}


@pytest.mark.parametrize("steps, expected", STATE_CASES.values(), ids=STATE_CASES.keys())
def test_an_erasure_never_undoes_a_state_set_by_transition(k, engine, steps, expected):
    for step in steps:
        if step[0] == "write":
            engine.write([note("lunch", step[1], step[2], *step[3:])])
        elif step[0] == "move":
            k.transition(engine, "lunch", step[1])
        else:
            k.erase_source(engine, step[1])
    assert current_text(k, engine, "lunch") == expected
    found = [json.loads(body)["text"] for body in texts(k, engine, "lunch")]
    assert found == ([] if expected is None else [expected])
    if expected is None:
        # The deleted id can be purged, as before the erasure.
        k.purge(engine, "lunch")
        assert k.read_get(engine, "lunch", k.ReadView(include_inactive=True, include_superseded=True)) is None


def test_a_deletion_reason_goes_with_the_state(k, engine, db_path, db_rows):
    engine.write([note("lunch", "lunch plan from B", "B")])
    engine.write([note("lunch", "lunch plan from A", "A")])
    k.transition(engine, "lunch", "deleted", "not wanted")
    k.erase_source(engine, "A")
    engine.close()
    assert db_rows(db_path, "SELECT source_id, state, reason FROM canonical_nodes WHERE superseded_at IS NULL") == [
        ("B", "deleted", "not wanted")
    ]


def neighbours(k, engine, root):
    return sorted(node.logical_id for node in k.graph_neighbors(engine, root, 1, "outgoing"))


def test_edges_come_back_after_several_erasures(k, engine):
    engine.write([note(n, n, "nodes") for n in ("A", "B", "C", "D", "X", "Y")])
    # Re-pointed by logical id: s0's A->B, then s4's C->B, then s1's A->D.
    engine.write([edge("E1", "A", "B", "s0", body="original link")])
    engine.write([edge("E1", "C", "B", "s4")])
    engine.write([edge("E1", "A", "D", "s1")])
    # Superseded by endpoints: three bodied X->Y edges from three sources.
    for source in ("t0", "t1", "t2"):
        engine.write([edge(None, "X", "Y", source, body=f"xy from {source}")])

    k.erase_source(engine, "s4")
    assert neighbours(k, engine, "A") == ["D"]
    assert neighbours(k, engine, "C") == []
    k.erase_source(engine, "s1")
    assert neighbours(k, engine, "A") == ["B"]
    assert texts(k, engine, "original") == ["original link"]

    k.erase_source(engine, "t1")
    assert texts(k, engine, "xy") == ["xy from t2"]
    k.erase_source(engine, "t2")
    assert neighbours(k, engine, "X") == ["Y"]
    assert texts(k, engine, "xy") == ["xy from t0"]


def test_purge_restores_no_older_version_of_an_edge_it_removes(k, engine):
    engine.write([note(n, n, "nodes") for n in ("A", "B", "C")])
    engine.write([edge("E1", "A", "B", "s0", body="first link")])
    engine.write([edge("E1", "C", "B", "s1", body="second link")])
    k.transition(engine, "C", "deleted")
    k.purge(engine, "C")
    assert neighbours(k, engine, "A") == []
    assert texts(k, engine, "link") == []
    # Nor does a later erasure of another version of the edge bring it back.
    engine.write([edge("E1", "A", "C", "s2")])
    k.erase_source(engine, "s2")
    assert neighbours(k, engine, "A") == []


# Each case: edges from "a" in order, as (logical id, to, source, body); then "p" is deleted
# and purged and source "B" erased. The purge removes the edge to "p"; what it superseded
# directly, and every older version of its logical id, stays superseded. An edge that a
# version of source "B" superseded comes back with B's erasure, as if B had never written.
PURGE_THEN_ERASE_CASES = {
    "an older version of the re-pointed edge, under an erased one": (
        [("L", "b", "A", "first link"), ("L", "c", "B", None), ("L", "p", "C", None)],
        [],
    ),
    "an edge a body edge replaced by endpoints, whose id the purged edge took over, comes back": (
        [(None, "b", "A", "first link"), ("L", "b", "B", "second link"), ("L", "p", "C", None)],
        ["b"],
    ),
    "an older version of the id superseded by endpoints before the re-pointing": (
        [("L", "b", "A", "first link"), (None, "b", "B", "second link"), ("L", "p", "C", None)],
        [],
    ),
    "an edge of another id under a body edge whose id the purged edge took over comes back": (
        [("M", "c", "A", "first link"), ("M", "b", "B", None), ("L", "b", "B", "second link"), ("L", "p", "C", None)],
        ["c"],
    ),
    "under two erased versions": (
        [("L", "b", "A", "first link"), ("L", "c", "B", None), ("L", "d", "B", None), ("L", "p", "C", None)],
        [],
    ),
    "an edge of another id comes back": (
        [("M", "b", "A", "first link"), ("M", "c", "B", None), ("L", "p", "C", None)],
        ["b"],
    ),
    "an edge a later survivor supersedes stays superseded": (
        [("L", "b", "A", "first link"), ("L", "c", "B", None), ("L", "p", "C", None), ("L", "d", "D", None)],
        ["d"],
    ),
}


@pytest.mark.parametrize("reopen", [False, True], ids=["open", "reopened"])
@pytest.mark.parametrize("edges, expected", PURGE_THEN_ERASE_CASES.values(), ids=PURGE_THEN_ERASE_CASES.keys())
def test_no_erasure_after_a_purge_brings_back_what_the_purged_edge_superseded(k, db_path, edges, expected, reopen):
    engine = k.Engine.open(db_path)
    try:
        engine.write([note(n, n, "nodes") for n in ("a", "b", "c", "d", "p")])
        for logical_id, to, source, body in edges:
            engine.write([edge(logical_id, "a", to, source, body=body)])
        k.transition(engine, "p", "deleted")
        k.purge(engine, "p")
        if reopen:
            engine.close()
            engine = k.Engine.open(db_path)
        # A cursor of the purged edges, handed out again, would tie the pinned versions to
        # this edge, and its erasure would bring them back.
        engine.write([edge(None, "b", "c", "B")])
        k.erase_source(engine, "B")
        assert neighbours(k, engine, "a") == expected
        first_link_current = edges[0][1] in expected
        assert texts(k, engine, "first") == (["first link"] if first_link_current else [])
        # Nor does any later erasure, of the surviving versions' own sources included.
        k.erase_source(engine, "D")
        assert neighbours(k, engine, "a") == ([] if expected == ["d"] else expected)
    finally:
        engine.close()


# What a purge by the previous build left of the second case above: it pinned every edge
# down a chain of versions under the purged edge, here the edge without a logical id that
# the second version replaced by endpoints. Run in another process, on a closed file.
_AS_THE_PREVIOUS_PURGE_LEFT_IT = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1])
conn.execute(
    "UPDATE canonical_edges SET superseded_at = (SELECT superseded_at FROM canonical_edges WHERE logical_id = 'L') "
    "WHERE logical_id IS NULL AND from_id = 'a'")
conn.commit()
conn.close()
"""


def test_an_edge_pinned_past_its_replacement_by_the_previous_build_comes_back(k, db_path):
    engine = k.Engine.open(db_path)
    engine.write([note(n, n, "nodes") for n in ("a", "b", "p")])
    for logical_id, to, source, body in [(None, "b", "A", "first link"), ("L", "b", "B", "second link"),
                                         ("L", "p", "C", None)]:
        engine.write([edge(logical_id, "a", to, source, body=body)])
    k.transition(engine, "p", "deleted")
    k.purge(engine, "p")
    engine.close()
    subprocess.run([sys.executable, "-c", _AS_THE_PREVIOUS_PURGE_LEFT_IT, db_path], check=True)

    engine = k.Engine.open(db_path)
    try:
        assert neighbours(k, engine, "a") == []
        k.erase_source(engine, "B")
        assert neighbours(k, engine, "a") == ["b"]
        assert texts(k, engine, "first") == ["first link"]
    finally:
        engine.close()


# What a build before the transition marks leaves of a file: the same rows, no marks, no
# remembered telemetry files, schema version 26. Run in another process, on a closed file.
_AS_AN_OLDER_BUILD_LEFT_IT = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1])
conn.executescript('''
DROP TABLE IF EXISTS _korvane_transition_marks;
DROP TABLE IF EXISTS _korvane_telemetry_files;
DELETE FROM _korvane_open_state WHERE key = 'vector_live_flags_derived';
PRAGMA user_version = 26;
''')
conn.close()
"""


def test_states_set_before_the_upgrade_survive_an_erasure(k, db_path):
    engine = k.Engine.open(db_path)
    engine.write([note("x", "xray first version", "A")])
    engine.write([note("x", "xray second version", "B")])
    k.transition(engine, "x", "deleted")
    engine.write([note("y", "yankee first version", "A", "pending")])
    engine.write([note("y", "yankee second version", "B", "pending")])
    k.transition(engine, "y", "active")
    engine.close()
    subprocess.run([sys.executable, "-c", _AS_AN_OLDER_BUILD_LEFT_IT, db_path], check=True)

    engine = k.Engine.open(db_path)
    try:
        k.erase_source(engine, "B")
        assert current_text(k, engine, "x") is None
        assert texts(k, engine, "xray") == []
        assert current_text(k, engine, "y") == "yankee first version"
        assert [json.loads(body)["text"] for body in texts(k, engine, "yankee")] == ["yankee first version"]
        assert (engine.open_report().schema_version_before, engine.open_report().schema_version_after) == (26, 31)
    finally:
        engine.close()
