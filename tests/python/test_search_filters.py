"""The status and created_after filters of search answer what they say on every arm: a
status is read from the row's body at $.status, exactly as read_list_filter's status term
reads it; created_after compares the time the row was written. Both hold for hits of the
full-text arm, the edge arm, the vector arm and the graph arm, with or without a vector
row."""

import json
import time

import pytest

from test_models import digests, minilm_default, needs_minilm  # noqa: F401 (fixtures)


def _note(i, status=None, text="the heron waits by the water", kind="note"):
    body = {"text": f"{text} {i}"}
    if status is not None:
        body["status"] = status
    return {"kind": kind, "logical_id": f"n{i}", "source_id": "s", "body": json.dumps(body)}


# Five notes whose status is "open", three "done", one "" and one 7 (a number); two whose
# body is not JSON; one without a status. Every one holds "heron".
STATUSES = ["open"] * 5 + ["done"] * 3 + ["", 7, None]


def _write_notes(engine):
    items = [_note(i, status) for i, status in enumerate(STATUSES)]
    items += [{"kind": "note", "logical_id": f"plain{i}", "source_id": "s",
               "body": f"heron status open {i}"} for i in range(2)]
    engine.write(items)


def _ids(result):
    return sorted(hit.id.value for hit in result.results)


def _listed(k, engine, status):
    return sorted(r.logical_id for r in k.read_list_filter(engine, "note", [{"term": "status", "value": status}]))


@pytest.mark.parametrize("status", ["open", "done", "", "7", "closed"])
def test_status_keeps_what_the_list_status_term_keeps(k, engine, status):
    _write_notes(engine)
    found = engine.search("heron", status=status, limit=50)
    assert _ids(found) == _listed(k, engine, status)
    assert {hit.branch for hit in found.results} <= {"text"}
    assert len(engine.search("heron", status="open", limit=50).results) == 5


def test_created_after_compares_when_each_row_was_written(k, engine):
    before = int(time.time()) - 1
    _write_notes(engine)
    every = len(STATUSES) + 2
    assert len(engine.search("heron", created_after=0, limit=50).results) == every
    assert len(engine.search("heron", created_after=before, limit=50).results) == every
    assert engine.search("heron", created_after=int(time.time()) + 3600, limit=50).results == []
    assert len(engine.search("heron", created_after=0, status="open", limit=50).results) == 5


def test_edge_and_graph_arm_hits_hold_the_filters(k, engine):
    engine.write([
        _note(0, "open", text="kingfisher on the branch"),
        _note(1, "done", text="the pond in spring"),
        _note(2, "open", text="the reeds at dawn"),
        {"edge": {"kind": "saw", "source_id": "s", "from": "n0", "to": "n1",
                  "body": json.dumps({"fact": "kingfisher dives", "status": "open"})}},
        {"edge": {"kind": "saw", "source_id": "s", "from": "n0", "to": "n2",
                  "body": json.dumps({"fact": "kingfisher rests", "status": "done"})}},
    ])
    found = engine.search("kingfisher", status="open", use_graph_arm=True, limit=10)
    by_branch = {(hit.branch, json.loads(hit.body).get("status")) for hit in found.results}
    assert by_branch == {("text", "open"), ("text_edge", "open"), ("graph_arm", "open")}
    done = engine.search("kingfisher", status="done", use_graph_arm=True, limit=10)
    assert {(hit.branch, json.loads(hit.body).get("status")) for hit in done.results} == {
        ("text_edge", "done"), ("graph_arm", "done")}
    later = engine.search("kingfisher", created_after=int(time.time()) + 3600, use_graph_arm=True, limit=10)
    assert later.results == []


@needs_minilm
def test_vector_arm_hits_hold_the_filters(k, minilm_default, db_path):  # noqa: F811
    with k.Engine.open(db_path, use_default_embedder=True) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("meaning", ["searchable"], vector=True)])
        _write_notes(engine)
        engine.drain(timeout_s=120)
        # Worded so that no word matches: only the vector arm finds them.
        query = "a wading bird standing still at the lakeside"
        assert engine.search(query, limit=50).results
        for status in ["open", "done", "", "7", "closed"]:
            found = engine.search(query, status=status, limit=50)
            assert _ids(found) == _listed(k, engine, status), status
            assert {hit.branch for hit in found.results} <= {"vector"}
        assert len(engine.search(query, created_after=0, limit=50).results) == len(STATUSES) + 2
        assert engine.search(query, created_after=int(time.time()) + 3600, limit=50).results == []
