"""The read functions driven with bad and random input: typed exceptions only, never a
storage error or a crash, and the engine answers afterwards."""

import random

import pytest

HUGE = 2**200
NOT_UTF8 = "string contains characters not representable as UTF-8 (lone surrogate)"
NUL = "embedded NUL byte in FFI string"

READS = ["read_get", "read_get_many", "read_list", "read_list_filter", "read_collection", "read_mutations",
         "crossed_boundary_since"]


def cyclic():
    d = {"term": "json"}
    d["predicate"] = d
    d["type"] = d
    return d


def deep(depth=50_000):
    nested = {"type": "eq", "path": "$.status", "value": 1}
    for _ in range(depth):
        nested = {"type": nested, "path": nested, "value": nested, "term": nested, "predicate": nested}
    return nested


def cases(k):
    """(name, call taking the engine, exception, message or None)."""
    WVE = k.WriteValidationError
    return [
        ("get-nul", lambda e: k.read_get(e, "a\0"), WVE, NUL),
        ("get-surrogate", lambda e: k.read_get(e, "\udc80"), WVE, NOT_UTF8),
        ("get-bytes", lambda e: k.read_get(e, b"a"), WVE, 'argument "logical_id" must be a str, not bytes'),
        ("get-none", lambda e: k.read_get(e, None), WVE, 'argument "logical_id" must be a str, not NoneType'),
        ("get-view-dict", lambda e: k.read_get(e, "a", {}), TypeError, None),
        ("get-engine-none", lambda e: k.read_get(None, "a"), TypeError, None),
        ("get-extra", lambda e: k.read_get(e, "a", None, None), TypeError, None),
        ("get-unknown-keyword", lambda e: k.read_get(e, "a", views=None), TypeError, None),
        ("many-nul", lambda e: k.read_get_many(e, ["ok", "a\0"]), WVE, NUL),
        ("many-surrogate", lambda e: k.read_get_many(e, ["\ud800"]), WVE, NOT_UTF8),
        ("many-set", lambda e: k.read_get_many(e, {"a"}), TypeError, None),
        ("many-str", lambda e: k.read_get_many(e, "a"), TypeError, None),
        ("many-huge", lambda e: k.read_get_many(e, [HUGE]), WVE, "logical_ids[0] must be a str, not int"),
        ("list-kind-huge", lambda e: k.read_list(e, HUGE), WVE, 'argument "kind" must be a str, not int'),
        ("list-limit-huge", lambda e: k.read_list(e, "k", None, HUGE), OverflowError, None),
        ("list-limit-float", lambda e: k.read_list(e, "k", None, 1.0), TypeError, None),
        ("list-predicates-dict", lambda e: k.read_list(e, "k", {"type": "eq"}), TypeError, None),
        ("list-predicate-cyclic", lambda e: k.read_list(e, "k", [cyclic()]), WVE,
         'predicates[0]["type"] must be a str, not dict'),
        ("list-predicate-deep", lambda e: k.read_list(e, "k", [deep()]), WVE,
         'predicates[0]["type"] must be a str, not dict'),
        ("list-predicate-value-huge",
         lambda e: k.read_list(e, "k", [{"type": "eq", "path": "$.kind", "value": HUGE}]), WVE,
         'predicates[0]["value"] must be a bool, an int or a str, '
         "not an int outside the signed 64-bit range (-2**63 to 2**63 - 1)"),
        ("list-predicate-unknown",
         lambda e: k.read_list(e, "k", [{"type": "like", "path": "$.kind", "value": "x"}]), ValueError,
         "unknown predicate type 'like'; expected 'eq', 'gt', 'gte', 'lt', or 'lte'"),
        ("list-predicate-path-quote",
         lambda e: k.read_list(e, "k", [{"type": "eq", "path": "$.kind') OR 1=1 --", "value": "x"}]),
         k.InvalidFilterError, "invalid filter: path '$.kind') OR 1=1 --' is not in the predicate path allowlist"),
        ("filter-term-cyclic", lambda e: k.read_list_filter(e, "k", [cyclic()]), WVE,
         'terms[0]["predicate"]["type"] must be a str, not dict'),
        ("filter-term-deep", lambda e: k.read_list_filter(e, "k", [deep()]), WVE,
         'terms[0]["term"] must be a str, not dict'),
        ("filter-term-unknown", lambda e: k.read_list_filter(e, "k", [{"term": "tag", "value": "x"}]), ValueError,
         "unknown filter term 'tag'; expected source_type/kind/created_after/status/json"),
        ("filter-term-none", lambda e: k.read_list_filter(e, "k", [None]), TypeError, None),
        ("filter-created-huge",
         lambda e: k.read_list_filter(e, "k", [{"term": "created_after", "value": -HUGE}]), OverflowError, None),
        ("collection-nul", lambda e: k.read_collection(e, "c\0"), WVE, NUL),
        ("collection-after-huge", lambda e: k.read_collection(e, "c", HUGE), OverflowError, None),
        ("collection-after-text", lambda e: k.read_collection(e, "c", "1"), TypeError, None),
        ("mutations-limit-negative", lambda e: k.read_mutations(e, "c", None, -1), OverflowError, None),
        ("mutations-collection-list", lambda e: k.read_mutations(e, ["c"]), WVE,
         'argument "collection" must be a str, not list'),
        ("crossed-since-huge", lambda e: k.crossed_boundary_since(e, HUGE), OverflowError, None),
        ("crossed-since-none", lambda e: k.crossed_boundary_since(e, None), TypeError, None),
        ("crossed-view-engine", lambda e: k.crossed_boundary_since(e, 0, e), TypeError, None),
        ("admin-name-nul", lambda e: k.admin_configure(e, "a\0", "{}"), WVE, NUL),
        ("admin-body-surrogate", lambda e: k.admin_configure(e, "a", "\ud800"), WVE, NOT_UTF8),
    ]


def test_bad_read_arguments_raise_their_typed_exceptions(k, engine):
    for name, call, expected, message in cases(k):
        with pytest.raises(expected) as raised:
            call(engine)
        if message is not None:
            assert str(raised.value) == message, name
    assert k.read_get_many(engine, []) == []
    assert k.read_list(engine, "k") == []


def value_pool(k):
    return [
        None, True, False, 0, 1, -1, 7, 2**31, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1, HUGE,
        -HUGE, 1.5, float("nan"), "", "a", "task", "a\0b", "\ud800", "é", "$.status", "eq", "gte", b"bytes",
        [], ["a", "b"], ["a", 1], ("a",), {}, {"a"},
        {"type": "eq", "path": "$.status", "value": "open"},
        {"type": "gt", "path": "$.priority", "value": 2**63},
        {"type": "eq", "path": "$.title", "value": 1},
        {"term": "kind", "value": "task"},
        {"term": "created_after", "value": 2**70},
        {"term": "json", "predicate": {"type": "lt", "path": "$.created_at", "value": 5}},
        [{"type": "eq", "path": "$.status", "value": True}],
        [{"type": "EQ", "path": "$.status", "value": 1}],
        [{"term": "status", "value": "open"}, {"term": "source_type", "value": "article"}],
        [{"term": "json"}],
        [cyclic()],
        k.ReadView(), k.ReadView(include_out_of_window=True, valid_as_of=-(2**63)),
        k.ReadView(valid_as_of=2**63 - 1),
    ]


def test_random_argument_sweep_gives_only_typed_exceptions(k, engine):
    engine.write([{"kind": "task", "source_id": "s", "logical_id": "t%d" % i,
                   "body": '{"status":"open","priority":%d}' % i, "valid_from": i * 10} for i in range(20)])
    engine.write([{"admin_schema": {"name": "log", "kind": "append_only_log", "schema_json": "{}"}}])
    allowed = (TypeError, ValueError, KeyError, OverflowError, k.WriteValidationError, k.InvalidFilterError)
    forbidden = (k.StorageError,)
    pool = value_pool(k)
    rng = random.Random(20261213)
    outcomes = {"ok": 0, "raised": 0}
    for _ in range(3000):
        function = getattr(k, rng.choice(READS))
        args = [engine if rng.random() < 0.9 else rng.choice(pool)]
        args += [rng.choice(pool) for _ in range(rng.randint(0, 5))]
        try:
            function(*args)
            outcomes["ok"] += 1
        except forbidden as error:
            pytest.fail("%s%r raised %r" % (function.__name__, tuple(args[1:]), error))
        except allowed:
            outcomes["raised"] += 1
    assert outcomes["ok"] > 20 and outcomes["raised"] > 100, outcomes
    # The engine still answers.
    assert k.read_get(engine, "t3").body == '{"status":"open","priority":3}'
    assert len(k.read_list(engine, "task", limit=2**64 - 1)) == 20
