"""Ctrl-C during calls that run for a second or more on a large file: reads, lists,
collection pages, graph neighbours, searches, open's re-derivation of attribute
projections and configure_projections' backfill. Each call ends with KeyboardInterrupt
soon after the signal, long before it would have finished, and the engine then answers
the same call in full. Every scenario runs in a subprocess on its own copy of one large
file, built once for the module."""

import json
import shutil
import subprocess
import sys
import textwrap

import pytest

RECORDS = 150_000
NODES = 60_000
WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu".split()

BUILD = textwrap.dedent(
    r'''
    import json, sys
    from korvane import _korvane as k
    path, records, nodes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    words = sys.argv[4].split()
    engine = k.Engine.open(path)
    engine.write([{"admin_schema": {"name": "log", "kind": "append_only_log", "schema_json": "{}"}}])
    engine.write([{"op_store": {"collection": "log", "record_key": f"k{i}", "body": json.dumps({"n": i})}}
                  for i in range(records)])
    engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                   "body": json.dumps({"text": " ".join(words[(i + j) % len(words)] for j in range(8)),
                                       "status": f"s{i % 7}", "tag": f"t{i % 7}"})} for i in range(nodes)])
    # Half the edges leave one hub, the rest join notes at random: a wide walk.
    engine.write([{"edge": {"kind": "knows", "from": "n0" if i % 2 else f"n{i % nodes}",
                            "to": f"n{(i * 7919) % nodes}", "body": "{}", "source_id": "s"}} for i in range(2 * nodes)])
    engine.close()
    '''
)

# argv: call, database path, number of notes. Sends itself SIGINT once the call has given
# up the interpreter lock, then prints one JSON line: how the call ended and how long after
# the signal, how long the same call takes uninterrupted, and what it answers then.
SCENARIO = textwrap.dedent(
    r'''
    import json, os, signal, sys, threading, time
    from korvane import _korvane as k

    # Ctrl-C raises KeyboardInterrupt, as in a terminal, even where the suite itself was
    # started with SIGINT ignored (a background job of a shell).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    call, path = sys.argv[1], sys.argv[2]
    ids = [f"n{i}" for i in range(int(sys.argv[3]))]
    engine = None
    if call == "open":
        # A declared attribute projection is re-derived over every node at each open.
        with k.Engine.open(path) as first:
            k.configure_projections(first, [k.ProjectionSpec("tag", ["filterable"])])
    else:
        engine = k.Engine.open(path)

    CALLS = {
        "read_collection": lambda: k.read_collection(engine, "log", limit=10**6),
        # Every note matches; the predicate is evaluated on each body.
        "read_list": lambda: k.read_list(engine, "note", [{"type": "lte", "path": "$.status", "value": "s9"}],
                                         limit=10**9),
        "read_get_many": lambda: k.read_get_many(engine, ids),
        "graph_neighbors": lambda: k.graph_neighbors(engine, "n0", 3, "both"),
        "search_text_only": lambda: engine.search_text_only("alpha beta", limit=10),
        "search": lambda: engine.search("alpha beta", limit=10, explain=True),
        "open": lambda: k.Engine.open(path),
        "configure_projections": lambda: k.configure_projections(engine, [k.ProjectionSpec("tag", ["filterable"])]),
    }

    # Without forced switches the signaller runs only once the call has given up the
    # interpreter lock, that is inside the call: Ctrl-C comes as the call begins.
    sys.setswitchinterval(60)
    calling = threading.Event()
    sent = []
    def press_ctrl_c():
        calling.wait()
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=press_ctrl_c, daemon=True).start()
    calling.set()
    try:
        CALLS[call]()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    caught = time.monotonic()
    sys.setswitchinterval(0.005)
    result = {"outcome": outcome, "latency": caught - sent[0]}

    # The same call again, uninterrupted: it answers in full, and its duration shows that
    # the interrupted one was cut short.
    def attribute_rows():
        """Rows of the "tag" projection, read once the engine is closed."""
        engine.close()
        import sqlite3
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            return db.execute("SELECT COUNT(*) FROM canonical_attributes WHERE attr_name = 'tag'").fetchone()[0]

    if call == "configure_projections":
        # Nothing of the interrupted declaration was kept.
        result["next"] = [[spec.name for spec in k.read_projections(engine)]]
    started = time.monotonic()
    answer = CALLS[call]()
    result["full"] = time.monotonic() - started
    if call == "open":
        engine = answer
        result["next"] = [[spec.name for spec in k.read_projections(engine)], attribute_rows()]
    elif call == "configure_projections":
        result["next"].append(attribute_rows())
    else:
        if call in ("search", "search_text_only"):
            result["next"] = len(answer.results)
        elif call == "read_collection":
            result["next"] = [len(answer)] + [row.record_key for row in answer[:2]]
        elif call == "read_get_many":
            result["next"] = [len(answer), sum(node.logical_id == f"n{i}" for i, node in enumerate(answer))]
        else:
            result["next"] = len(answer)
        engine.close()
    print(json.dumps(result), flush=True)
    '''
)

NEXT = {
    "read_collection": [RECORDS, "k0", "k1"],
    "read_list": NODES,
    "read_get_many": [NODES, NODES],
    "graph_neighbors": 50,
    "search_text_only": 10,
    "search": 10,
    "open": [["tag"], NODES],
    "configure_projections": [[], NODES],
}


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "memory.db"
    subprocess.run([sys.executable, "-c", BUILD, str(path), str(RECORDS), str(NODES), " ".join(WORDS)],
                   check=True, timeout=600)
    return path


@pytest.mark.parametrize("call", list(NEXT))
def test_ctrl_c_cuts_a_long_call_short_and_the_same_call_then_answers_in_full(large_file, tmp_path, call):
    path = tmp_path / "memory.db"
    shutil.copyfile(large_file, path)
    proc = subprocess.run([sys.executable, "-c", SCENARIO, call, str(path), str(NODES)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout
    seen = proc.stdout
    try:
        result = json.loads(seen.splitlines()[-1])
    except (ValueError, IndexError):
        pytest.fail(seen)
    latency = result["latency"]
    print(f"{call}: KeyboardInterrupt {latency * 1000:.0f} ms after the signal; uninterrupted {result['full']:.2f} s")
    assert result["outcome"] == "KeyboardInterrupt", seen
    assert latency < 5.0, f"KeyboardInterrupt came {latency:.2f} s after the signal"
    # Raised from inside the call, not once it had done all its work: the signal came
    # right as the call began, and the same call uninterrupted (and warm) lasts longer.
    # A call that ends within a few polling slices on a quiet machine shows nothing here.
    if result["full"] >= 0.5:
        assert latency < 0.75 * result["full"], (
            f"{latency:.2f} s after the signal; the call alone takes {result['full']:.2f} s")
    assert result["next"] == NEXT[call], seen
