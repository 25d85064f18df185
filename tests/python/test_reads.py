"""The module's read functions: results, argument rules and their order, closing."""

import json
import threading
from pathlib import Path

import pytest

import korvane

ALLOWLIST_MESSAGE = "invalid filter: path '{}' is not in the predicate path allowlist"
NOT_UTF8 = "string contains characters not representable as UTF-8 (lone surrogate)"
# A predicate value of another type; {} stands for the predicate named by its place.
VALUE_TYPES = '{}["value"] must be a bool, an int or a str, '
PREDICATE_SHAPE = ('a predicate is {"type": "eq" | "gt" | "gte" | "lt" | "lte", "path": "$.status" (or another '
                   'allowlisted path), "value": a bool, an int or a str}')
TERM_SHAPE = ('a filter term is {"term": "source_type" | "kind" | "status", "value": a str}, {"term": '
              '"created_after", "value": int epoch seconds} or {"term": "json", "predicate": a read_list predicate}')


def no_key(key, keys, shape, owner="{}"):
    """The text of the KeyError for a mapping (named by owner) without key; keys is what a
    dict holds (None for another mapping)."""
    held = f" ({keys})" if keys is not None else ""
    return f'{key}: {owner} has no key "{key}"{held}; {shape}'


def node(logical_id, body="{}", kind="task", **extra):
    item = {"kind": kind, "source_id": "s", "body": body}
    if logical_id is not None:
        item["logical_id"] = logical_id
    item.update(extra)
    return item


def ids(records):
    return sorted(record.logical_id for record in records)


@pytest.fixture
def tasks(engine):
    engine.write(
        [
            node("int5", '{"priority":5,"status":"open","tags":true,"created_at":100,"kind":"a","action_kind":"x"}'),
            node("text5", '{"priority":"5","status":"done","tags":false,"created_at":200,"kind":"b"}'),
            node("int9", '{"priority":9,"status":"open","created_at":300,"action_kind":"y"}'),
            node("plain", "not json"),
            node("doc1", '{"status":"open"}', kind="doc"),
        ]
    )
    return engine


def test_get_and_get_many_answer_per_requested_id(k, tasks):
    record = k.read_get(tasks, "int5")
    assert isinstance(record, k.NodeRecord)
    assert (record.logical_id, record.kind, record.write_cursor) == ("int5", "task", 1)
    assert record.body.startswith('{"priority":5')
    assert k.read_get(tasks, "missing") is None
    many = k.read_get_many(tasks, ["int5", "missing", "int9", "int5"])
    assert [r and r.logical_id for r in many] == ["int5", None, "int9", "int5"]
    assert k.read_get_many(tasks, []) == []
    # Keyword arguments and view=None read like the defaults.
    assert k.read_get(engine=tasks, logical_id="int9", view=None).write_cursor == 3


def test_views_reach_the_engine(k, engine):
    engine.write([node("w", valid_from=100, valid_until=200), node("p", state="pending")])
    assert k.read_get(engine, "w") is None
    assert k.read_get(engine, "w", k.ReadView(valid_as_of=150)).logical_id == "w"
    assert k.read_get(engine, "w", k.ReadView(valid_as_of=200)) is None
    assert k.read_get(engine, "w", k.ReadView(include_out_of_window=True)).logical_id == "w"
    assert k.read_get(engine, "p") is None
    assert k.read_get(engine, "p", view=k.ReadView(include_inactive=True)).logical_id == "p"


PREDICATE_CASES = [
    ("eq", "$.priority", 5, ["int5"]),
    ("eq", "$.priority", "5", ["text5"]),
    ("eq", "$.status", "open", ["int5", "int9"]),
    ("eq", "$.tags", True, ["int5"]),
    ("eq", "$.tags", False, ["text5"]),
    ("eq", "$.kind", "a", ["int5"]),
    ("eq", "$.action_kind", "y", ["int9"]),
    ("gt", "$.priority", 5, ["int9"]),
    ("gte", "$.priority", 5, ["int5", "int9"]),
    ("lt", "$.priority", 9, ["int5"]),
    ("lte", "$.priority", 9, ["int5", "int9"]),
    ("gt", "$.tags", False, ["int5"]),
    ("lt", "$.status", "e", ["text5"]),
    ("gte", "$.created_at", 200, ["int9", "text5"]),
    ("lte", "$.kind", "a", ["int5"]),
]


@pytest.mark.parametrize("word,path,value,expected", PREDICATE_CASES)
def test_read_list_predicates(k, tasks, word, path, value, expected):
    predicate = {"type": word, "path": path, "value": value}
    assert ids(k.read_list(tasks, "task", [predicate])) == expected
    term = {"term": "json", "predicate": predicate}
    assert ids(k.read_list_filter(tasks, "task", [term])) == expected


def test_read_list_defaults_and_limits(k, engine):
    engine.write([node("n%03d" % i) for i in range(120)])
    assert len(k.read_list(engine, "task")) == 100
    assert len(k.read_list(engine, "task", None, 5)) == 5
    assert k.read_list(engine, "task", limit=0) == []
    for huge in (2**63, 2**64 - 1):
        assert len(k.read_list(engine, "task", limit=huge)) == 120
        assert len(k.read_list_filter(engine, "task", limit=huge)) == 120
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            k.read_list(engine, "task", limit=bad)
    with pytest.raises(TypeError):
        k.read_list(engine, "task", limit=None)


FILTER_CASES = [
    ("task", [], ["int5", "int9", "plain", "text5"]),
    ("task", [{"term": "created_after", "value": 200}], ["int9", "text5"]),
    ("task", [{"term": "status", "value": "open"}], ["int5", "int9"]),
    ("task", [{"term": "kind", "value": "task"}], ["int5", "int9", "plain", "text5"]),
    ("task", [{"term": "kind", "value": "doc"}], []),
    ("doc", [{"term": "source_type", "value": "article"}], ["doc1"]),
    ("task", [{"term": "source_type", "value": "article"}], []),
    ("task", [{"term": "status", "value": "open"}, {"term": "created_after", "value": 101}], ["int9"]),
]


@pytest.mark.parametrize("kind,terms,expected", FILTER_CASES)
def test_read_list_filter_terms(k, tasks, kind, terms, expected):
    assert ids(k.read_list_filter(tasks, kind, terms)) == expected


# (predicate dict, exception, message or None); each is refused before any engine work.
BAD_PREDICATES = [
    ({"type": "eq", "path": "$.title", "value": 1}, "InvalidFilterError", ALLOWLIST_MESSAGE.format("$.title")),
    ({"type": "gt", "path": "$.Status", "value": 1}, "InvalidFilterError", ALLOWLIST_MESSAGE.format("$.Status")),
    (
        {"type": "EQ", "path": "$.status", "value": "x"},
        "ValueError",
        "unknown predicate type 'EQ'; expected 'eq', 'gt', 'gte', 'lt', or 'lte'",
    ),
    ({"type": "eq", "value": 1}, "KeyError", no_key("path", 'its keys: "type", "value"', PREDICATE_SHAPE)),
    ({"path": "$.status", "value": 1}, "KeyError", no_key("type", 'its keys: "path", "value"', PREDICATE_SHAPE)),
    ({"type": "eq", "path": "$.status"}, "KeyError", no_key("value", 'its keys: "type", "path"', PREDICATE_SHAPE)),
    ({}, "KeyError", no_key("type", "it has no keys", PREDICATE_SHAPE)),
    ({"type": "eq", "path": "$.status", "value": 1.5}, "WriteValidationError", VALUE_TYPES + "not float"),
    ({"type": "eq", "path": "$.status", "value": None}, "WriteValidationError", VALUE_TYPES + "not NoneType"),
    ({"type": "eq", "path": "$.status", "value": 2**63}, "WriteValidationError",
     VALUE_TYPES + "not an int outside the signed 64-bit range (-2**63 to 2**63 - 1)"),
    ({"type": "eq", "path": "$.status", "value": [1]}, "WriteValidationError", VALUE_TYPES + "not list"),
    ({"type": "eq", "path": "$.status", "value": "a\0b"}, "WriteValidationError", "embedded NUL byte in FFI string"),
    ({"type": "eq", "path": "$.status", "value": "\ud800"}, "WriteValidationError", NOT_UTF8),
    ({"type": 1, "path": "$.status", "value": 1}, "WriteValidationError", '{}["type"] must be a str, not int'),
    (5, "TypeError", None),
    ("eq", "TypeError", None),
]


def exception_class(k, name):
    return getattr(k, name, None) or getattr(__builtins__, name, None) or __builtins__[name]


@pytest.mark.parametrize("predicate,error,message", BAD_PREDICATES)
def test_bad_predicates_are_refused_before_the_engine_is_used(k, db_path, predicate, error, message):
    engine = k.Engine.open(db_path)
    engine.close()  # any engine work would now raise ClosingError
    for call, owner in (
        (lambda: k.read_list(engine, "task", [predicate]), "predicates[0]"),
        (lambda: k.read_list_filter(engine, "task", [{"term": "json", "predicate": predicate}]),
         'terms[0]["predicate"]'),
    ):
        with pytest.raises(exception_class(k, error)) as raised:
            call()
        if error == "KeyError":  # str() of a KeyError is the repr of its key
            assert raised.value.args == (message.replace("{}", owner),)
        elif message is not None:
            assert str(raised.value) == message.replace("{}", owner)


BAD_TERMS = [
    ({"term": "Kind", "value": "x"}, "ValueError",
     "unknown filter term 'Kind'; expected source_type/kind/created_after/status/json"),
    ({"term": "kind"}, "KeyError", no_key("value", 'its keys: "term"', TERM_SHAPE, "terms[0]")),
    ({"term": "json", "value": {}}, "KeyError",
     no_key("predicate", 'its keys: "term", "value"', TERM_SHAPE, "terms[0]")),
    ({"value": "x"}, "KeyError", no_key("term", 'its keys: "value"', TERM_SHAPE, "terms[0]")),
    ({"term": "created_after"}, "KeyError", no_key("value", 'its keys: "term"', TERM_SHAPE, "terms[0]")),
    ({"term": "created_after", "value": "100"}, "TypeError", None),
    ({"term": "created_after", "value": 1.0}, "TypeError", None),
    ({"term": "created_after", "value": 2**63}, "OverflowError", None),
    ({"term": "status", "value": 3}, "WriteValidationError", 'terms[0]["value"] must be a str, not int'),
    ({"term": "source_type", "value": "a\0"}, "WriteValidationError", "embedded NUL byte in FFI string"),
    (["term", "kind"], "TypeError", None),
]


@pytest.mark.parametrize("term,error,message", BAD_TERMS)
def test_bad_filter_terms_are_refused_before_the_engine_is_used(k, db_path, term, error, message):
    engine = k.Engine.open(db_path)
    engine.close()
    with pytest.raises(exception_class(k, error)) as raised:
        k.read_list_filter(engine, "task", [term])
    if error == "KeyError":
        assert raised.value.args == (message,)
    elif message is not None:
        assert str(raised.value) == message


def test_argument_order_and_container_types(k, engine):
    with pytest.raises(TypeError, match="is not an instance of 'list'"):
        k.read_get_many(engine, ("a", "b"))
    with pytest.raises(k.WriteValidationError, match=r"^logical_ids\[1\] must be a str, not int$"):
        k.read_get_many(engine, ["a", 1])
    with pytest.raises(TypeError, match="is not an instance of 'list'"):
        k.read_list(engine, "task", ({"type": "eq", "path": "$.status", "value": 1},))
    with pytest.raises(TypeError, match="is not an instance of 'list'"):
        k.read_list_filter(engine, "task", {"term": "kind", "value": "x"})
    with pytest.raises(TypeError, match="is not an instance of 'Engine'"):
        k.read_get("not an engine", "a")
    with pytest.raises(TypeError, match="is not an instance of 'ReadView'"):
        k.read_get(engine, "a", {"include_inactive": True})
    # A bad limit is reported before a bad kind, a bad kind before a bad predicate.
    with pytest.raises(OverflowError):
        k.read_list(engine, 5, [5], -1)
    with pytest.raises(k.WriteValidationError):
        k.read_list(engine, 5, [5])
    # The view is converted before the logical id.
    with pytest.raises(TypeError):
        k.read_get(engine, 5, "view")
    with pytest.raises(k.WriteValidationError, match="embedded NUL"):
        k.read_get(engine, "a\0b")
    with pytest.raises(OverflowError):
        k.crossed_boundary_since(engine, 2**63)
    with pytest.raises(OverflowError):
        k.read_collection(engine, "c", after_id=-(2**63) - 1)
    with pytest.raises(TypeError):
        k.read_get(engine)


@pytest.fixture
def collections(k, engine):
    engine.write([{"admin_schema": {"name": "log", "kind": "append_only_log", "schema_json": "{}"}}])
    receipt = k.admin_configure(engine, "state", '{"type":"object"}')
    assert isinstance(receipt, k.WriteReceipt)
    rows = [{"op_store": {"collection": "log", "record_key": "k%d" % i, "body": '{"n":%d}' % i}} for i in range(7)]
    rows.append({"op_store": {"collection": "state", "record_key": "theme", "body": '{"v":1}'}})
    engine.write(rows)
    return engine


def test_collection_pages(k, collections):
    engine = collections
    assert k.read_collection(engine, "log") == []  # limit 0 by default
    everything = k.read_collection(engine, "log", limit=100)
    assert [row.payload for row in everything] == ['{"n":%d}' % i for i in range(7)]
    first = everything[0]
    assert isinstance(first, k.OpStoreRow)
    assert (first.collection, first.record_key, first.op_kind, first.schema_id) == ("log", "k0", "append", None)
    assert isinstance(first.id, int) and isinstance(first.write_cursor, int)

    seen, after = [], None
    while True:
        page = k.read_mutations(engine, "log", after, 3)
        if not page:
            break
        seen += [row.id for row in page]
        after = page[-1].id
    assert seen == [row.id for row in everything]

    for start in (None, 0, -7):
        assert [r.id for r in k.read_collection(engine, "log", start, 100)] == seen
    assert [r.id for r in k.read_collection(engine, "log", seen[2], 100)] == seen[3:]
    assert len(k.read_mutations(engine, "log", limit=2**64 - 1)) == 7
    assert [r.id for r in k.read_mutations(engine, "log", None, 5)] == [r.id for r in k.read_collection(engine, "log", None, 5)]
    # A latest-state collection keeps records as state, not as a mutation log.
    assert k.read_collection(engine, "state", limit=100) == []
    assert k.read_collection(engine, "nothing", limit=100) == []


def test_admin_configure_arguments(k, engine):
    with pytest.raises(ValueError, match="^admin.configure requires a non-empty name$"):
        k.admin_configure(engine, "", "{}")
    with pytest.raises(k.WriteValidationError, match='^argument "body" must be a str, not int$'):
        k.admin_configure(engine, "", 5)
    assert k.admin_configure(engine, " x", "{}").cursor >= 1
    with pytest.raises(k.SchemaValidationError):
        k.admin_configure(engine, "bad", "not json")


def test_a_collection_schema_checks_the_records_that_name_it_as_its_docs_say(k, engine):
    k.admin_configure(engine, "tasks", json.dumps({"type": "object", "required": ["title"]}))
    record = {"collection": "tasks", "record_key": "t1", "body": json.dumps({"no": "title"})}
    with pytest.raises(k.SchemaValidationError):
        engine.write([{"op_store": dict(record, schema_id="tasks")}])
    engine.write([{"op_store": record}])  # no schema_id: only checked to be JSON
    with pytest.raises(k.SchemaValidationError, match="is not valid JSON"):
        engine.write([{"op_store": dict(record, body="{")}])
    root = Path(__file__).resolve().parents[2]
    for text in (k.admin_configure.__doc__, korvane.OpStoreFields.__doc__, korvane.AdminSchemaFields.__doc__,
                 (root / "py" / "README.md").read_text(), (root / "py" / "korvane" / "__init__.pyi").read_text()):
        assert "only checked to be JSON" in " ".join(text.split())
    assert "schema_id" in " ".join(k.admin_configure.__doc__.split())


def test_boundary_crossings(k, engine):
    engine.write(
        [
            node("begins", valid_from=150),
            node("ends", valid_from=50, valid_until=150),
            node("both", valid_from=120, valid_until=180),
            node("at-since", valid_from=100),
            node("at-instant", valid_from=200),
            node("later", valid_from=500, valid_until=900),
        ]
    )
    crossings = k.crossed_boundary_since(engine, 100, k.ReadView(valid_as_of=200))
    got = [(c.node.logical_id, c.became_valid_at, c.became_invalid_at) for c in crossings]
    assert got == [("begins", 150, None), ("ends", None, 150), ("both", 120, 180), ("at-instant", 200, None)]
    assert isinstance(crossings[0], k.BoundaryCrossing)
    assert isinstance(crossings[0].node, k.NodeRecord)
    assert crossings[0].node is not crossings[0].node  # a new object per read
    assert k.crossed_boundary_since(engine, 200, k.ReadView(valid_as_of=200)) == []
    far = k.crossed_boundary_since(engine, 400, k.ReadView(include_out_of_window=True))
    assert [(c.node.logical_id, c.became_valid_at, c.became_invalid_at) for c in far] == [("later", 500, 900)]


def test_every_read_raises_closing_error_after_close(k, engine):
    engine.write([node("a")])
    engine.close()
    calls = [
        lambda: k.read_get(engine, "a"),
        lambda: k.read_get_many(engine, ["a"]),
        lambda: k.read_get_many(engine, []),
        lambda: k.read_list(engine, "task"),
        lambda: k.read_list_filter(engine, "task", [{"term": "kind", "value": "other"}]),
        lambda: k.read_collection(engine, "c"),
        lambda: k.read_mutations(engine, "c", limit=5),
        lambda: k.crossed_boundary_since(engine, 0),
        lambda: k.admin_configure(engine, "c", "{}"),
    ]
    for call in calls:
        with pytest.raises(k.ClosingError):
            call()


def test_eight_threads_reading_at_once_all_answer_correctly(k, engine):
    engine.write([node("n%d" % i, '{"priority":%d}' % i) for i in range(200)])
    errors, barrier = [], threading.Barrier(8)

    def reader(t):
        try:
            barrier.wait()
            for round_ in range(40):
                i = (t * 40 + round_) % 200
                assert k.read_get(engine, "n%d" % i).body == '{"priority":%d}' % i
                listed = k.read_list(engine, "task", [{"type": "gte", "path": "$.priority", "value": 190}])
                assert ids(listed) == sorted("n%d" % j for j in range(190, 200))
                many = k.read_get_many(engine, ["n%d" % i, "none"])
                assert many[0].logical_id == "n%d" % i and many[1] is None
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=reader, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_search_hit_records_show_the_typed_id(k):
    hit, stable_id, fallback = k._sample_search_hit_for_test("doc-1", "body", 2, 0.75)
    assert isinstance(hit, k.SearchHit) and isinstance(hit.id, k.IdSpace)
    assert (hit.id.space, hit.id.value) == ("logical", "doc-1")
    assert stable_id == "l:doc-1"
    assert (hit.kind, hit.body, hit.score, hit.branch, hit.source_id, hit.ce_score) == (
        "note", "body", 0.25, "text_edge", None, 0.75)
    assert hit.id is not hit.id
    anonymous, stable_id, _ = k._sample_search_hit_for_test(None, "abc", 0, None)
    digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    assert (anonymous.id.space, anonymous.id.value, anonymous.branch) == ("content", digest, "vector")
    assert stable_id == "h:" + digest
    assert anonymous.ce_score is None
    assert [k._sample_search_hit_for_test("x", "b", i, None)[0].branch for i in range(4)] == [
        "vector", "text", "text_edge", "graph_arm"]
    assert isinstance(fallback, k.SoftFallback) and fallback.branch == "vector"


def test_another_thread_runs_while_a_read_is_inside_the_engine(k, engine, counting_thread):
    engine.write([node("n%d" % i, '{"priority":%d}' % i) for i in range(5000)])
    with counting_thread() as count:
        during = 0
        for _ in range(20):
            before = count()
            # Scans every row, matches none: long in the engine, nothing to convert.
            listed = k.read_list(engine, "task", [{"type": "gt", "path": "$.priority", "value": 10**6}], 10)
            during += count() - before
    assert listed == []
    assert during > 0


def test_a_mapping_other_than_a_dict_is_read_by_subscripting(k, tasks):
    class Predicate:
        def __init__(self, **fields):
            self.fields = fields

        def __getitem__(self, key):
            return self.fields[key]

    assert ids(k.read_list(tasks, "task", [Predicate(type="eq", path="$.status", value="open")])) == ["int5", "int9"]
    with pytest.raises(KeyError) as raised:
        k.read_list(tasks, "task", [Predicate(type="eq", value="open")])
    assert raised.value.args == (no_key("path", None, PREDICATE_SHAPE, "predicates[0]"),)
