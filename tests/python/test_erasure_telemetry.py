"""Erasure and the telemetry files: a search writes the stable ids of its hits to the
telemetry file enabled at the time, and every later erasure redacts the erased ids from
every file the database's searches wrote to, whether telemetry is on in that session, off,
or on another file."""

import hashlib
import json
import os

import pytest

PENDING = "SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"


def note(logical_id, text, source_id):
    item = {"kind": "note", "source_id": source_id, "body": json.dumps({"text": text})}
    if logical_id is not None:
        item["logical_id"] = logical_id
    return item


def content_id(text):
    return "h:" + hashlib.sha256(json.dumps({"text": text}).encode()).hexdigest()


def listed_ids(path):
    """Every stable id the query records of a telemetry file list."""
    ids = set()
    for line in path.read_text().splitlines():
        ids.update(i for i in json.loads(line).get("result_stable_ids", []) if isinstance(i, str))
    return ids


def session(k, db_path, telemetry=None):
    engine = k.Engine.open(db_path)
    if telemetry is not None:
        engine.enable_telemetry(str(telemetry))
    return engine


def test_an_erasure_with_telemetry_off_redacts_the_files_of_earlier_sessions(k, db_path, tmp_path, db_rows):
    sink = tmp_path / "telemetry.jsonl"
    engine = session(k, db_path, sink)
    engine.write([note("x", "xray words", "B"), note(None, "xylophone words", "B"), note("kept", "kept words", "A")])
    assert engine.search("words").results
    engine.close()
    erased = {"l:x", content_id("xylophone words")}
    assert erased <= listed_ids(sink)

    engine = session(k, db_path)  # telemetry off
    assert k.erase_source(engine, "B").nodes_excised == 2
    engine.close()
    assert listed_ids(sink) == {"l:kept", "[erased]"}
    assert db_rows(db_path, PENDING) == [(0,)]


def test_a_telemetry_file_out_of_reach_keeps_the_obligation_until_an_erasure_reaches_it(k, db_path, tmp_path, db_rows):
    first, second, aside = tmp_path / "first.jsonl", tmp_path / "second.jsonl", tmp_path / "aside.jsonl"
    engine = session(k, db_path, first)
    engine.write([note("x", "xray words", "B"), note("kept", "kept words", "A")])
    engine.search("words")
    engine.close()
    engine = session(k, db_path, second)
    engine.search("words")
    engine.close()
    assert "l:x" in listed_ids(first) and "l:x" in listed_ids(second)

    first.rename(aside)  # moved while no engine runs
    engine = session(k, db_path)
    with pytest.raises(k.ErasureIncompleteError) as incomplete:
        k.erase_source(engine, "B")
    engine.close()
    assert incomplete.value.stage == "telemetry_redaction"
    assert incomplete.value.detail.startswith(
        f"`erase_source` deleted its rows, but the telemetry sink {os.path.realpath(first)} no longer exists")
    assert listed_ids(second) == {"l:kept", "[erased]"}  # the file within reach is redacted at once
    assert db_rows(db_path, PENDING) == [(1,)]
    assert db_rows(db_path, "SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'B'") == [(0,)]

    # Back in place, with telemetry on it again: the next erasure discharges the obligation.
    aside.rename(first)
    engine = session(k, db_path, first)
    k.erase_source(engine, "nobody")
    engine.close()
    assert "l:x" not in listed_ids(first)
    assert db_rows(db_path, PENDING) == [(0,)]


def test_an_erasure_that_no_telemetry_file_can_list_owes_nothing(k, engine, db_path, db_rows):
    engine.write([note("x", "xray words", "B")])
    engine.search("words")
    k.erase_source(engine, "B")
    engine.close()
    assert db_rows(db_path, PENDING) == [(0,)]
