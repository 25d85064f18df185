"""The shapes of the items that Engine.write takes, as TypedDicts.

A type checker (mypy, an editor) checks each item of a batch against them: an unknown or
misspelt key, a missing required key (a node's or an edge's source_id, for example) or a
value of the wrong type (a dict where a body takes JSON text) is reported before the
program runs. At run time they are plain dicts; Engine.write checks them the same way.

    import json
    import korvane

    texts = ["the deploy key rotates every Monday", "team lunch is on Friday"]
    items: list[korvane.WriteItem] = [
        {"kind": "note", "source_id": "chat-1", "body": json.dumps({"text": t})}
        for t in texts
    ]
    with korvane.Engine.open("memory.db") as engine:
        engine.write(items)
"""

from typing import Literal, TypedDict, Union

__all__ = [
    "NodeFields", "NodeItem", "EdgeFields", "EdgeItem", "OpStoreFields", "OpStoreItem",
    "AdminSchemaFields", "AdminSchemaItem", "WriteItem",
]


class _NodeRequired(TypedDict):
    kind: str
    source_id: str


class NodeFields(_NodeRequired, total=False):
    """A node: kind and source_id (where it came from: what erase_source forgets by) are
    required; body is JSON text (default "{}"); a later node with the same logical_id
    supersedes this one; state is "active" (the default) or "pending"; valid_from and
    valid_until are epoch seconds. Written as it is, or as {"node": {...}}."""

    body: str | None
    logical_id: str | None
    state: Literal["active", "pending"] | None
    reason: str | None
    valid_from: int | None
    valid_until: int | None


class NodeItem(TypedDict):
    """A node item of a write batch in the nested form {"node": NodeFields}: the same node
    as the plain NodeFields dict."""

    node: NodeFields


# "from" is a keyword, hence the functional form.
_EdgeRequired = TypedDict("_EdgeRequired", {"kind": str, "from": str, "to": str, "source_id": str})


class EdgeFields(_EdgeRequired, total=False):
    """An edge from one logical id to another: kind, from, to and source_id are required;
    t_valid and t_invalid are epoch seconds."""

    logical_id: str | None
    body: str | None
    t_valid: int | None
    t_invalid: int | None


class EdgeItem(TypedDict):
    """An edge item of a write batch: {"edge": EdgeFields}, an edge between two logical
    ids."""

    edge: EdgeFields


class _OpStoreRequired(TypedDict):
    collection: str
    record_key: str
    body: str


class OpStoreFields(_OpStoreRequired, total=False):
    """An operational record: collection, record_key and body (JSON text) are required;
    schema_id names the collection whose JSON Schema the body is checked against. Without
    schema_id the body is only checked to be JSON, not against the collection's schema."""

    schema_id: str | None


class OpStoreItem(TypedDict):
    """An operational record item of a write batch: {"op_store": OpStoreFields}."""

    op_store: OpStoreFields


class _AdminSchemaRequired(TypedDict):
    name: str
    kind: Literal["latest_state", "append_only_log"]
    schema_json: str


class AdminSchemaFields(_AdminSchemaRequired, total=False):
    """A collection declaration: name, kind and schema_json (a JSON Schema) are required;
    retention_json defaults to "{}". The schema checks the records that name the
    collection in their schema_id; records without one are only checked to be JSON."""

    retention_json: str | None


class AdminSchemaItem(TypedDict):
    """A collection declaration item of a write batch: {"admin_schema": AdminSchemaFields}."""

    admin_schema: AdminSchemaFields


# One item of a write batch.
WriteItem = Union[NodeFields, NodeItem, EdgeItem, OpStoreItem, AdminSchemaItem]
