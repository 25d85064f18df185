"""transition, purge and erase_source from Python: conversions, results, error mapping,
and an erasure running while other threads write."""

import threading

import pytest


def node(logical_id=None, source="s", body='{"t": "x"}', state=None):
    item = {"kind": "note", "source_id": source, "body": body}
    if logical_id is not None:
        item["logical_id"] = logical_id
    if state is not None:
        item["state"] = state
    return item


def test_transition_moves_states_and_maps_refusals(k, engine, db_path, db_rows):
    engine.write([node("a"), node("p", state="pending")])
    assert k.transition(engine, "p", "active") is None
    assert k.transition(engine, logical_id="l:a", to_state="deleted", reason="dup") is None
    assert db_rows(db_path, "SELECT state, reason FROM canonical_nodes WHERE logical_id = 'a'") == [("deleted", "dup")]
    k.transition(engine, "a", "active", None)

    with pytest.raises(k.IllegalTransitionError) as illegal:
        k.transition(engine, "a", "pending")
    assert str(illegal.value) == 'illegal lifecycle transition active -> pending; legal targets: ["deleted"]'
    assert (illegal.value.from_state, illegal.value.to_state, illegal.value.legal) == ("active", "pending", ["deleted"])

    with pytest.raises(k.IllegalTransitionError) as missing:
        k.transition(engine, "nobody", "purged")
    assert str(missing.value).startswith('no node has the logical id "nobody"') and missing.value.legal == []

    with pytest.raises(k.NotLifecycleAddressableError) as space:
        k.transition(engine, "h:abc", "deleted")
    assert str(space.value) == 'id space "content" is not lifecycle-addressable; only the logical (l:) space is'
    assert space.value.id_space == "content"
    assert engine.counters().admin_ops == 3


@pytest.mark.parametrize(
    "args, exc, start",
    [
        (("a", "Active"), "InvalidArgumentError", 'unknown lifecycle state "Active": expected one of'),
        (("a", "archived\n"), "InvalidArgumentError", 'unknown lifecycle state "archived\\n"'),
        (("a", 5), "TypeError", None),
        (("a\0", "active"), "WriteValidationError", "embedded NUL byte in FFI string"),
    ],
)
def test_transition_argument_refusals(k, engine, args, exc, start):
    with pytest.raises(getattr(k, exc) if hasattr(k, exc) else TypeError) as raised:
        k.transition(engine, *args)
    if start is not None:
        assert str(raised.value).startswith(start)


def test_functions_require_an_engine_and_carry_signatures(k):
    for function, args in ((k.transition, ("a", "active")), (k.purge, ("a",)), (k.erase_source, ("s",))):
        with pytest.raises(TypeError):
            function("not an engine", *args)
        assert function.__module__ == "korvane._korvane"
    assert k.transition.__text_signature__ == "(engine, logical_id, to_state, reason=None)"
    assert k.purge.__text_signature__ == "(engine, logical_id)"
    assert k.erase_source.__text_signature__ == "(engine, source_id)"
    assert "provenance" in k.erase_source.__doc__
    assert "ExciseReport" in k.EraseReport.__doc__


def test_purge_needs_a_deleted_node(k, engine, db_path, db_rows):
    engine.write([node("a"), {"edge": {"kind": "knows", "from": "a", "to": "b", "source_id": "e", "body": "edge"}}])
    with pytest.raises(k.IllegalTransitionError) as illegal:
        k.purge(engine, "a")
    assert (illegal.value.from_state, illegal.value.to_state, illegal.value.legal) == ("active", "purged", ["deleted"])
    k.transition(engine, "a", "deleted")
    assert k.purge(engine, "l:a") is None
    assert db_rows(db_path, "SELECT COUNT(*) FROM canonical_nodes") == [(0,)]
    assert db_rows(db_path, "SELECT COUNT(*) FROM canonical_edges") == [(0,)]
    with pytest.raises(k.NotLifecycleAddressableError):
        k.purge(engine, "p:x")
    k.purge(engine, "never-written")


def test_erase_source_reports_and_refuses_reserved_ids(k, engine, db_path, db_rows):
    engine.write([node("a"), node("a"), node(source="s"), node(source="other")])
    report = k.erase_source(engine, source_id="s")
    assert isinstance(report, k.EraseReport)
    assert (report.source_ref, report.nodes_excised, report.edges_excised) == ("s", 3, 0)
    assert report.projections_invalidated >= 6
    assert db_rows(db_path, "SELECT source_id FROM canonical_nodes") == [("other",)]
    for bad in ("", "   ", "_legacy"):
        with pytest.raises(k.WriteValidationError):
            k.erase_source(engine, bad)
    engine.close()
    with pytest.raises(k.ClosingError):
        k.erase_source(engine, "other")
    with pytest.raises(k.ClosingError):
        k.transition(engine, "a", "deleted")


def test_erasing_the_newest_versions_source_brings_back_the_older_version(k, engine):
    monday = '{"text": "the key rotates every Monday"}'
    engine.write([node("deploy", source="chat-1", body=monday)])
    engine.write([node("deploy", source="chat-2", body='{"text": "the key rotates every Tuesday"}')])
    assert k.erase_source(engine, "chat-2").nodes_excised == 1
    assert k.read_get(engine, "deploy").body == monday
    assert [hit.body for hit in engine.search_text_only("rotates").results] == [monday]
    assert k.erase_source(engine, "chat-1").nodes_excised == 1
    assert k.read_get(engine, "deploy", k.ReadView(include_superseded=True)) is None


def test_erasure_while_four_threads_write_search_and_transition(k, engine, db_path, tmp_path, db_rows):
    engine.enable_telemetry(str(tmp_path / "telemetry.jsonl"))
    engine.write([node(source="victim", body='{"text": "victim words %d"}' % i) for i in range(200)])
    errors, stop = [], threading.Event()

    def worker(i):
        n = 0
        while not stop.is_set():
            n += 1
            try:
                engine.write([node(f"w{i}-{n}", source=f"w{i}", body='{"text": "worker words"}'), node(source=f"w{i}")])
                engine.search_text_only("words victim", limit=20)
                k.transition(engine, f"w{i}-{n}", "deleted")
                if n % 3 == 0:
                    k.purge(engine, f"w{i}-{n}")
            except k.IllegalTransitionError as exc:
                # The erasure of source w0 may take the node between its write and its move.
                if not (i == 0 and exc.from_state == "purged"):
                    errors.append(exc)
            except Exception as exc:  # noqa: BLE001 - every other failure is reported
                errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    try:
        report = k.erase_source(engine, "victim")
        again = k.erase_source(engine, "w0")
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    assert report.nodes_excised == 200
    assert again.nodes_excised > 0
    assert db_rows(db_path, "SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'victim'") == [(0,)]
    assert [hit for hit in engine.search_text_only("victim", limit=50).results if "victim" in hit.body] == []
    cursors = db_rows(db_path, "SELECT write_cursor FROM canonical_nodes UNION ALL SELECT write_cursor FROM operational_mutations")
    assert len(cursors) == len(set(cursors))
