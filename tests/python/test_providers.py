"""Extractor and consolidator programs driven from Python: real child processes written by
the tests, receipts, deterministic ids, the typed error of every way a child can fail, no
child left behind, nothing of a failed call half-written, and other threads free to read
while a child works."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from test_open_refusals import _sqlite

NUL = "embedded NUL byte in FFI string"
NOT_UTF8 = "string contains characters not representable as UTF-8 (lone surrogate)"

# One program plays every provider of these tests; its JSON configuration (argv[1]) picks
# the behaviour. Every message it receives is appended to the "log" file.
PROVIDER = textwrap.dedent(
    r'''
    import json, os, sys, time

    cfg = json.load(open(sys.argv[1]))
    mode = cfg.get("mode", "ok")

    def record(entry):
        if cfg.get("log"):
            with open(cfg["log"], "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def descriptors():
        seen = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                seen.append(os.readlink("/proc/self/fd/" + fd))
            except OSError:
                pass
        return seen

    hello = json.loads(sys.stdin.readline())
    record({"hello": hello, "fds": descriptors()})
    if mode == "die_at_hello":
        os._exit(3)
    if mode == "mute":
        time.sleep(60)
    if mode == "banner":
        sys.stdout.write("starting up\n")
    ready = {"type": "ready", "protocol": hello["protocol"], "schema_version": 1, "model": "test-model"}
    ready.update(cfg.get("ready", {}))
    send(ready)
    if mode == "exit_at_request":
        os._exit(0)

    def extract(documents):
        entities, edges = [], []
        for doc in documents:
            subject, relation, obj = doc["body"].split()[:3]
            entities.append({"name": subject, "type": "person", "source_doc_id": doc["source_doc_id"]})
            entities.append({"name": obj, "type": "org", "source_doc_id": doc["source_doc_id"]})
            edges.append({"from_entity": subject.lower(), "to_entity": obj, "relation": relation,
                          "body": doc["body"], "source_doc_id": doc["source_doc_id"],
                          "t_valid": cfg.get("t_valid")})
        return {"entities": entities, "edges": edges}

    def consolidate(cluster):
        verdicts = []
        for edge in cluster["edges"]:
            for word, verdict in cfg["verdicts"].items():
                if word in (edge["body"] or ""):
                    entry = {"edge_ref": edge["edge_ref"], "verdict": verdict[0]}
                    if len(verdict) > 1:
                        entry["t_invalid"] = verdict[1]
                    verdicts.append(entry)
        fault = cfg.get("verdict_fault")
        if fault == "missing":
            verdicts.pop()
        elif fault == "repeated":
            verdicts.append(dict(verdicts[0], verdict="supersede"))
        elif fault == "unknown_ref":
            verdicts.append({"edge_ref": "0" * 64, "verdict": "keep"})
        elif fault == "bad_word":
            verdicts[0]["verdict"] = "delete"
        elif fault == "null_instant":
            verdicts[0] = {"edge_ref": verdicts[0]["edge_ref"], "verdict": "invalidate", "t_invalid": None}
        elif fault == "no_verdicts":
            return {}
        return {"verdicts": verdicts}

    for line in sys.stdin:
        request = json.loads(line)
        record({"request": request})
        time.sleep(cfg.get("delay", 0))
        if mode == "die":
            os.kill(os.getpid(), 9)
        elif mode == "close_output":
            os.close(1)
            time.sleep(60)
        elif mode == "malformed":
            sys.stdout.write('{"type": "result", "request_id": \n')
            sys.stdout.flush()
            time.sleep(60)
        elif mode == "huge_line":
            sys.stdout.write('{"type": "result", "pad": "' + "x" * (8 << 20) + "\n")
            sys.stdout.flush()
            time.sleep(60)
        elif mode == "over_cap":
            sys.stdout.write('{"type": "result", "pad": "' + "x" * (17 << 20) + '"}\n')
            sys.stdout.flush()
            time.sleep(60)
        elif mode == "binary":
            sys.stdout.buffer.write(b"\xff\xfe\x00garbage\x01\n")
            sys.stdout.flush()
            time.sleep(60)
        elif mode == "hang":
            time.sleep(60)
        elif mode == "wrong_id":
            send({"type": "result", "request_id": "req-99"})
        elif "reply" in cfg:
            send(dict(cfg["reply"], type="result", request_id=request["request_id"]))
        else:
            answer = extract(request["documents"]) if request["type"] == "extract" else consolidate(request["cluster"])
            send(dict(answer, type="result", request_id=request["request_id"]))
    '''
)


def logical_id(kind, name):
    return hashlib.sha256(f"{kind.lower()}:{name.lower()}".encode()).hexdigest()


def edge_id(from_id, to_id, relation):
    return logical_id("edge", f"{from_id}:{to_id}:{relation}")


def children():
    """(pid, state) of every process whose parent is this one, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            found.append((int(entry), fields[0]))
    return found


class Provider:
    """Writes the provider program and one configuration per call; reads its log."""

    def __init__(self, directory):
        self.directory = directory
        self.script = directory / "provider.py"
        self.script.write_text(PROVIDER)
        self.log = directory / "provider.log"
        self.count = 0

    def cmd(self, **cfg):
        self.count += 1
        path = self.directory / f"cfg{self.count}.json"
        path.write_text(json.dumps(dict(cfg, log=str(self.log))))
        self.log.unlink(missing_ok=True)
        return [sys.executable, str(self.script), str(path)]

    def entries(self, key):
        if not self.log.exists():
            return []
        # The child may be writing its log while a test reads it: only whole lines count.
        lines = self.log.read_text().split("\n")[:-1]
        return [e[key] for e in map(json.loads, lines) if key in e]


@pytest.fixture
def provider(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANE_EXTRACTOR_TIMEOUT_MS", "30000")
    yield Provider(tmp_path)
    assert children() == []


def docs(*bodies):
    return [{"source_doc_id": f"doc-{i}", "body": body} for i, body in enumerate(bodies)]


ALICE = logical_id("person", "Alice")
JOBS = ("Alice works_at Acme", "Alice works_at Globex", "Alice works_at Initech")


def edge_bodies(engine, word):
    return sorted(hit.body for hit in engine.search_text_only(word, limit=50).results if hit.branch == "text_edge")


# ---- ingest ------------------------------------------------------------------------


def test_ingest_writes_nodes_and_edges_with_deterministic_ids(k, engine, provider, db_path):
    receipt = engine.ingest_with_extractor(provider.cmd(), docs("Alice works_at Acme", "alice knows Bob"))
    assert type(receipt) is k.IngestWithExtractorReceipt
    # Alice twice in one chunk (any letter case) is one node; the edges resolve "alice" to it.
    assert (receipt.nodes_written, receipt.edges_written, receipt.docs_processed) == (3, 2, 2)
    alice = k.read_get(engine, ALICE)
    assert (alice.kind, alice.body) == ("person", "Alice")
    assert k.read_get(engine, logical_id("org", "Acme")).body == "Acme"
    assert sorted(n.body for n in k.graph_neighbors(engine, ALICE, 1, "outgoing")) == ["Acme", "Bob"]

    # The same facts again: the nodes exist and are not written again; the edges are.
    again = engine.ingest_with_extractor(provider.cmd(), docs("Alice works_at Acme"))
    assert (again.nodes_written, again.edges_written, again.docs_processed) == (0, 1, 1)
    assert edge_bodies(engine, "Acme") == ["Alice works_at Acme"]

    # The child got the hello and one request, and none of the engine's files.
    (hello,) = provider.entries("hello")
    assert hello == {"protocol": "korvane.extract.v1", "schema_version": 1, "type": "hello"}
    (fds,) = provider.entries("fds")
    assert fds and not [target for target in fds if target.startswith(db_path)]


def test_documents_are_sent_in_chunks_of_the_announced_size(engine, provider):
    cmd = provider.cmd(ready={"max_docs_per_request": 2})
    receipt = engine.ingest_with_extractor(cmd, docs(*(f"P{i} knows Q{i}" for i in range(5))))
    assert (receipt.nodes_written, receipt.edges_written, receipt.docs_processed) == (10, 5, 5)
    requests = provider.entries("request")
    assert [r["request_id"] for r in requests] == ["req-0", "req-1", "req-2"]
    assert [[d["source_doc_id"] for d in r["documents"]] for r in requests] == [
        ["doc-0", "doc-1"],
        ["doc-2", "doc-3"],
        ["doc-4"],
    ]


def test_no_documents_still_handshakes_and_sends_nothing(engine, provider):
    receipt = engine.ingest_with_extractor(provider.cmd(), [])
    assert (receipt.nodes_written, receipt.edges_written, receipt.docs_processed) == (0, 0, 0)
    assert len(provider.entries("hello")) == 1
    assert provider.entries("request") == []


def test_extractor_dates_are_checked_against_the_calendar(k, engine, provider):
    with pytest.raises(k.InvalidArgumentError, match="calendar-real"):
        engine.ingest_with_extractor(provider.cmd(t_valid="2024-02-30"), docs("Alice works_at Acme"))
    # The refused chunk's node batch committed before the edges were checked; no edge did.
    assert edge_bodies(engine, "Acme") == []
    engine.ingest_with_extractor(provider.cmd(t_valid="2024-02-29T10:00:00+02:00"), docs("Alice works_at Acme"))
    assert edge_bodies(engine, "Acme") == ["Alice works_at Acme"]


# ---- argument conversion --------------------------------------------------------------

# Stands for a command that would start the test provider.
GOOD_CMD = ["provider"]


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("ingest_with_extractor", (tuple(GOOD_CMD), []), TypeError, "cmd"),
        ("ingest_with_extractor", (GOOD_CMD, ({"source_doc_id": "d", "body": "b"},)), TypeError, "documents"),
        ("ingest_with_extractor", ([sys.executable, 3], [5]), "WriteValidationError", "cmd elements must be strings"),
        ("ingest_with_extractor", ([b"python"], []), "WriteValidationError", "cmd elements must be strings"),
        ("ingest_with_extractor", (GOOD_CMD, [("d", "b")]), "WriteValidationError", "document must be a dict"),
        ("ingest_with_extractor", (GOOD_CMD, [{"body": "b"}]), "WriteValidationError",
         'write item missing required field "source_doc_id"'),
        ("ingest_with_extractor", (GOOD_CMD, [{"source_doc_id": "d", "body": "a\0b"}]), "WriteValidationError", NUL),
        ("ingest_with_extractor", (GOOD_CMD, [{"source_doc_id": 5, "body": "b"}]), "WriteValidationError",
         'documents[0]["source_doc_id"] must be a str, not int'),
        ("ingest_with_extractor", (GOOD_CMD, [{"source_doc_id": "\ud800", "body": "b"}]), "WriteValidationError",
         NOT_UTF8),
        ("consolidate_with_provider", (tuple(GOOD_CMD), []), TypeError, "cmd"),
        ("consolidate_with_provider", (GOOD_CMD, None), TypeError, "axes"),
        ("consolidate_with_provider", (GOOD_CMD, ["x"]), "WriteValidationError", "axis must be a dict"),
        ("consolidate_with_provider", (GOOD_CMD, [{"subject_logical_id": "s", "relation": None}]),
         "WriteValidationError", 'write item missing required field "relation"'),
    ],
)
def test_arguments_are_refused_before_any_child_starts(k, engine, provider, method, args, error, message):
    cmd = provider.cmd()
    args = tuple(cmd if a is GOOD_CMD else tuple(cmd) if a == tuple(GOOD_CMD) else a for a in args)
    error = getattr(k, error) if isinstance(error, str) else error
    with pytest.raises(error) as raised:
        getattr(engine, method)(*args)
    assert provider.entries("hello") == []
    if error is TypeError:
        assert f"while processing '{message}'" in getattr(raised.value, "__notes__", [])
    else:
        assert str(raised.value) == message


def test_a_command_element_holding_nul_reaches_the_engine(k, engine, provider):
    # The command list takes texts as they are; the spawn then fails like a missing program.
    with pytest.raises(k.ExtractorError):
        engine.ingest_with_extractor(["no\0such-program"], [])


@pytest.mark.parametrize(
    "method, error",
    [("ingest_with_extractor", "ExtractorError"), ("consolidate_with_provider", "ConsolidatorError")],
)
def test_commands_that_cannot_start(k, engine, provider, tmp_path, method, error):
    not_executable = tmp_path / "plain.txt"
    not_executable.write_text("")
    for cmd in ([], ["/nonexistent/provider"], [str(not_executable)], ["sh", "-c", "exit 0"]):
        with pytest.raises(getattr(k, error)):
            getattr(engine, method)(cmd, [])
        assert children() == []


def test_a_command_is_never_read_by_a_shell(k, engine, provider, tmp_path, monkeypatch):
    marker = tmp_path / "marker"
    with pytest.raises(k.ExtractorError):
        engine.ingest_with_extractor([f"true; touch {marker}"], [])
    assert not marker.exists()
    # An executable file that is not a program (no "#!" line) is not handed to a shell either,
    # named by its path or found on PATH.
    script = tmp_path / "korvane-not-a-program"
    script.write_text(f"touch {marker}\n")
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    for cmd in ([str(script)], [script.name]):
        with pytest.raises(k.ExtractorError) as err:
            engine.ingest_with_extractor(cmd, [])
        assert str(err.value).endswith("could not be started: Exec format error")
    assert not marker.exists()


# ---- a child that misbehaves -------------------------------------------------------------

# Each fault with the words its message holds after "<child> ", the child being "the
# extractor" or "the consolidator": what it sent or failed to send, and where.
AWAITED_READY = "where the engine awaited its ready message (the answer to the hello)"
AWAITED_RESULT = 'where the engine awaited the result of request "req-0"'
FAULTS = [
    pytest.param({"mode": "die_at_hello"}, ["exited with status 3 without answering"], id="dies-before-ready"),
    pytest.param({"mode": "banner"},
                 ["sent a line that is not one JSON value (parse error at line 1, column 1", AWAITED_READY,
                  ': "starting up"; a provider writes only protocol messages on its standard output, and its '
                  "diagnostics on its standard error"],
                 id="banner-before-ready"),
    pytest.param({"ready": {"protocol": "korvane.other.v1"}},
                 ['answered the hello with a ready message that has "protocol" "korvane.other.v1"; it must be '
                  '"korvane.'],
                 id="wrong-protocol"),
    pytest.param({"ready": {"schema_version": 2}}, ['ready message that has "schema_version" 2; it must be 1'],
                 id="wrong-version"),
    pytest.param({"ready": {"supported_tasks": ["summarize"]}},
                 ['ready message that has "supported_tasks" ["summarize"]; they must include "'], id="wrong-task"),
    pytest.param({"ready": {"max_docs_per_request": 0}},
                 ['ready message that has "max_docs_per_request" 0, where at least 1 is needed'],
                 id="zero-docs-per-request"),
    pytest.param({"ready": {"model": "m\0hidden"}},
                 ['ready message that has "model" "m\\u0000hidden", which holds a NUL byte that no stored text '
                  "may hold"],
                 id="nul-in-model"),
    pytest.param({"mode": "die"}, ["was killed by signal 9 (SIGKILL) without answering"], id="dies-on-request"),
    pytest.param({"mode": "close_output"}, ["closed its standard output without answering"], id="closes-output"),
    pytest.param({"mode": "malformed"},
                 ["sent a line that is not one JSON value (parse error at line 1, column 33", AWAITED_RESULT,
                  ': "{\\"type\\": \\"result\\", \\"request_id\\":"'],
                 id="malformed-json"),
    pytest.param({"mode": "huge_line"},
                 ["sent a line that is not one JSON value", AWAITED_RESULT,
                  ': "{\\"type\\": \\"result\\", \\"pad\\": \\"xxxx', '..." (8388635 bytes in all)'],
                 id="line-of-megabytes"),
    pytest.param({"mode": "over_cap"},
                 ["sent a line longer than 16 MiB (16777216 bytes), the most one reply line may hold", AWAITED_RESULT],
                 id="line-over-the-cap"),
    pytest.param({"mode": "binary"},
                 ['sent a line that is not valid UTF-8: "\\x{ff}\\x{fe}\\0garbage\\u{1}\\n"', AWAITED_RESULT],
                 id="binary-garbage"),
    pytest.param({"mode": "wrong_id"},
                 ['answered request "req-0" with a result that has "request_id" "req-99"; it must be "req-0"'],
                 id="other-request-id"),
    pytest.param({"mode": "exit_at_request"}, ["without answering"], id="exits-while-written-to"),
]


def assert_described(error, child, words):
    """The message starts with the fixed text of the error's class, then names the child."""
    message = str(error)
    assert message.startswith(f"{child} error: the {child} "), message
    for part in words:
        assert part in message, message
    assert len(message) < 2000

# Big enough that the request cannot fit the pipe before the child is gone.
LONG_BODY = "Alice works_at Acme " + "filler " * 300_000


@pytest.mark.parametrize("cfg, words", FAULTS)
def test_a_failing_extractor_gives_extractor_error_and_writes_nothing(k, engine, provider, cfg, words):
    with pytest.raises(k.ExtractorError) as info:
        engine.ingest_with_extractor(provider.cmd(**cfg), docs(LONG_BODY))
    assert_described(info.value, "extractor", words)
    assert children() == []
    assert k.read_list(engine, "person") == [] and k.read_list(engine, "org") == []
    # The engine is unharmed and the next session works.
    assert engine.ingest_with_extractor(provider.cmd(), docs("Alice works_at Acme")).nodes_written == 2


def entity(name, type_="person", source="doc-0", **more):
    return dict({"name": name, "type": type_, "source_doc_id": source}, **more)


def edge(relation="knows", source="doc-0", **more):
    return dict({"from_entity": "Alice", "to_entity": "Bob", "relation": relation, "source_doc_id": source}, **more)


PLACE = 'of the extractor\'s result to request "req-0"'
NUL_HELD = ", which holds a NUL byte that no stored text may hold"
# A result the engine cannot store, what of it is written first (its node batch commits
# before its edges are looked at), and the message.
REFUSED_RESULTS = [
    ("nul-in-entity-type", {"entities": [entity("Alice"), entity("Bob", "typ\0hidden")]}, 0,
     f'entities[1] {PLACE} has "type" "typ\\u0000hidden"{NUL_HELD}'),
    ("nul-in-entity-name", {"entities": [entity("Al\0ice")]}, 0,
     f'entities[0] {PLACE} has "name" "Al\\u0000ice"{NUL_HELD}'),
    ("nul-in-relation", {"entities": [entity("Alice"), entity("Bob")], "edges": [edge("knows\0hidden")]}, 2,
     f'edges[0] {PLACE} has "relation" "knows\\u0000hidden"{NUL_HELD}'),
    ("nul-in-edge-body", {"edges": [edge(body="a\0b")]}, 0, f'edges[0] {PLACE} has "body" "a\\u0000b"{NUL_HELD}'),
    ("unknown-source-document", {"entities": [entity("Alice", source="doc-9")]}, 0,
     f'entities[0] {PLACE} has "source_doc_id" "doc-9", which names none of the request\'s 2 documents ("doc-0", '
     '"doc-1")'),
    ("no-source-document", {"edges": [{"from_entity": "Alice", "to_entity": "Bob"}]}, 0,
     f'edges[0] {PLACE} has no "source_doc_id", which a request of 2 documents needs ("doc-0", "doc-1")'),
    ("confidence-out-of-range", {"edges": [edge(confidence=1.5)]}, 0,
     f'edges[0] {PLACE} has "confidence" 1.5, outside 0 to 1'),
    ("entity-without-name", {"entities": [{"type": "person", "source_doc_id": "doc-0"}]}, 0,
     f'entities[0] {PLACE} has no "name"; an entity needs a non-empty string "name"'),
    ("type-with-colon", {"entities": [entity("Alice", "a:b")]}, 0,
     f'entities[0] {PLACE} is refused: the type "a:b" holds ":", which no type may hold'),
    ("edge-without-endpoint", {"edges": [{"from_entity": "Alice", "source_doc_id": "doc-0"}]}, 0,
     f'edges[0] {PLACE} has no "to_entity"; an edge needs a non-empty string "to_entity"'),
]


@pytest.mark.parametrize("reply, written, message", [r[1:] for r in REFUSED_RESULTS],
                         ids=[r[0] for r in REFUSED_RESULTS])
def test_a_result_the_engine_cannot_store_is_refused_with_its_place(k, engine, provider, reply, written, message):
    with pytest.raises(k.ExtractorError) as info:
        engine.ingest_with_extractor(provider.cmd(reply=reply), docs("Alice knows Bob", "Bob knows Alice"))
    assert str(info.value) == "extractor error: " + message
    assert engine.counters().write_rows == written
    # No kind or relation was stored cut short at its NUL byte.
    for kind in ("typ", "person", "entity"):
        assert len(k.read_list(engine, kind)) == (written if kind == "person" else 0)
    assert edge_bodies(engine, "Alice") == []
    assert children() == []


def test_a_silent_extractor_times_out(k, engine, provider, monkeypatch):
    for cfg, awaited in (({"mode": "mute"}, AWAITED_READY), ({"mode": "hang"}, AWAITED_RESULT)):
        monkeypatch.setenv("KORVANE_EXTRACTOR_TIMEOUT_MS", "+300")
        with pytest.raises(k.ExtractorError) as info:
            engine.ingest_with_extractor(provider.cmd(**cfg), docs("Alice works_at Acme"))
        assert_described(info.value, "extractor", [
            "sent no line within 300 ms (KORVANE_EXTRACTOR_TIMEOUT_MS) " + awaited.replace("where", "while")])
        assert children() == []
    assert k.read_list(engine, "person") == []


def test_a_broken_pipe_does_not_end_the_host_process(tmp_path):
    # Python ignores SIGPIPE; an embedding host may not. Run the case in a process that
    # keeps the default action, which would kill it on an unguarded write.
    provider = Provider(tmp_path)
    program = textwrap.dedent(
        f"""
        import signal, sys
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        from korvane import _korvane as k
        engine = k.Engine.open({str(tmp_path / "host.db")!r})
        try:
            engine.ingest_with_extractor({provider.cmd(mode="exit_at_request")!r},
                                         [{{"source_doc_id": "d", "body": "x " * 1_000_000}}])
        except k.ExtractorError:
            print("extractor error")
        engine.close()
        """
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == "extractor error\n"


# An extractor in sh: it answers the hello and every request at once, so thousands of
# them start in a few seconds.
QUICK_EXTRACTOR = """#!/bin/sh
read hello
echo '{"type":"ready","protocol":"korvane.extract.v1","schema_version":1}'
while read request; do
  echo '{"type":"result","request_id":"req-0","entities":[{"name":"churn","type":"probe"}]}'
done
"""

# argv: database, the extractor's command (absolute path or a name on PATH), seconds.
# Eight threads ingest through the extractor while another sets and deletes entries of
# os.environ; a crash ends the process with a signal.
CHURN = textwrap.dedent(
    r"""
    import json, os, sys, threading, time
    from korvane import _korvane as k

    path, program, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    engine = k.Engine.open(path)
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            os.environ[f"KORVANE_CHURN_{i % 61}"] = "v" * (i % 199)
            if i % 3 == 0:
                os.environ.pop(f"KORVANE_CHURN_{(i * 7) % 61}", None)
            i += 1

    counts, errors = [0] * 8, []

    def ingest(t):
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                engine.ingest_with_extractor([program], [{"source_doc_id": f"doc-{t}", "body": "x"}])
                counts[t] += 1
        except BaseException as error:
            errors.append(repr(error))

    churner = threading.Thread(target=churn)
    churner.start()
    threads = [threading.Thread(target=ingest, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    churner.join()
    engine.close()
    print(json.dumps({"ingests": sum(counts), "errors": errors}))
    """
)


@pytest.mark.parametrize("through_path", [False, True], ids=["absolute path", "through PATH"])
def test_extractors_start_while_another_thread_changes_the_environment(tmp_path, through_path):
    # Python changes the environment under the interpreter lock; the engine starts its
    # children without it. Nothing it does there may read the environment: not the
    # reply time-out, not the PATH lookup, not the environment the child gets.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "korvane-quick-extractor"
    program.write_text(QUICK_EXTRACTOR)
    program.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    command = program.name if through_path else str(program)
    for round_ in range(3):
        done = subprocess.run([sys.executable, "-c", CHURN, str(tmp_path / f"churn{round_}.db"), command, "2"],
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, f"round {round_}: exit status {done.returncode}\n{done.stderr[-2000:]}"
        result = json.loads(done.stdout)
        assert result["errors"] == [], result
        assert result["ingests"] > 0, result


# argv: a file. Writes the "SigIgn:" line of the extractor's /proc status there.
SIGNAL_PROBE = """#!/bin/sh
grep '^SigIgn:' /proc/self/status > "$1"
read hello
echo '{"type":"ready","protocol":"korvane.extract.v1","schema_version":1}'
while read request; do echo '{"type":"result","request_id":"req-0"}'; done
"""


def ignored_signals(line):
    mask = int(line.split(":")[1], 16)
    return {number for number in range(1, 65) if mask >> (number - 1) & 1}


def test_an_extractor_starts_with_the_signals_python_ignores_at_their_defaults(engine, tmp_path):
    # Python ignores SIGPIPE and SIGXFSZ; its subprocess module gives its children their
    # default actions back, and so does the engine: an extractor that writes past a file
    # size limit is stopped, as it would be started from a shell.
    probe = tmp_path / "probe"
    probe.write_text(SIGNAL_PROBE)
    probe.chmod(0o755)
    assert signal.getsignal(signal.SIGXFSZ) == signal.SIG_IGN and signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN
    seen = tmp_path / "engine-child"
    engine.ingest_with_extractor([str(probe), str(seen)], docs("x"))
    by_subprocess = tmp_path / "subprocess-child"
    subprocess.run([str(probe), str(by_subprocess)], input="", text=True, stdout=subprocess.DEVNULL, check=True,
                   timeout=60)
    ignored = ignored_signals(seen.read_text())
    assert signal.SIGXFSZ not in ignored and signal.SIGPIPE not in ignored, ignored
    assert ignored == ignored_signals(by_subprocess.read_text())


def _alive(pid, program):
    """Whether process pid still runs program (not a zombie, not a reused id)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
    except OSError:
        return False
    return state != "Z" and program.encode() in cmdline


def test_an_extractor_dies_with_the_process_that_started_it(tmp_path):
    # The host is killed (kill -9, as the OOM killer does) while its extractor works on a
    # request it would answer only after a minute: the extractor must not outlive it.
    provider = Provider(tmp_path)
    program = textwrap.dedent(
        f"""
        import os, sys
        from korvane import _korvane as k
        engine = k.Engine.open({str(tmp_path / "host.db")!r})
        engine.ingest_with_extractor({provider.cmd(mode="hang")!r}, [{{"source_doc_id": "d", "body": "a b c"}}])
        """
    )
    host = subprocess.Popen([sys.executable, "-c", program],
                            env=dict(os.environ, KORVANE_EXTRACTOR_TIMEOUT_MS="120000"))
    extractor = None
    try:
        deadline = time.monotonic() + 60
        while not provider.entries("request") and time.monotonic() < deadline and host.poll() is None:
            time.sleep(0.05)
        assert provider.entries("request"), "the extractor never received its request"
        extractors = [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                      if _alive(pid, str(provider.script)) and _parent(pid) == host.pid]
        assert len(extractors) == 1
        extractor = extractors[0]
        host.kill()
        assert host.wait(timeout=60) == -signal.SIGKILL
        # The child sleeps for 60 s; it has to be gone long before that.
        deadline = time.monotonic() + 20
        while _alive(extractor, str(provider.script)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not _alive(extractor, str(provider.script)), "the extractor outlived its host"
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        if extractor is not None and _alive(extractor, str(provider.script)):
            os.kill(extractor, signal.SIGKILL)


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


# ---- consolidation -------------------------------------------------------------------------


@pytest.fixture
def jobs(engine, provider):
    """Alice works at three places: three competing current edges of one axis."""
    engine.ingest_with_extractor(provider.cmd(t_valid="2024-03-01T10:00:00+02:00"), docs(*JOBS))
    return engine


VERDICTS = {"Acme": ["keep"], "Globex": ["supersede"], "Initech": ["invalidate", "2020-01-01T00:00:00Z"]}


def test_consolidation_applies_verdicts_per_cluster(k, jobs, provider):
    axes = [
        {"subject_logical_id": logical_id("person", "Nobody"), "relation": "works_at"},
        {"subject_logical_id": ALICE, "relation": "works_at"},
    ]
    receipt = jobs.consolidate_with_provider(provider.cmd(verdicts=VERDICTS), axes)
    assert type(receipt) is k.ConsolidateReceipt
    counts = (receipt.clusters_processed, receipt.edges_examined, receipt.edges_kept, receipt.edges_invalidated,
              receipt.edges_superseded)
    assert counts == (1, 3, 1, 1, 1)
    # The empty first axis sent nothing but used up its number.
    (request,) = provider.entries("request")
    assert request["request_id"] == "req-1" and request["type"] == "consolidate"
    cluster = request["cluster"]
    assert (cluster["subject"], cluster["relation"]) == (ALICE, "works_at")
    orgs = ("Acme", "Globex", "Initech")
    assert [e["edge_ref"] for e in cluster["edges"]] == [
        edge_id(ALICE, logical_id("org", org), "works_at") for org in orgs
    ]
    assert [e["source_doc_id"] for e in cluster["edges"]] == ["doc-0", "doc-1", "doc-2"]
    assert {(e["t_valid"], e["t_invalid"]) for e in cluster["edges"]} == {("2024-03-01T08:00:00Z", None)}
    assert {e["extractor_model_id"] for e in cluster["edges"]} == {"test-model"}
    # The superseded edge and the edge whose validity ended are gone from the edge index.
    assert edge_bodies(jobs, "Alice") == ["Alice works_at Acme"]


def test_a_verdict_on_an_edge_whose_cursor_another_row_holds_is_refused(k, jobs, provider, db_path):
    # Another program gave Globex's edge the cursor of Acme's: pruning it would take Acme's
    # text and vector.
    jobs.close()
    globex = edge_id(ALICE, logical_id("org", "Globex"), "works_at")
    acme = edge_id(ALICE, logical_id("org", "Acme"), "works_at")
    _sqlite(db_path, f"UPDATE canonical_edges SET write_cursor = (SELECT write_cursor FROM canonical_edges WHERE "
                     f"logical_id = '{acme}') WHERE logical_id = '{globex}'")
    with k.Engine.open(db_path) as engine:
        axes = [{"subject_logical_id": ALICE, "relation": "works_at"}]
        before = edge_bodies(engine, "Alice")
        with pytest.raises(k.CorruptionError, match="holds rows that share the write cursor"):
            engine.consolidate_with_provider(provider.cmd(verdicts=VERDICTS), axes)
        assert edge_bodies(engine, "Alice") == before


JOB_EDGES = [edge_id(ALICE, logical_id("org", org), "works_at") for org in ("Acme", "Globex", "Initech")]
RESULT = 'the consolidator\'s result to request "req-0"'
VERDICT_FAULTS = [
    ("missing", f'{RESULT} gives no verdict for 1 of the cluster\'s 3 edges ("{JOB_EDGES[2]}"); each edge takes '
                "exactly one verdict"),
    ("repeated", f'verdicts[3] of {RESULT} names the edge_ref "{JOB_EDGES[0]}" a second time; each edge takes '
                 "exactly one verdict"),
    ("unknown_ref", f'verdicts[3] of {RESULT} names the edge_ref "{"0" * 64}", which is not an edge of the cluster '
                    "sent"),
    ("bad_word", f'verdicts[0] of {RESULT} has "verdict" "delete"; the verdicts are "keep", "merge", "supersede" and '
                 '"invalidate"'),
    ("null_instant", f'verdicts[0] of {RESULT} ("invalidate") has "t_invalid" null, where an ISO-8601 instant is '
                     "needed"),
    ("no_verdicts", f'{RESULT} has no "verdicts"; it must be an array of verdicts'),
]


@pytest.mark.parametrize("fault, message", VERDICT_FAULTS, ids=[f[0] for f in VERDICT_FAULTS])
def test_refused_verdicts_change_nothing_of_the_cluster(k, jobs, provider, fault, message):
    axes = [{"subject_logical_id": ALICE, "relation": "works_at"}]
    with pytest.raises(k.ConsolidatorError) as info:
        jobs.consolidate_with_provider(provider.cmd(verdicts=VERDICTS, verdict_fault=fault), axes)
    assert str(info.value) == "consolidator error: " + message
    assert children() == []
    assert edge_bodies(jobs, "Alice") == sorted(JOBS)


@pytest.mark.parametrize("cfg, words", FAULTS)
def test_a_failing_consolidator_gives_consolidator_error(k, jobs, provider, cfg, words):
    axes = [{"subject_logical_id": ALICE, "relation": "works_at"}]
    with pytest.raises(k.ConsolidatorError) as info:
        jobs.consolidate_with_provider(provider.cmd(verdicts=VERDICTS, **cfg), axes)
    assert_described(info.value, "consolidator", words)
    assert children() == []
    assert edge_bodies(jobs, "Alice") == sorted(JOBS)


def test_an_extractor_is_not_a_consolidator(k, engine, provider):
    with pytest.raises(k.ConsolidatorError):
        engine.consolidate_with_provider(provider.cmd(ready={"supported_tasks": ["extract"]}), [])
    assert engine.consolidate_with_provider(provider.cmd(ready={"supported_tasks": ["consolidate"]}), []).edges_examined == 0
    (hello,) = provider.entries("hello")
    assert hello["protocol"] == "korvane.consolidate.v1"


# ---- the interpreter lock --------------------------------------------------------------------


def test_a_slow_ingest_leaves_other_threads_free_to_read(k, engine, provider):
    engine.write([{"kind": "note", "source_id": "s", "logical_id": "n", "body": "a kestrel note"}])
    cmd = provider.cmd(delay=0.005)
    outcome = {}

    def ingest():
        outcome["receipt"] = engine.ingest_with_extractor(cmd, docs(*(f"P{i} knows Q{i}" for i in range(1000))))

    worker = threading.Thread(target=ingest)
    worker.start()
    reads_during_ingest = 0
    while worker.is_alive():
        assert k.read_get(engine, "n").body == "a kestrel note"
        assert k.read_list(engine, "note")
        assert engine.search_text_only("kestrel").results
        if worker.is_alive() and provider.entries("request"):
            reads_during_ingest += 1
    worker.join()
    assert (outcome["receipt"].nodes_written, outcome["receipt"].edges_written) == (2000, 1000)
    assert len(provider.entries("request")) == 125
    # With the lock held for the whole ingest no read could have run while it went on.
    assert reads_during_ingest >= 10


# ---- the logging subscriber ------------------------------------------------------


def test_attach_logging_subscriber_checks_and_registers_nothing(engine):
    calls = []

    class Logger:
        def __getattr__(self, name):
            calls.append(name)
            return lambda *a, **kw: calls.append(name)

    logger = Logger()
    assert engine.attach_logging_subscriber(logger) is None
    assert engine.attach_logging_subscriber(logger, heartbeat_interval_ms=None) is None
    assert engine.attach_logging_subscriber(logger, 2**64 - 1) is None
    with pytest.raises(TypeError):
        engine.attach_logging_subscriber(logger, "10")
    with pytest.raises(OverflowError):
        engine.attach_logging_subscriber(logger, -1)
    with pytest.raises(TypeError):
        engine.attach_logging_subscriber()
    engine.write([{"kind": "note", "source_id": "s", "body": "after attach"}])
    assert calls == []
