"""korvane: a local-first memory engine for software agents.

One SQLite file holds an agent's memory: nodes (a kind, a text body, an optional logical
id and the mandatory source_id that says where it came from), edges between logical ids,
and operational collections. Full-text, attribute and vector indexes are derived from
it, and searches fuse them.

    import korvane

    with korvane.Engine.open("memory.db") as engine:
        engine.write([{"kind": "note", "logical_id": "n1", "source_id": "chat-1",
                       "body": '{"text": "the deploy key rotates on Mondays"}'}])
        for hit in engine.search("deploy key").results:
            print(hit.score, hit.body)

Start with Engine.open, Engine.write and Engine.search; the module functions read_get,
read_list, erase_source and the others take the engine as their first argument. The
shapes of write items are typed (WriteItem, NodeFields, EdgeItem, ...), so a type checker
checks a batch item by item.
"""

from korvane import _korvane, write_items
from korvane._korvane import *  # noqa: F401,F403
from korvane.write_items import (  # noqa: F401
    AdminSchemaFields,
    AdminSchemaItem,
    EdgeFields,
    EdgeItem,
    NodeFields,
    NodeItem,
    OpStoreFields,
    OpStoreItem,
    WriteItem,
)

__version__ = "0.1.0"
__all__ = list(getattr(_korvane, "__all__", ())) + write_items.__all__
