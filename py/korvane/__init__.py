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

Model files
-----------
Engine.open(path, use_default_embedder=True) loads the default sentence embedder,
BAAI/bge-small-en-v1.5 at revision 5c38ec7c405ec4b44b94cc5a9bb96e735b38267a. Its three
files, config.json, tokenizer.json and model.safetensors, are fetched once from the model
hub and kept in ~/.cache/korvane/embedders/0b2926f8a9b1/ (under $XDG_CACHE_HOME/korvane/
when that is set); every file is checked against its pinned SHA-256 digest before use. For
offline use, copy the three files of that revision into that directory (the error of an
offline open names it), or have the model hub's own cache hold that revision:
<HF_HOME>/hub/models--BAAI--bge-small-en-v1.5/snapshots/<revision>/ (HF_HOME defaults to
~/.cache/huggingface), as `huggingface-cli download BAAI/bge-small-en-v1.5 --revision
<revision>` leaves it. A file in either place that does not match its digest (another
model, a truncated copy) is not used, and the error of an offline open says which file it
is and both digests: replace it with the right one.

Networks: the downloads honour https_proxy, all_proxy and no_proxy (or their
upper-case forms), and a CA certificate file named in SSL_CERT_FILE,
REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE (for a proxy that inspects TLS). A fetch waits at
most KORVANE_EMBEDDER_CONNECT_TIMEOUT_S (10) to connect and gives up a transfer that
brings less than KORVANE_EMBEDDER_MIN_BYTES_PER_S (4096) on average over any
KORVANE_EMBEDDER_READ_TIMEOUT_S (60) seconds, three times per file before it fails (about
3 minutes with the defaults, for a silent hub and a slow one alike); it waits up to
KORVANE_EMBEDDER_LOCK_TIMEOUT_S (120) for another process fetching the same files. The
reranker's fetch takes the same four settings. What was received is resumed by the next
open.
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
