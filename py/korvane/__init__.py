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

import copyreg as _copyreg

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


# The exceptions cross process boundaries too (a multiprocessing pool hands a worker's
# exception to its caller by pickling it), but their classes name the module "_korvane",
# which cannot be imported by that name: each pickles as a call that makes it again from
# this package, with its message and attributes.
def _rebuild_error(name, args, attributes):
    error = getattr(_korvane, name)(*args)
    error.__dict__.update(attributes)
    return error


def _reduce_error(error):
    return _rebuild_error, (type(error).__name__, error.args, dict(error.__dict__))


for _name in getattr(_korvane, "__all__", ()):
    _class = getattr(_korvane, _name)
    if isinstance(_class, type) and issubclass(_class, _korvane.EngineError):
        _copyreg.pickle(_class, _reduce_error)
del _name, _class
