"""configure_projections and read_projections: argument handling, deltas, refusals and round trips."""

import pytest


def node(kind, body, logical_id=None):
    item = {"kind": kind, "body": body, "source_id": "src"}
    if logical_id is not None:
        item["logical_id"] = logical_id
    return item


def test_declare_read_back_and_redeclare_unchanged(k, engine):
    engine.write([node("note", '{"price": 12.5, "meta": {"title": "T"}}')])
    specs = [
        k.ProjectionSpec("price", ["filterable", "rankable"]),
        k.ProjectionSpec("title", ["searchable"], fts=True, fts_tokenizer="porter", source=["meta", "title"]),
        k.ProjectionSpec("topic", ["searchable"], vector=True),
    ]
    delta = k.configure_projections(engine, specs)
    assert isinstance(delta, k.ProjectionDelta)
    assert delta.built == ["price", "title", "topic"]
    assert delta.deferred == ["price", "topic"]
    assert delta.dropped == [] and delta.unchanged is False
    assert delta.vector_unsupported_kinds == []

    read = k.read_projections(engine)
    assert [s.name for s in read] == ["price", "title", "topic"]
    title = read[1]
    assert (title.roles, title.fts, title.fts_tokenizer, title.source) == (["searchable"], True, "porter", ["meta", "title"])
    assert read[0].roles == ["filterable", "rankable"] and read[0].vector_dense_readiness is None
    # No embedder: the dense arm of a vector projection is unavailable.
    assert read[2].vector is True and read[2].vector_dense_readiness == "unavailable"

    # What was read goes back unchanged, readiness included.
    again = k.configure_projections(engine, read, drop=None)
    assert again.unchanged is True and again.built == [] and again.deferred == []
    assert engine.counters().admin_ops == 2


def test_destructive_change_needs_a_drop(k, engine):
    k.configure_projections(engine, [k.ProjectionSpec("a", ["filterable", "searchable"])])
    with pytest.raises(k.ProjectionDestructiveError) as refused:
        k.configure_projections(engine, [k.ProjectionSpec("a", ["filterable"], source=["x"])])
    assert "role 'searchable' removed; source path changed" in str(refused.value)
    delta = k.configure_projections(engine, specs=[k.ProjectionSpec("a", ["filterable"], source=["x"])], drop=["a"])
    assert delta.dropped == ["a"] and delta.built == ["a"]
    assert k.configure_projections(engine, [], ["a", "never"]).dropped == ["a"]
    assert k.read_projections(engine) == []


@pytest.mark.parametrize(
    "specs, drop, error, message",
    [
        ("price", None, TypeError, "Can't extract `str` to `Vec`"),
        ([], "price", TypeError, "Can't extract `str` to `Vec`"),
        (["price"], None, TypeError, "ProjectionSpec"),
        ([], [1], TypeError, "str"),
        ([], ["a\0b"], "WriteValidationError", "embedded NUL byte in FFI string"),
        ("rank_twice", None, "InvalidArgumentError", 'role "rankable" is repeated'),
        ("no_roles", None, "InvalidArgumentError", "projection 'p' declares no roles"),
        ("bad_name", None, "InvalidArgumentError", 'invalid projection attribute name: "a\\"b"'),
        ("fts_not_searchable", None, "WriteValidationError", ""),
        ("too_many", None, "InvalidArgumentError", "at most 64 projections fit one registry (every open derives each "
                                                   "from every node, every write from the node it writes); this "
                                                   "request would make 65"),
        ([], ["x", "x"], "InvalidArgumentError", "duplicate projection drop in one request: 'x'"),
    ],
)
def test_bad_requests_are_refused_before_anything_changes(k, engine, specs, drop, error, message):
    named = {
        "rank_twice": [k.ProjectionSpec("p", ["rankable", "rankable"])],
        "no_roles": [k.ProjectionSpec("p", [])],
        "bad_name": [k.ProjectionSpec('a"b', ["filterable"])],
        "fts_not_searchable": [k.ProjectionSpec("p", ["filterable"], fts=True)],
        "too_many": [k.ProjectionSpec(f"p{i}", ["searchable"]) for i in range(65)],
    }
    specs = named.get(specs, specs) if isinstance(specs, str) and specs in named else specs
    error = getattr(k, error) if isinstance(error, str) else error
    with pytest.raises(error) as raised:
        k.configure_projections(engine, specs, drop)
    assert message in str(raised.value)
    assert k.read_projections(engine) == []
    assert engine.counters().admin_ops == 0


def test_a_list_at_a_new_source_path_is_refused_naming_the_node_as_the_write_road_does(k, engine):
    conflict = ('"body" holds an object or an array at "meta.tags", the source path of projection "tags", which '
                "takes a single value there")
    tags = k.ProjectionSpec("tags", ["filterable"], source=["meta", "tags"])
    receipt = engine.write([node("note", '{"meta": {"tags": "one"}}', "plain"),
                            node("note", '{"meta": {"tags": ["a", "b"]}}', "listed")])
    with pytest.raises(k.WriteValidationError) as refused:
        k.configure_projections(engine, [tags])
    assert str(refused.value) == f'write validation error: node "listed": {conflict}; nothing was configured'
    # A node without a logical id is named by its write cursor.
    engine.write([node("note", '{"meta": {"tags": "fine"}}', "listed")])
    anonymous = engine.write([node("note", '{"meta": {"tags": {"x": 1}}}')]).cursor
    with pytest.raises(k.WriteValidationError) as refused:
        k.configure_projections(engine, [tags])
    assert str(refused.value) == (f"write validation error: node at write cursor {anonymous} (it has no logical id): "
                                  f"{conflict}; nothing was configured")
    assert k.read_projections(engine) == [] and receipt.cursor < anonymous
    # Once declared, the write road refuses the same conflict in the same words.
    k.erase_source(engine, "src")
    k.configure_projections(engine, [tags])
    with pytest.raises(k.WriteValidationError) as refused:
        engine.write([node("note", '{"meta": {"tags": ["a"]}}', "late")])
    assert str(refused.value) == f'write validation error: batch[0] (node "late"): {conflict}'


def test_engine_argument_and_closed_engine(k, engine):
    with pytest.raises(TypeError):
        k.read_projections(object())
    engine.close()
    with pytest.raises(k.ClosingError):
        k.read_projections(engine)
    with pytest.raises(k.ClosingError):
        k.configure_projections(engine, [k.ProjectionSpec("p", ["filterable"])])


def test_signatures(k):
    assert k.configure_projections.__text_signature__ == "(engine, specs, drop=None)"
    assert k.read_projections.__text_signature__ == "(engine)"
    assert "ProjectionDestructiveError" in k.configure_projections.__doc__
    with pytest.raises(TypeError):
        k.ProjectionDelta()
