"""The search methods, telemetry and graph reads of the bindings: results, explanations,
refusals with their exact class and message, and argument rules."""

import json
import re

import pytest

NOT_UTF8 = "string contains characters not representable as UTF-8 (lone surrogate)"
NUL = "embedded NUL byte in FFI string"
BLANK = "write validation error: search query is blank (empty or only white space)"
VIEW_TAIL = (
    " is not supported on the search path; search hydrates from projection indexes that are not version-complete,"
    " so only the validity axis (valid_as_of / include_out_of_window) is honoured. Use read_list for history."
)


def node(logical_id, body, kind="note"):
    item = {"kind": kind, "source_id": "s", "body": body}
    if logical_id is not None:
        item["logical_id"] = logical_id
    return item


def edge(src, dst, body=None):
    item = {"kind": "link", "source_id": "s", "from": src, "to": dst}
    if body is not None:
        item["body"] = body
    return {"edge": item}


@pytest.fixture
def corpus(engine):
    engine.write(
        [
            node("a", "kestrel hovering over the meadow"),
            node("b", "kestrel kestrel nest in the barn"),
            node(None, "meadow flowers"),
            node("c", "barn owl at dusk", kind="todo"),
            edge("a", "c", "kestrel hunts near the owl"),
        ]
    )
    return engine


def test_search_returns_ranked_hits_with_typed_ids(k, corpus):
    result = corpus.search("kestrel")
    assert isinstance(result, k.SearchResult)
    assert result.soft_fallback is None and result.explanation is None
    bodies = [hit.body for hit in result.results]
    assert bodies[0] == "kestrel kestrel nest in the barn"
    assert set(bodies) == {"kestrel kestrel nest in the barn", "kestrel hovering over the meadow",
                           "kestrel hunts near the owl"}
    first = result.results[0]
    assert (first.id.space, first.id.value, first.kind, first.branch) == ("logical", "b", "note", "text")
    assert first.source_id == "s" and first.ce_score is None
    edge_hit = next(hit for hit in result.results if hit.branch == "text_edge")
    assert edge_hit.id.space == "content" and len(edge_hit.id.value) == 64
    scores = [hit.score for hit in result.results]
    assert scores == sorted(scores, reverse=True)
    text_only = corpus.search_text_only("kestrel", limit=1)
    assert len(text_only.results) == 1
    assert result.results is not result.results  # a new list on every read


def test_explanation_parallels_the_hits(k, corpus):
    result = corpus.search("kestrel meadow", explain=True, limit=3)
    explanation = result.explanation
    assert isinstance(explanation, k.Explanation)
    trace = explanation.trace
    assert (trace.query_chars, trace.k, trace.rerank_depth, trace.pool_n, trace.alpha) == (14, 3, 0, 0, 0.3)
    assert trace.embedder_id == "korvane-bge-small-en-v1.5@5c38ec7c405ec4b44b94cc5a9bb96e735b38267a (dim=384)"
    assert (trace.use_graph_arm, trace.recency, trace.ce_active) == (False, False, False)
    assert (trace.vector_hits, trace.text_hits, trace.graph_hits, trace.dropped_edge_hits) == (0, 4, 0, 0)
    assert len(explanation.per_hit) == len(result.results) == 3
    for hit, entry in zip(result.results, explanation.per_hit):
        assert entry.arm == hit.branch
        assert entry.vector_rank is None and entry.graph_rank is None and entry.ce_score is None
        assert entry.fused_score == entry.blended == hit.score
        assert entry.fused_score == pytest.approx(3.0 / (31 + entry.text_rank))
        assert entry.importance is None


def test_filters_reach_the_engine(k, corpus):
    todo = corpus.search("barn", kind="todo")
    assert [hit.body for hit in todo.results] == ["barn owl at dusk"]
    assert corpus.search("barn", source_type="note").results[0].kind == "note"
    assert corpus.search("barn", source_type=None, attributes=[]).results  # the unfiltered path
    with pytest.raises(k.InvalidFilterError) as caught:
        corpus.search("barn", attributes=[("color", "red")])
    assert str(caught.value) == (
        'invalid filter: filter attribute "color" is not a declared `filterable` projection; '
        "declare it via configure_projections before filtering on it"
    )
    with pytest.raises(k.InvalidFilterError, match="is not declared"):
        corpus.search_projected_text("barn", "title")


@pytest.mark.parametrize(
    "call, cls, message",
    [
        (lambda e: e.search("x", limit=0), "InvalidArgumentError", "search result limit must be an integer in 1..=100; got 0"),
        (lambda e: e.search_text_only("x", limit=101), "InvalidArgumentError",
         "search result limit must be an integer in 1..=100; got 101"),
        (lambda e: e.search_projected_text("x", "t", limit=0), "InvalidArgumentError",
         "search result limit must be an integer in 1..=100; got 0"),
        (lambda e, k=None: e.search("x", view=_view(include_superseded=True)), "InvalidArgumentError",
         "ReadView.include_superseded" + VIEW_TAIL),
        (lambda e: e.search_text_only("x", view=_view(include_inactive=True)), "InvalidArgumentError",
         "ReadView.include_inactive" + VIEW_TAIL),
        (lambda e: e.search("x", view=_view(include_superseded=True, include_inactive=True)), "InvalidArgumentError",
         "ReadView.include_superseded + include_inactive" + VIEW_TAIL),
        (lambda e: e.search("   "), "WriteValidationError", BLANK),
        (lambda e: e.search_text_only("x\0y"), "WriteValidationError", NUL),
        (lambda e: e.search("x", kind=5), "WriteValidationError", 'argument "kind" must be a str, not int'),
        (lambda e: e.search("x", kind="\udc80"), "WriteValidationError", NOT_UTF8),
        (lambda e: e.search("x", attributes=[("a\0", "b")]), "WriteValidationError", NUL),
        (lambda e: e.search_projected_text("x", "t\0"), "WriteValidationError", NUL),
        (lambda e: e.search("é" * 32768 + "y"), "InvalidArgumentError",
         "search query must be at most 65536 bytes; got 65537"),
        (lambda e: e.search_text_only("x" * 65537), "InvalidArgumentError",
         "search query must be at most 65536 bytes; got 65537"),
    ],
)
def test_refusals_carry_their_class_and_message(k, engine, call, cls, message):
    before = engine.counters()
    with pytest.raises(getattr(k, cls)) as caught:
        call(engine)
    assert type(caught.value) is getattr(k, cls)
    assert str(caught.value) == message
    assert engine.counters().queries == before.queries


SEARCH_ENTRIES = {
    "search": lambda k, e, q: e.search(q),
    "search_text_only": lambda k, e, q: e.search_text_only(q),
    "search_projected_text": lambda k, e, q: e.search_projected_text(q, "title"),
    "search_projected_text name": lambda k, e, q: e.search_projected_text("x", q),
    "search_expand": lambda k, e, q: k.search_expand(e, q, 1),
}


BAD_QUERIES = [("\ud800", NOT_UTF8), ("a\udfffb", NOT_UTF8), (" \t\u3000", BLANK)]


# A blank projection name is an unknown projection, not a blank query: names get only the
# surrogate cases.
@pytest.mark.parametrize(
    "entry, text, message",
    [(entry, text, message) for entry in SEARCH_ENTRIES for text, message in BAD_QUERIES
     if not (entry.endswith(" name") and message == BLANK)],
)
def test_every_search_entry_refuses_a_bad_query_string_alike(k, engine, entry, text, message):
    with pytest.raises(k.WriteValidationError) as caught:
        SEARCH_ENTRIES[entry](k, engine, text)
    assert str(caught.value) == message


def _view(**switches):
    from korvane import _korvane

    return _korvane.ReadView(**switches)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"limit": -1}, OverflowError),
        ({"attributes": "ab"}, TypeError),
        ({"attributes": [["a", "b"]]}, TypeError),
        ({"view": {}}, TypeError),
        ({"explain": 1}, TypeError),
        ({"created_after": 2**63}, OverflowError),
    ],
)
def test_binding_layer_errors_come_first(engine, kwargs, error):
    with pytest.raises(error):
        engine.search("\0", **kwargs)


def test_closed_engine_refuses_after_the_limit_check(k, engine):
    engine.close()
    with pytest.raises(k.InvalidArgumentError):
        engine.search_text_only("x", limit=0)
    with pytest.raises(k.ClosingError):
        engine.search("x")
    with pytest.raises(k.ClosingError):
        k.search_expand(engine, "x", 1)


def test_telemetry_and_feedback(k, corpus, tmp_path):
    assert corpus.last_telemetry_query_id() is None
    with pytest.raises(k.InvalidArgumentError, match="^telemetry is not enabled$"):
        corpus.record_feedback("q0-0", [], [], "user")
    sink = tmp_path / "telemetry.jsonl"
    corpus.enable_telemetry(str(sink))
    result = corpus.search("kestrel")
    first = corpus.last_telemetry_query_id()
    assert re.fullmatch(r"q[1-9][0-9]*-0", first)  # q<epoch>-<seq>, the epoch this sink's own
    q = first[:-1]
    corpus.record_feedback(first, (1, 2), [3], "user")
    with pytest.raises(k.InvalidArgumentError, match="^unknown query_id$"):
        corpus.record_feedback(q + "1", [], [], "user")
    with pytest.raises(k.InvalidArgumentError, match="^unknown query_id$"):
        corpus.record_feedback("q0-0", [], [], "user")
    with pytest.raises(OverflowError):
        corpus.record_feedback(first, [-1], [], "user")
    with pytest.raises(TypeError):
        corpus.record_feedback(first, "12", [], "user")
    mark, query, feedback = [json.loads(line) for line in sink.read_text().splitlines()]
    assert list(mark) == ["database_mark", "schema_version", "type"] and mark["type"] == "mark"
    assert list(query) == ["arm_of", "query_chars", "query_id", "result_ids", "result_stable_ids",
                           "schema_version", "ts_monotonic_ms", "type"]
    assert query["result_stable_ids"][0] == "l:b"
    assert len(query["result_ids"]) == len(result.results)
    assert feedback == {"irrelevant_ids": [3], "label_source": "user", "query_id": first, "relevant_ids": [1, 2],
                        "schema_version": 1, "type": "feedback"}
    with pytest.raises(k.StorageError):
        corpus.enable_telemetry(str(tmp_path / "missing" / "t.jsonl"))
    sink.unlink()
    sink.mkdir()  # the sink can no longer be written: searches still answer
    assert corpus.search("kestrel").results
    assert corpus.last_telemetry_query_id() == q + "1"
    assert corpus.counters().queries == 2


def recorded_queries(sink):
    """query_id -> query_chars of every query record of a telemetry file."""
    records = [json.loads(line) for line in sink.read_text().splitlines()]
    return {r["query_id"]: r["query_chars"] for r in records if r.get("type") == "event"}


def test_each_thread_reads_the_query_id_of_its_own_last_search(k, corpus, db_path, tmp_path):
    # Each thread searches a query of its own length, so the file tells whose each id is.
    import threading
    sink = tmp_path / "telemetry.jsonl"
    corpus.enable_telemetry(str(sink))
    threads, rounds = 4, 150
    seen = {t: [] for t in range(threads)}
    start = threading.Barrier(threads)

    def agent(t):
        start.wait()
        for _ in range(rounds):
            corpus.search("kestrel" + " meadow" * t)
            seen[t].append(corpus.last_telemetry_query_id())

    workers = [threading.Thread(target=agent, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    chars = recorded_queries(sink)
    assert len(chars) == threads * rounds
    for t, ids in seen.items():
        assert len(set(ids)) == rounds  # one new id per search
        assert {chars[i] for i in ids} == {len("kestrel" + " meadow" * t)}, t

    # A thread that never searched gets the engine's last id, as before; so does one whose
    # searches came before telemetry was enabled again.
    last = max(chars, key=lambda i: int(i.split("-")[1]))
    answer = []
    bystander = threading.Thread(target=lambda: answer.append(corpus.last_telemetry_query_id()))
    bystander.start()
    bystander.join()
    assert answer == [last] and corpus.last_telemetry_query_id() == last  # this thread never searched either
    corpus.enable_telemetry(str(sink))
    assert corpus.last_telemetry_query_id() is None

    # Threads made for one call each, on two engines at once: each its own.
    other = k.Engine.open(str(tmp_path / "other.db"))
    other.write([node("z", "kestrel elsewhere")])
    other.enable_telemetry(str(tmp_path / "other.jsonl"))
    mine = []

    def one_call(t):
        corpus.search("kestrel" + " meadow" * t)
        other.search("kestrel")
        mine.append((t, corpus.last_telemetry_query_id(), other.last_telemetry_query_id()))

    for t in range(20):
        caller = threading.Thread(target=one_call, args=(t % 3,))
        caller.start()
        caller.join()
    other.close()
    chars, other_chars = recorded_queries(sink), recorded_queries(tmp_path / "other.jsonl")
    assert [(chars[a], b in other_chars) for _, a, b in mine] == [
        (len("kestrel" + " meadow" * t), True) for t, _, _ in mine]
    assert len({a for _, a, _ in mine}) == len({b for _, _, b in mine}) == 20


def test_graph_neighbors_and_search_expand(k, corpus):
    assert [n.logical_id for n in k.graph_neighbors(corpus, "a", 1, "outgoing")] == ["c"]
    assert k.graph_neighbors(corpus, "c", 1, "outgoing") == []
    assert [n.logical_id for n in k.graph_neighbors(corpus, "c", 1, "incoming", view=None)] == ["a"]
    with pytest.raises(k.InvalidArgumentError) as caught:
        k.graph_neighbors(corpus, "a", 1, "OUTGOING")
    assert str(caught.value) == "direction must be 'outgoing', 'incoming', or 'both'; got 'OUTGOING'"
    with pytest.raises(k.WriteValidationError):
        k.graph_neighbors(corpus, 5, 1, "sideways")
    with pytest.raises(k.InvalidArgumentError, match="^traversal depth 4 is out of range; must be 1, 2, or 3$"):
        k.graph_neighbors(corpus, "a", 4, "both")
    with pytest.raises(OverflowError):
        k.graph_neighbors(corpus, "a", 2**32, "both")

    expanded = k.search_expand(corpus, "hovering", 2)
    assert isinstance(expanded, k.SearchExpandResult)
    assert [hit.id.value for hit in expanded.search_hits] == ["a"]
    assert [(e.node.logical_id, e.hop_count) for e in expanded.expanded] == [("c", 1)]
    assert type(expanded.expanded[0]).__module__ == "korvane._korvane"
    assert expanded.all_logical_ids == ["a", "c"]
    assert k.search_expand(corpus, "hovering", 0, kind="note").expanded == []
    with pytest.raises(k.InvalidArgumentError, match="exceeds the SDK ceiling of 3"):
        k.search_expand(corpus, "hovering", 4)
    with pytest.raises(k.InvalidArgumentError, match="got 0$"):
        k.search_expand(corpus, "hovering", 1, search_limit=0)


def test_graph_arm_and_search_expand_under_threads(k, corpus):
    import threading

    errors = []

    def worker():
        try:
            for _ in range(20):
                assert corpus.search("kestrel", use_graph_arm=True).results
                k.search_expand(corpus, "kestrel", 2)
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert corpus.counters().queries == 8 * 20  # the expansion's own search is not counted
