"""The shared conversion rules: validated strings and the element rules of list arguments."""

import pytest

NOT_UTF8 = "string contains characters not representable as UTF-8 (lone surrogate)"
NUL = "embedded NUL byte in FFI string"


@pytest.mark.parametrize("value, message", [
    (5, NOT_UTF8), (None, NOT_UTF8), (b"x", NOT_UTF8), (["x"], NOT_UTF8), ("\ud800", NOT_UTF8),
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
        ({first: 1, second: "b"}, NOT_UTF8),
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
