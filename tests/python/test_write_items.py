"""Engine.write: the four item kinds, their keys, and every refusal of the conversion."""

import pytest

MISSING_SOURCE = (
    '{} write item missing required field "source_id": provenance is mandatory '
    "\u2014 a row written without it can never be erased by erase_source"
)
RESERVED_SOURCE = '"source_id" must be a non-empty identifier outside the engine\'s reserved "_"-prefixed namespace'
NOT_UTF8 = "string contains characters not representable as UTF-8 (lone surrogate)"
NUL = "embedded NUL byte in FFI string"
STATE = (
    'cannot create a node with state {}: only "pending" or "active" are creatable '
    "(deleted/purged require transition/purge)"
)
EPOCH = 'field "{}" must be an integer (epoch seconds) or None'
OUT_OF_RANGE = ", not an int outside the signed 64-bit range (-2**63 to 2**63 - 1)"


def nul(item_kind, key, at, index=2):
    return (f'{NUL}: batch[{index}] ({item_kind}): field "{key}" holds a NUL character (at byte {at} of its UTF-8 '
            "text), which no stored text may hold")


def missing(key):
    return f'write item missing required field "{key}"'


def not_str(item_kind, key, type_name, index=2):
    needs = "a JSON string (a str, e.g. json.dumps(...))" if key == "body" else "a str"
    return f'batch[{index}] ({item_kind}): field "{key}" must be {needs}, not {type_name}'


EDGE = {"kind": "knows", "from": "a", "to": "b", "source_id": "s"}
OP = {"collection": "log", "record_key": "k", "body": "{}"}
ADMIN = {"name": "log", "kind": "append_only_log", "schema_json": "{}"}


def with_(base, **changes):
    item = dict(base)
    for key, value in changes.items():
        if value is DELETE:
            item.pop(key, None)
        else:
            item[key] = value
    return item


DELETE = object()

# (id, item, exception name, message)
REFUSALS = [
    ("item-int", 5, "WriteValidationError", "write item must be a dict"),
    ("item-list", [("kind", "note")], "WriteValidationError", "write item must be a dict"),
    ("edge-none", {"edge": None}, "WriteValidationError", "edge write item must be a dict"),
    ("op-list", {"op_store": []}, "WriteValidationError", "op_store write item must be a dict"),
    ("admin-list", {"admin_schema": ["x"]}, "TypeError", "admin_schema write item must be a dict"),
    ("node-int", {"node": 3}, "WriteValidationError", "node write item must be a dict"),
    ("node-none", {"node": None}, "WriteValidationError", "node write item must be a dict"),
    # flat node, keys in their reading order
    ("flat-no-kind", {"source_id": "s"}, "WriteValidationError", missing("kind")),
    ("flat-kind-none", {"kind": None, "source_id": "s"}, "WriteValidationError", missing("kind")),
    ("flat-kind-int", {"kind": 5, "source_id": "s"}, "WriteValidationError", not_str("node", "kind", "int")),
    ("flat-kind-bytes", {"kind": b"note", "source_id": "s"}, "WriteValidationError", not_str("node", "kind", "bytes")),
    ("flat-kind-surrogate", {"kind": "n\udc80", "source_id": "s"}, "WriteValidationError", NOT_UTF8),
    ("flat-kind-nul", {"kind": "no\0te", "source_id": "s"}, "WriteValidationError", nul("node", "kind", 2)),
    ("flat-body-dict", {"kind": "note", "body": {"a": 1}, "source_id": "s"}, "WriteValidationError",
     not_str("node", "body", "dict")),
    ("flat-body-nul", {"kind": "note", "body": "{\0}", "source_id": "s"}, "WriteValidationError",
     nul("node", "body", 1)),
    ("flat-body-nul-after-text", {"kind": "note", "body": '{"t": "M\u00fcller\0"}', "source_id": "s"},
     "WriteValidationError", nul("node", "body", 14)),
    ("flat-no-source", {"kind": "note"}, "WriteValidationError", MISSING_SOURCE.format("node")),
    ("flat-source-none", {"kind": "note", "source_id": None}, "WriteValidationError", MISSING_SOURCE.format("node")),
    ("flat-source-int", {"kind": "note", "source_id": 1}, "WriteValidationError", not_str("node", "source_id", "int")),
    ("flat-source-empty", {"kind": "note", "source_id": ""}, "WriteValidationError", RESERVED_SOURCE),
    ("flat-source-blank", {"kind": "note", "source_id": " \t\u3000\u2028"}, "WriteValidationError", RESERVED_SOURCE),
    ("flat-source-reserved", {"kind": "note", "source_id": "_sys"}, "WriteValidationError", RESERVED_SOURCE),
    ("flat-source-nul", {"kind": "note", "source_id": "s\0"}, "WriteValidationError", nul("node", "source_id", 1)),
    ("flat-reason-nul", {"kind": "note", "source_id": "s", "reason": "\0"}, "WriteValidationError",
     nul("node", "reason", 0)),
    ("flat-logical-int", {"kind": "note", "source_id": "s", "logical_id": 7}, "WriteValidationError",
     not_str("node", "logical_id", "int")),
    ("flat-state-deleted", {"kind": "note", "source_id": "s", "state": "deleted"}, "WriteValidationError",
     STATE.format('"deleted"')),
    ("flat-state-capital", {"kind": "note", "source_id": "s", "state": "Active"}, "WriteValidationError",
     STATE.format('"Active"')),
    ("flat-state-quote", {"kind": "note", "source_id": "s", "state": 'a"b'}, "WriteValidationError",
     STATE.format('"a\\"b"')),
    ("flat-state-int", {"kind": "note", "source_id": "s", "state": 1}, "WriteValidationError",
     not_str("node", "state", "int")),
    ("flat-reason-list", {"kind": "note", "source_id": "s", "reason": ["x"]}, "WriteValidationError",
     not_str("node", "reason", "list")),
    ("flat-valid-from-bool", {"kind": "note", "source_id": "s", "valid_from": True}, "WriteValidationError",
     EPOCH.format("valid_from") + ", not a bool"),
    ("flat-valid-from-float", {"kind": "note", "source_id": "s", "valid_from": 1.5}, "WriteValidationError",
     EPOCH.format("valid_from")),
    ("flat-valid-until-huge", {"kind": "note", "source_id": "s", "valid_until": 2**63}, "WriteValidationError",
     EPOCH.format("valid_until") + OUT_OF_RANGE),
    ("flat-valid-from-huge", {"kind": "note", "source_id": "s", "valid_from": 2**63}, "WriteValidationError",
     EPOCH.format("valid_from") + OUT_OF_RANGE),
    ("flat-valid-from-below", {"kind": "note", "source_id": "s", "valid_from": -2**63 - 1}, "WriteValidationError",
     EPOCH.format("valid_from") + OUT_OF_RANGE),
    ("flat-valid-until-text", {"kind": "note", "source_id": "s", "valid_until": "1"}, "WriteValidationError",
     EPOCH.format("valid_until")),
    ("misspelt-key", {"edges": EDGE}, "WriteValidationError", missing("kind")),
    ("nested-node-no-source", {"node": {"kind": "note"}}, "WriteValidationError", MISSING_SOURCE.format("node")),
    # edge
    ("edge-no-kind", {"edge": with_(EDGE, kind=DELETE)}, "WriteValidationError", missing("kind")),
    ("edge-no-from", {"edge": with_(EDGE, **{"from": DELETE})}, "WriteValidationError", missing("from")),
    ("edge-to-none", {"edge": with_(EDGE, to=None)}, "WriteValidationError", missing("to")),
    ("edge-no-source", {"edge": with_(EDGE, source_id=DELETE)}, "WriteValidationError",
     MISSING_SOURCE.format("edge")),
    ("edge-source-reserved", {"edge": with_(EDGE, source_id="_x")}, "WriteValidationError", RESERVED_SOURCE),
    ("edge-logical-int", {"edge": with_(EDGE, logical_id=3)}, "WriteValidationError",
     not_str("edge", "logical_id", "int")),
    ("edge-body-nul", {"edge": with_(EDGE, body="a\0")}, "WriteValidationError", nul("edge", "body", 1)),
    ("edge-to-nul", {"edge": with_(EDGE, to="\0b")}, "WriteValidationError", nul("edge", "to", 0)),
    ("edge-t-valid-bool", {"edge": with_(EDGE, t_valid=True)}, "WriteValidationError",
     EPOCH.format("t_valid") + ", not a bool"),
    ("edge-t-valid-float", {"edge": with_(EDGE, t_valid=1.5)}, "WriteValidationError", EPOCH.format("t_valid")),
    ("edge-t-valid-huge", {"edge": with_(EDGE, t_valid=2**63)}, "WriteValidationError",
     EPOCH.format("t_valid") + OUT_OF_RANGE),
    ("edge-t-invalid-huge", {"edge": with_(EDGE, t_invalid=-2**64)}, "WriteValidationError",
     EPOCH.format("t_invalid") + OUT_OF_RANGE),
    ("edge-t-invalid-float", {"edge": with_(EDGE, t_invalid=2.0)}, "WriteValidationError",
     EPOCH.format("t_invalid")),
    ("edge-beats-node", {"edge": None, "node": {"kind": "n", "source_id": "s"}}, "WriteValidationError",
     "edge write item must be a dict"),
    # operational record
    ("op-no-collection", {"op_store": with_(OP, collection=DELETE)}, "WriteValidationError", missing("collection")),
    ("op-no-record-key", {"op_store": with_(OP, record_key=None)}, "WriteValidationError", missing("record_key")),
    ("op-schema-int", {"op_store": with_(OP, schema_id=1)}, "WriteValidationError",
     not_str("op_store", "schema_id", "int")),
    ("op-no-body", {"op_store": with_(OP, body=DELETE)}, "WriteValidationError", missing("body")),
    ("op-body-int", {"op_store": with_(OP, body=5)}, "WriteValidationError", not_str("op_store", "body", "int")),
    ("op-body-nul", {"op_store": with_(OP, body='{"a": "\0"}')}, "WriteValidationError", nul("op_store", "body", 7)),
    # collection declaration
    ("admin-no-name", {"admin_schema": with_(ADMIN, name=DELETE)}, "WriteValidationError", missing("name")),
    ("admin-no-kind", {"admin_schema": with_(ADMIN, kind=None)}, "WriteValidationError", missing("kind")),
    ("admin-no-schema", {"admin_schema": with_(ADMIN, schema_json=DELETE)}, "WriteValidationError",
     missing("schema_json")),
    ("admin-retention-int", {"admin_schema": with_(ADMIN, retention_json=0)}, "WriteValidationError",
     not_str("admin_schema", "retention_json", "int")),
    ("admin-name-nul", {"admin_schema": with_(ADMIN, name="lo\0g")}, "WriteValidationError",
     nul("admin_schema", "name", 2)),
]


@pytest.mark.parametrize("item, cls, message", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_write_item_refusals(k, engine, item, cls, message):
    expected = TypeError if cls == "TypeError" else getattr(k, cls)
    good = {"kind": "note", "source_id": "s"}
    with pytest.raises(Exception) as info:
        engine.write([good, good, item])
    assert type(info.value) is expected
    assert info.value.args == (message,)
    # Nothing of the batch reached the engine: the first write still gets cursor 1.
    assert engine.write([good]).row_cursors == [1]


def test_the_first_failing_key_wins(k, engine):
    with pytest.raises(k.WriteValidationError) as info:
        engine.write([{"kind": 5}])  # kind is read before source_id
    assert info.value.args == (not_str("node", "kind", "int", index=0),)


def test_batch_must_be_a_list(k, engine):
    for batch in ((), ({"kind": "n", "source_id": "s"},), None, {"kind": "n"}, "x"):
        with pytest.raises(TypeError) as info:
            engine.write(batch)
        assert "while processing 'batch'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError, match="missing required argument 'batch'"):
        engine.write()


def test_an_empty_batch_reaches_the_engine_and_is_refused_there(k, engine):
    with pytest.raises(k.WriteValidationError) as info:
        engine.write([])
    assert info.value.args == ("write validation error: the batch is empty: a write takes at least one item",)


def test_a_flat_node_with_kind_and_source_writes_one_row(engine):
    receipt = engine.write([{"kind": "note", "source_id": "s"}])
    assert receipt.row_cursors == [receipt.cursor]
    assert receipt.dangling_edge_endpoints == 0


def test_every_item_kind_and_optional_key_is_accepted(k, engine):
    class Instant:
        def __index__(self):
            return 1_700_000_000

    declarations = engine.write([
        {"admin_schema": {"name": "log", "kind": "append_only_log", "schema_json": "{}"}},
        {"admin_schema": {"name": "latest", "kind": "latest_state", "schema_json": "{}", "retention_json": None}},
    ])
    assert len(declarations.row_cursors) == 2
    batch = [
        {"node": {"kind": "note", "body": '{"text":"hi"}', "source_id": "s", "logical_id": "n1", "state": "pending",
                  "reason": "draft", "valid_from": Instant(), "valid_until": None}},
        {"kind": "note", "body": None, "source_id": " _leading blank passes", "state": None, "logical_id": None},
        {"edge": {"kind": "mentions", "from": "n1", "to": "n2", "source_id": "s", "logical_id": None,
                  "body": '{"w":1}', "t_valid": -5, "t_invalid": None}},
        {"op_store": {"collection": "log", "record_key": "r1", "schema_id": None, "body": '{"x":1}'}},
    ]
    receipt = engine.write(batch)
    assert receipt.row_cursors == list(range(3, 3 + len(batch)))
    assert receipt.cursor == receipt.row_cursors[-1]
    assert receipt.dangling_edge_endpoints == 1  # "n2" names no node


def test_dict_subclass_hooks_are_not_consulted(k, engine):
    class Defaulting(dict):
        def __missing__(self, key):
            return "s"

        def __getitem__(self, key):
            return "s"

    item = Defaulting(kind="note")  # no source_id in its own storage
    with pytest.raises(k.WriteValidationError) as info:
        engine.write([item])
    assert info.value.args == (MISSING_SOURCE.format("node"),)
    assert engine.write([Defaulting(kind="note", source_id="s")]).cursor >= 1


def test_str_and_list_subclasses_count(engine):
    class Text(str):
        pass

    class Batch(list):
        pass

    receipt = engine.write(Batch([{"kind": Text("note"), "source_id": Text("s")}]))
    assert len(receipt.row_cursors) == 1


def test_receipt_lists_are_fresh_on_every_read(engine):
    receipt = engine.write([{"kind": "note", "source_id": "s"}] * 3)
    cursors = receipt.row_cursors
    cursors.append(99)
    assert receipt.row_cursors != cursors
    assert receipt.row_cursors is not receipt.row_cursors


def test_a_batch_that_shrinks_while_it_is_read_ends_early(engine):
    batch = []

    class Shrinks:
        def __index__(self):
            del batch[1:]
            return 5

    batch.append({"kind": "note", "source_id": "s", "valid_from": Shrinks()})
    batch.extend({"kind": "note", "source_id": "s"} for _ in range(3))
    assert len(engine.write(batch).row_cursors) == 1


# A key the item's kind does not take: refused by name, whatever its value, after the
# item's own fields were read; nothing of the batch is written.
UNKNOWN_KEYS = [
    ("flat-text-for-body", {"kind": "note", "source_id": "s", "text": "hello"}, "node", '"text"'),
    ("flat-key-none", {"kind": "note", "source_id": "s", "bodyy": None}, "node", '"bodyy"'),
    ("flat-key-not-a-str", {"kind": "note", "source_id": "s", 7: "x"}, "node", "7"),
    ("nested-node", {"node": {"kind": "note", "source_id": "s", "tags": "a"}}, "node", '"tags"'),
    ("nested-node-outer", {"node": {"kind": "note", "source_id": "s"}, "note": "x"}, "node", '"note"'),
    ("edge-body-key", {"edge": with_(EDGE, weight=1)}, "edge", '"weight"'),
    ("edge-and-node", {"edge": EDGE, "node": {"kind": "note", "source_id": "s"}}, "edge", '"node"'),
    ("op-store-key", {"op_store": with_(OP, payload="{}")}, "op_store", '"payload"'),
    ("admin-key", {"admin_schema": with_(ADMIN, retention="{}")}, "admin_schema", '"retention"'),
]


@pytest.mark.parametrize("item, item_kind, shown_key", [case[1:] for case in UNKNOWN_KEYS],
                         ids=[case[0] for case in UNKNOWN_KEYS])
def test_an_unknown_item_key_is_refused_by_name(k, engine, item, item_kind, shown_key):
    engine.write([{"admin_schema": ADMIN}])
    good = {"kind": "note", "source_id": "s"}
    with pytest.raises(k.WriteValidationError) as info:
        engine.write([good, good, item])
    assert str(info.value).startswith(f"batch[2] ({item_kind}): unknown field {shown_key}")
    assert engine.write([good]).row_cursors == [2]


@pytest.mark.parametrize("body, type_name", [({"text": "hi"}, "dict"), (5, "int"), (b"{}", "bytes")])
def test_a_body_that_is_not_a_str_is_named_with_its_item_and_field(k, engine, body, type_name):
    for item, item_kind in (({"kind": "note", "source_id": "s", "body": body}, "node"),
                            ({"edge": with_(EDGE, body=body)}, "edge"),
                            ({"op_store": with_(OP, body=body)}, "op_store")):
        with pytest.raises(k.WriteValidationError) as info:
            engine.write([{"kind": "note", "source_id": "s"}, item])
        assert info.value.args == (not_str(item_kind, "body", type_name, index=1),)


def test_a_node_validity_takes_the_whole_signed_64_bit_range(engine):
    # The conversion refuses only what does not fit: the range's two ends are written.
    receipt = engine.write([{"kind": "note", "source_id": "s", "valid_from": -2**63, "valid_until": 2**63 - 1}])
    assert len(receipt.row_cursors) == 1
