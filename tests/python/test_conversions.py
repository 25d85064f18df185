"""The shared conversion rules: validated strings, the element rules of list arguments, the
refusal of a text argument of another type (naming it) and of a negative count."""

import sys

import pytest

NOT_UTF8 = "string contains characters not representable as UTF-8 (lone surrogate)"
NUL = "embedded NUL byte in FFI string"


@pytest.mark.parametrize("value, message", [
    (5, 'argument "value" must be a str, not int'), (None, 'argument "value" must be a str, not NoneType'),
    (b"x", 'argument "value" must be a str, not bytes'), (["x"], 'argument "value" must be a str, not list'),
    ("\ud800", NOT_UTF8),
    ("a\0b", NUL), ("\0", NUL),
])
def test_validated_string_refusals(k, value, message):
    with pytest.raises(k.WriteValidationError) as info:
        k._convert_for_test("validated_str", value)
    assert info.value.args == (message,)


def test_validated_string_keeps_text_as_given(k):
    class Text(str):
        pass

    for text in ("", "  padded  ", "\u00e9\U0001f600", Text("sub")):
        assert k._convert_for_test("validated_str", text) == str(text)


PASSAGE_CASES = [
    ((1, 2, 3), "passage must be a dict"),
    ({"body": "b", "score": 1.0}, 'passage missing required field "id"'),
    ({"id": None, "body": "b", "score": 1.0}, 'passage missing required field "id"'),
    ({"id": -1, "body": "b", "score": 1.0}, 'passage field "id" must be a non-negative integer'),
    ({"id": 2**64, "body": "b", "score": 1.0}, 'passage field "id" must be a non-negative integer'),
    ({"id": 1.0, "body": "b", "score": 1.0}, 'passage field "id" must be a non-negative integer'),
    ({"id": 1, "score": 1.0}, 'write item missing required field "body"'),
    ({"id": 1, "body": 3, "score": 1.0}, 'passages[1]["body"] must be a str, not int'),
    ({"id": 1, "body": b"b", "score": 1.0}, 'passages[1]["body"] must be a str, not bytes'),
    ({"id": 1, "body": "\ud800", "score": 1.0}, NOT_UTF8),
    ({"id": 1, "body": "b\0", "score": 1.0}, NUL),
    ({"id": 1, "body": "b", "score": None}, 'passage missing required field "score"'),
    ({"id": 1, "body": "b", "score": "0.5"}, 'passage field "score" must be a number'),
]


@pytest.mark.parametrize("passage, message", PASSAGE_CASES)
def test_passage_refusals(k, passage, message):
    with pytest.raises(k.WriteValidationError) as info:
        k._convert_for_test("passages", [{"id": 0, "body": "ok", "score": 0.0}, passage])
    assert info.value.args == (message,)


def test_passages_in_list_order(k):
    class Score:
        def __float__(self):
            return 0.25

    passages = [
        {"id": True, "body": "first", "score": 2},
        {"id": 2**64 - 1, "body": "", "score": float("nan")},
        {"id": 3, "body": "third", "score": Score()},
    ]
    out = k._convert_for_test("passages", passages)
    assert out[0] == (1, "first", 2.0)
    assert out[1][0] == 2**64 - 1 and out[1][2] != out[1][2]
    assert out[2] == (3, "third", 0.25)
    assert k._convert_for_test("passages", []) == []


def test_command_elements(k):
    assert k._convert_for_test("command", ["prog", "--x", "a\0b"]) == [b"prog", b"--x", b"a\0b"]
    for bad in (["prog", 3], ["prog", b"x"], ["\udc80"]):
        with pytest.raises(k.WriteValidationError) as info:
            k._convert_for_test("command", bad)
        assert info.value.args == ("cmd elements must be strings",)


@pytest.mark.parametrize("rule, keys, not_dict", [
    ("documents", ("source_doc_id", "body"), "document must be a dict"),
    ("axes", ("subject_logical_id", "relation"), "axis must be a dict"),
])
def test_documents_and_axes(k, rule, keys, not_dict):
    first, second = keys
    assert k._convert_for_test(rule, [{first: "a", second: "b"}]) == [("a", "b")]
    cases = [
        ("x", not_dict),
        ({second: "b"}, f'write item missing required field "{first}"'),
        ({first: "a", second: None}, f'write item missing required field "{second}"'),
        ({first: 1, second: "b"}, f'{rule}[1]["{first}"] must be a str, not int'),
        ({first: "a", second: ["b"]}, f'{rule}[1]["{second}"] must be a str, not list'),
        ({first: "\udc80", second: "b"}, NOT_UTF8),
        ({first: "a", second: "\0"}, NUL),
    ]
    for element, message in cases:
        with pytest.raises(k.WriteValidationError) as info:
            k._convert_for_test(rule, [{first: "ok", second: "ok"}, element])
        assert info.value.args == (message,)


def test_list_translators_read_a_list_that_shrinks_meanwhile(k):
    passages = []

    class Shrinks:
        def __index__(self):
            del passages[1:]
            return 1

    passages.append({"id": Shrinks(), "body": "a", "score": 0.0})
    passages.extend({"id": 2, "body": "b", "score": 0.0} for _ in range(3))
    assert k._convert_for_test("passages", passages) == [(1, "a", 0.0)]


# ---- text arguments of another type -------------------------------------------------------
# Every text argument and every text field of a caller's dict refuses a value that is not a
# str with WriteValidationError naming it, the type it takes and the type given; a str
# holding a lone surrogate keeps the validated-string message.

VALUE_TYPES = "must be a bool, an int or a str, not "
CMD = [sys.executable, "-c", "pass"]


def wrong_type_calls(k):
    """(call taking the engine, message)."""
    return [
        (lambda e: k.read_get(e, 5), 'argument "logical_id" must be a str, not int'),
        (lambda e: k.read_get(e, "\ud800"), NOT_UTF8),
        (lambda e: k.read_get_many(e, ["a", None]), "logical_ids[1] must be a str, not NoneType"),
        (lambda e: k.read_list(e, 5), 'argument "kind" must be a str, not int'),
        (lambda e: k.read_list_filter(e, b"k"), 'argument "kind" must be a str, not bytes'),
        (lambda e: k.read_collection(e, 5), 'argument "collection" must be a str, not int'),
        (lambda e: k.read_mutations(e, None), 'argument "collection" must be a str, not NoneType'),
        (lambda e: k.graph_neighbors(e, 5, 1, "both"), 'argument "logical_id" must be a str, not int'),
        (lambda e: k.search_expand(e, 5, 1), 'argument "query" must be a str, not int'),
        (lambda e: k.search_expand(e, "q", 1, status=5), 'argument "status" must be a str, not int'),
        (lambda e: k.transition(e, 7, "deleted"), 'argument "logical_id" must be a str, not int'),
        (lambda e: k.transition(e, "n", "deleted", 7), 'argument "reason" must be a str, not int'),
        (lambda e: k.purge(e, b"n"), 'argument "logical_id" must be a str, not bytes'),
        (lambda e: k.erase_source(e, None), 'argument "source_id" must be a str, not NoneType'),
        (lambda e: k.erase_source(e, "s\udc80"), NOT_UTF8),
        (lambda e: k.admin_configure(e, 5, "{}"), 'argument "name" must be a str, not int'),
        (lambda e: k.admin_configure(e, "c", {}), 'argument "body" must be a str, not dict'),
        (lambda e: e.search("x", kind=5), 'argument "kind" must be a str, not int'),
        (lambda e: e.search("x", source_type=["note"]), 'argument "source_type" must be a str, not list'),
        (lambda e: e.search_projected_text("x", "p", status=1.5), 'argument "status" must be a str, not float'),
        (lambda e: e.search("x", kind="\udc80"), NOT_UTF8),
        (lambda e: e.ingest_with_extractor(CMD, [{"source_doc_id": "d", "body": 5}]),
         'documents[0]["body"] must be a str, not int'),
        (lambda e: e.consolidate_with_provider(CMD, [{"subject_logical_id": 5, "relation": "r"}]),
         'axes[0]["subject_logical_id"] must be a str, not int'),
    ] + [
        (lambda e, value=value: k.read_list(e, "k", [{"type": "eq", "path": "$.status", "value": value}]),
         f'predicates[0]["value"] {VALUE_TYPES}{kind}')
        for value, kind in [(2.5, "float"), (None, "NoneType"), ([1], "list"), ({}, "dict")]
    ] + [
        (lambda e: k.read_list(e, "k", [{"type": "eq", "path": "$.status", "value": "\ud800"}]), NOT_UTF8),
        (lambda e: k.read_list(e, "k", [{"type": "eq", "path": "$.status", "value": 1}, {"type": 1}]),
         'predicates[1]["type"] must be a str, not int'),
        (lambda e: k.read_list(e, "k", [{"type": "eq", "path": None, "value": 1}]),
         'predicates[0]["path"] must be a str, not NoneType'),
        (lambda e: k.read_list_filter(e, "k", [{"term": "kind", "value": "a"}, {"term": "status", "value": 3}]),
         'terms[1]["value"] must be a str, not int'),
        (lambda e: k.read_list_filter(e, "k", [{"term": 1}]), 'terms[0]["term"] must be a str, not int'),
        (lambda e: k.read_list_filter(e, "k", [{"term": "json",
                                                "predicate": {"type": "eq", "path": "$.status", "value": 2.5}}]),
         f'terms[0]["predicate"]["value"] {VALUE_TYPES}float'),
    ]


def test_a_text_argument_of_another_type_is_named_with_both_types(k, engine):
    for call, message in wrong_type_calls(k):
        with pytest.raises(k.WriteValidationError) as info:
            call(engine)
        assert info.value.args == (message,)
    assert k.read_get(engine, "missing") is None  # nothing reached the engine; it still answers


# ---- negative counts ----------------------------------------------------------------------
# A count is an unsigned int: a negative one keeps Python's OverflowError, with a note that
# names the argument.

def negative_count_calls(k):
    """(call taking the engine, the argument the note names)."""
    return [
        (lambda e: e.search("x", limit=-1), "limit"),
        (lambda e: e.search("x", rerank_depth=-1), "rerank_depth"),
        (lambda e: e.search_text_only("x", limit=-1), "limit"),
        (lambda e: k.read_list(e, "k", limit=-1), "limit"),
        (lambda e: k.read_list_filter(e, "k", None, -1), "limit"),
        (lambda e: k.read_collection(e, "c", limit=-1), "limit"),
        (lambda e: k.graph_neighbors(e, "a", -1, "both"), "depth"),
        (lambda e: k.search_expand(e, "q", -1), "depth"),
        (lambda e: k.search_expand(e, "q", 1, search_limit=-1), "search_limit"),
        (lambda e: e.set_slow_threshold_ms(-5), "value"),
        (lambda e: e.attach_logging_subscriber(None, -1), "heartbeat_interval_ms"),
        (lambda e: k.rerank("q", [], -1), "rerank_depth"),
    ]


def test_a_negative_count_raises_overflow_error_naming_the_argument(k, engine):
    for call, argument in negative_count_calls(k):
        with pytest.raises(OverflowError) as info:
            call(engine)
        assert f"while processing '{argument}'" in getattr(info.value, "__notes__", []), argument
