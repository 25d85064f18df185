"""A Python program around the engine: the interpreter exits while daemon threads are
inside engine calls, and the user presses Ctrl-C during a call that waits. Every scenario
runs in a subprocess whose exit status and output are checked."""

import json
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from test_models import MODEL_ID, REVISION, digests, minilm_default, needs_minilm  # noqa: F401 (fixtures)

# One program plays every scenario: argv[1] names it, argv[2] is the database path. With
# PIN set it points the default embedder at the shared all-MiniLM-L6-v2 files first.
SCENARIO = textwrap.dedent(
    r'''
    import json, os, signal, sys, textwrap, threading, time
    from korvane import _korvane as k

    # Ctrl-C raises KeyboardInterrupt, as in a terminal, even where the suite itself was
    # started with SIGINT ignored (a background job of a shell).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    scenario, path = sys.argv[1], sys.argv[2]
    if os.environ.get("PIN"):
        k._pin_default_embedder_for_test(*json.loads(os.environ["PIN"]))

    TEXT = "the deploy key rotates every Monday and the nightly backup copies it"

    def open_with_backlog(repeat):
        # 120 edge bodies owe vectors; with long bodies, many seconds of embedding.
        engine = k.Engine.open(path, use_default_embedder=True)
        engine.write([{"edge": {"kind": "knows", "from": f"a{i}", "to": f"b{i}", "body": f"{i} " + TEXT * repeat,
                                "source_id": "s"}} for i in range(120)])
        return engine

    def daemons(count, call):
        """Starts daemon threads calling `call` in a loop; returns once each has finished one call."""
        entered = [threading.Event() for _ in range(count)]
        def loop(done):
            while True:
                call()
                done.set()
        for done in entered:
            threading.Thread(target=loop, args=(done,), daemon=True).start()
        for done in entered:
            done.wait()

    def children():
        """The processes (zombies too) whose parent is this one."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = stat.read().rsplit(")", 1)[1].split()[1]
            except (OSError, IndexError):
                continue  # not a process, or one that has just ended
            if parent == str(os.getpid()):
                found.append(int(entry))
        return found

    def drain_briefly(engine):
        try:
            engine.drain(0.01)
        except k.SchedulerError:
            pass

    if scenario.startswith("exit-"):
        call = scenario[len("exit-"):]
        if call == "drain":
            engine = open_with_backlog(1)
            daemons(2, lambda: drain_briefly(engine))
            threading.Thread(target=engine.drain, args=(600,), daemon=True).start()
        else:
            engine = k.Engine.open(path)
            engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                           "body": json.dumps({"text": f"deploy key note {i}"})} for i in range(2000)])
            search = getattr(engine, call)
            daemons(4, lambda: search("deploy key", limit=50))
        print("main ends", flush=True)
        sys.exit(0)

    # Ctrl-C scenarios: a line "inside ..." tells the test when to send SIGINT.
    result = {}
    if scenario == "sigint-drain":
        # Bodies cut at 512 tokens: a backlog of several seconds even on many cores, longer
        # than the signal may take to arrive on a busy machine.
        engine = open_with_backlog(40)
        # Without forced switches the reporter runs only once the drain has given up the
        # interpreter lock, that is inside the call.
        sys.setswitchinterval(60)
        calling = threading.Event()
        def report_inside():
            calling.wait()
            print("inside drain", flush=True)
        threading.Thread(target=report_inside, daemon=True).start()
        calling.set()
        try:
            engine.drain(600)
            result["outcome"] = "returned"
        except KeyboardInterrupt:
            result["outcome"] = "KeyboardInterrupt"
        sys.setswitchinterval(0.005)
        result["pending"] = k.read_embedding_readiness(engine).pending_count
    else:
        # The extractor answers its first request, then reports "inside <pid>" on the
        # shared standard error when the second arrives and sleeps.
        extractor = textwrap.dedent("""
            import json, os, sys, time
            hello = json.loads(sys.stdin.readline())
            print(json.dumps({"type": "ready", "protocol": hello["protocol"], "schema_version": 1,
                              "max_docs_per_request": 1}), flush=True)
            first = json.loads(sys.stdin.readline())
            print(json.dumps({"type": "result", "request_id": first["request_id"],
                              "entities": [{"name": "Alice", "type": "person"}, {"name": "Acme", "type": "org"}],
                              "edges": [{"from_entity": "Alice", "to_entity": "Acme", "relation": "works_at"}]}),
                  flush=True)
            sys.stdin.readline()
            sys.stderr.write("inside %d\\n" % os.getpid())
            sys.stderr.flush()
            time.sleep(600)
        """)
        engine = k.Engine.open(path)
        documents = [{"source_doc_id": "doc-1", "body": "Alice works_at Acme"},
                     {"source_doc_id": "doc-2", "body": "Bob works_at Globex"}]
        try:
            engine.ingest_with_extractor([sys.executable, "-c", extractor], documents)
            result["outcome"] = "returned"
        except KeyboardInterrupt:
            result["outcome"] = "KeyboardInterrupt"
        result["people"] = sorted(n.body for n in k.read_list(engine, "person"))
        result["write_rows"] = engine.counters().write_rows
        result["children"] = children()

    # The engine goes on working.
    engine.write([{"kind": "note", "logical_id": "after", "source_id": "s", "body": json.dumps({"text": "after"})}])
    result["usable"] = k.read_get(engine, "after") is not None
    print(json.dumps(result), flush=True)
    # Closing would wait for the embedding jobs in hand; the checks are done.
    os._exit(0)
    '''
)


def start(scenario, db_path, pin=None):
    env = dict(os.environ)
    if pin is not None:
        env["PIN"] = json.dumps(pin)
    return subprocess.Popen([sys.executable, "-c", SCENARIO, scenario, str(db_path)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def line_reader(proc):
    """A queue receiving the process's output lines, then None at its end."""
    lines = queue.Queue()

    def read():
        for line in proc.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return lines


def next_line(lines, seconds, seen):
    try:
        line = lines.get(timeout=seconds)
    except queue.Empty:
        pytest.fail(f"no output within {seconds} s; so far: {''.join(seen)}")
    if line is None:
        pytest.fail(f"the program ended early: {''.join(seen)}")
    seen.append(line)
    return line


def embedder_pin(request):
    """The arguments that point a subprocess's default embedder at all-MiniLM-L6-v2, with the
    hub snapshot and model cache of `minilm_default` in the environment."""
    request.getfixturevalue("minilm_default")
    return [MODEL_ID, REVISION, *request.getfixturevalue("digests"), "mean"]


@pytest.mark.parametrize("call", [
    "search_text_only",
    "search",
    pytest.param("drain", marks=needs_minilm),
])
def test_the_interpreter_exits_cleanly_while_daemon_threads_are_inside_calls(request, tmp_path, call):
    pin = embedder_pin(request) if call == "drain" else None
    # A crash here used to come in nearly every run; three runs show it.
    for run in range(3):
        db_path = tmp_path / f"run{run}.db"
        proc = start(f"exit-{call}", db_path, pin)
        try:
            out, _ = proc.communicate(timeout=120)
        finally:
            proc.kill()
        assert proc.returncode == 0, f"run {run}: exit status {proc.returncode}\n{out}"
        assert out.endswith("main ends\n"), out
        # The engine, kept alive by the daemon threads, was closed at the end: its
        # connections are gone and with them the write-ahead log.
        assert not os.path.exists(f"{db_path}-wal")


@pytest.mark.parametrize("call", [
    pytest.param("drain", marks=needs_minilm),
    "ingest_with_extractor",
])
def test_ctrl_c_interrupts_a_waiting_call_and_leaves_the_engine_usable(request, tmp_path, call):
    pin = embedder_pin(request) if call == "drain" else None
    proc = start("sigint-drain" if call == "drain" else "sigint-ingest", tmp_path / "memory.db", pin)
    seen = []
    try:
        lines = line_reader(proc)
        while not next_line(lines, 120, seen).startswith("inside"):
            pass
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        # The call ends at the next look at the signal handlers (every 50 ms), not when
        # the drain or the child would have ended; the bound here is generous.
        line = next_line(lines, 30, seen)
        delay = time.monotonic() - sent
        try:
            result = json.loads(line)
        except ValueError:
            pytest.fail("".join(seen))
        assert proc.wait(timeout=30) == 0, "".join(seen)
    finally:
        proc.kill()
        proc.wait()
    assert result["outcome"] == "KeyboardInterrupt", seen
    assert delay < 5.0, f"KeyboardInterrupt came {delay:.2f} s after the signal"
    assert result["usable"] is True
    if call == "drain":
        assert result["pending"] > 0  # the drain ended before the backlog did
    else:
        # The answered document is written whole, the interrupted one not at all, and the
        # extractor child is killed and reaped.
        assert result["people"] == ["Alice"]
        assert result["write_rows"] == 3
        assert result["children"] == []
