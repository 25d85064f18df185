"""Signal handlers that call the engine. Calls that wait run Python's signal handlers, also
while they hold the engine's writer lock (configure_projections) or its projection commit
hold (erase_source, purge): no handler can hang such a call. A handler's call that needs a
lock its own thread holds is refused at once with OverloadedError; close() from a handler
stops the running call, which closes the engine; whatever the handler raises reaches the
caller, also once an erasure has committed (the exception then carries the erasure's
report). Every scenario runs in a subprocess with a time-out; its exit status is the one
its handler chose."""

import json
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import pytest

NODES = 60_000
WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu".split()

BUILD = textwrap.dedent(
    r'''
    import json, sys
    from korvane import _korvane as k
    path, nodes, words = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
    engine = k.Engine.open(path)
    for start in range(0, nodes, 10_000):
        engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                       "body": json.dumps({"text": " ".join(words[(i + j) % len(words)] for j in range(12)),
                                           "tag": f"t{i % 7}"})} for i in range(start, start + 10_000)])
    # A deleted node with as many versions: its purge removes them all.
    for start in range(0, nodes, 10_000):
        engine.write([{"kind": "note", "logical_id": "hub", "source_id": "h",
                       "body": json.dumps({"text": f"hub version {i} " + " ".join(words[:6])})}
                      for i in range(start, start + 10_000)])
    k.transition(engine, "hub", "deleted")
    engine.close()
    '''
)

# argv: handler, call, database path, and when SIGALRM comes: a delay in seconds (a timer
# started right before the call), or the lock whose taking by the call sends it ("writer",
# "commit hold"), so that its handler runs at the call's next look at the handlers, inside
# the call. Every outcome ends with an exit status.
SCENARIO = textwrap.dedent(
    r'''
    import json, os, signal, sys, time
    from korvane import _korvane as k

    handler_name, call, path, when = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    delay = 0.0 if when in ("writer", "commit hold") else float(when)
    engine = k.Engine.open(path)
    TAG = [k.ProjectionSpec("tag", ["filterable"])]
    state = {"returned": False}

    def report(**fields):
        print(json.dumps(dict(fields, call_returned=state["returned"])), flush=True)

    def close_and_exit(*_):
        engine.close()
        report(handler="closed")
        raise SystemExit(3)

    def write_from_handler(*_):
        report(handler="writing")
        engine.write([{"kind": "note", "logical_id": "late", "source_id": "late", "body": "{}"}])
        report(handler="wrote")  # went through: the call did not hold the writer
        raise SystemExit(6)

    def configure_from_handler(*_):
        try:
            k.configure_projections(engine, TAG)
        except k.OverloadedError as error:
            report(handler="refused", message=str(error))
            raise SystemExit(5)
        report(handler="configured")
        raise SystemExit(6)

    HANDLERS = {"close-exit": close_and_exit, "write": write_from_handler, "configure": configure_from_handler}
    CALLS = {
        "configure_projections": lambda: k.configure_projections(engine, TAG),
        "erase_source": lambda: k.erase_source(engine, "s"),
        "purge": lambda: k.purge(engine, "hub"),
        "transition": lambda: k.transition(engine, "n1", "deleted"),
        "search": lambda: engine.search("alpha beta", limit=10, explain=True),
        "write": lambda: engine.write([{"kind": "note", "logical_id": f"w{i}", "source_id": "w",
                                         "body": json.dumps({"text": f"written {i}"})} for i in range(20_000)]),
    }
    signal.signal(signal.SIGALRM, HANDLERS[handler_name])
    try:
        if delay:
            signal.setitimer(signal.ITIMER_REAL, delay)
        else:
            k._signal_when_lock_taken_for_test(engine, when, signal.SIGALRM)
        CALLS[call]()
        state["returned"] = True
        time.sleep(delay + 30)  # the handler runs here if the call ended first
    except k.OverloadedError as error:
        report(caller="OverloadedError", message=str(error))
        raise SystemExit(4)
    report(caller="no signal")
    raise SystemExit(0)
    '''
)


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("signals") / "memory.db"
    subprocess.run([sys.executable, "-c", BUILD, str(path), str(NODES), " ".join(WORDS)], check=True, timeout=900)
    return path


def run_scenario(large_file, tmp_path, handler, call, when):
    path = tmp_path / "memory.db"
    shutil.copyfile(large_file, path)
    try:
        proc = subprocess.run([sys.executable, "-c", SCENARIO, handler, call, str(path), str(when)],
                              capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the process hung: {expired.stdout!r} {expired.stderr!r}")
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    return proc, lines, path


def database_counts(path):
    """What the file holds, read once the process that used it has ended."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        one = lambda sql: db.execute(sql).fetchone()[0]
        return {
            "registry": one("SELECT COUNT(*) FROM _korvane_projection_registry"),
            "tag_rows": one("SELECT COUNT(*) FROM canonical_attributes WHERE attr_name = 'tag'"),
            "notes_of_s": one("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 's'"),
            "hub_versions": one("SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'hub'"),
            "written": one("SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 'w'"),
            "integrity": one("PRAGMA quick_check"),
        }


CALLS = ["configure_projections", "erase_source", "purge", "transition", "search", "write"]


@pytest.mark.parametrize("delay", [0.05, 0.3])
@pytest.mark.parametrize("call", CALLS)
def test_a_handler_that_closes_and_exits_ends_the_process_with_its_status(large_file, tmp_path, call, delay):
    proc, lines, path = run_scenario(large_file, tmp_path, "close-exit", call, delay)
    assert proc.returncode == 3, proc.stdout + proc.stderr
    assert lines and lines[-1]["handler"] == "closed", proc.stdout
    if delay == 0.05 and call in ("configure_projections", "erase_source", "purge"):
        # These take a quarter of a second or more here: the handler ran inside them.
        assert not lines[-1]["call_returned"], proc.stdout
    counts = database_counts(path)
    # Whole or nothing, and the file sound.
    assert counts["integrity"] == "ok", counts
    assert (counts["registry"], counts["tag_rows"]) in ((0, 0), (1, NODES)), counts
    assert counts["notes_of_s"] in (0, NODES), counts
    assert counts["hub_versions"] in (0, NODES), counts
    assert counts["written"] in (0, 20_000), counts
    print(f"{call} at {delay} s: the handler ran {'after' if lines[-1]['call_returned'] else 'inside'} the call")


def test_a_write_from_a_handler_inside_configure_projections_is_refused_and_raised(large_file, tmp_path):
    proc, lines, path = run_scenario(large_file, tmp_path, "write", "configure_projections", "writer")
    assert proc.returncode == 4, proc.stdout + proc.stderr
    refusal = lines[-1]
    assert refusal["caller"] == "OverloadedError" and not refusal["call_returned"], refusal
    assert refusal["message"].startswith("engine overloaded: "), refusal
    assert "holds its writer lock" in refusal["message"] and "signal handler" in refusal["message"], refusal
    counts = database_counts(path)
    assert (counts["registry"], counts["tag_rows"]) == (0, 0), counts


def test_configure_projections_from_a_handler_inside_an_erasure_is_refused(large_file, tmp_path):
    proc, lines, path = run_scenario(large_file, tmp_path, "configure", "erase_source", "commit hold")
    assert proc.returncode == 5, proc.stdout + proc.stderr
    refusal = lines[-1]
    assert refusal["handler"] == "refused" and not refusal["call_returned"], refusal
    assert "holds its projection commit hold" in refusal["message"], refusal
    counts = database_counts(path)
    assert counts["registry"] == 0 and counts["notes_of_s"] in (0, NODES), counts


# argv: database path, rows, telemetry lines, rounds. Erases the rows of source "s" once
# unsignalled to time it, then once per round with SIGALRM set at a point spread over that
# duration and a little past it, and as many rounds again spread over its last part, where
# the erasure ends between two looks at the handlers; the handler raises its own exception. Prints one JSON
# line per round: where the exception surfaced and what the file holds.
SWEEP = textwrap.dedent(
    r'''
    import json, signal, sys, time
    from korvane import _korvane as k

    path, rows, sink_lines, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

    class Boom(Exception):
        pass

    def boom(*_):
        raise Boom()

    signal.signal(signal.SIGALRM, boom)
    engine = k.Engine.open(path)
    sink = path + ".telemetry"
    with open(sink, "w") as out:
        for i in range(sink_lines):
            out.write(json.dumps({"pad": "p" * 150, "result_stable_ids": [f"l:x{i}"]}) + "\n")
    engine.enable_telemetry(sink)

    def fill():
        for start in range(0, rows, 10_000):
            engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                           "body": json.dumps({"text": f"note {i} " + "lorem ipsum dolor " * 6})}
                          for i in range(start, min(rows, start + 10_000))])

    def present():
        return sum(node is not None for node in k.read_get_many(engine, [f"n{i}" for i in range(rows)]))

    fill()
    started = time.monotonic()
    k.erase_source(engine, "s")
    duration = time.monotonic() - started
    print(json.dumps({"duration": duration}), flush=True)
    spread = [duration * 1.2 * (r + 0.5) / rounds for r in range(rounds)]
    ending = [duration * (0.8 + 0.3 * (r + 0.5) / rounds) for r in range(rounds)]
    for at in spread + ending:
        if present() == 0:
            fill()
        result = {"at": at}
        returned = False
        try:
            signal.setitimer(signal.ITIMER_REAL, at)
            report = k.erase_source(engine, "s")
            returned = True
            result["returned_excised"] = report.nodes_excised
            time.sleep(at + 30)
            result["surfaced"] = "nowhere"
        except Boom as error:
            result["surfaced"] = "after the call" if returned else "from the call"
            if hasattr(error, "erasure_report"):
                result["report_excised"] = error.erasure_report.nodes_excised
        signal.setitimer(signal.ITIMER_REAL, 0)
        result["present"] = present()
        print(json.dumps(result), flush=True)
    engine.close()
    '''
)


def test_every_handler_exception_reaches_the_caller_across_an_erasure(tmp_path):
    rows, rounds = 40_000, 14
    proc = subprocess.run([sys.executable, "-c", SWEEP, str(tmp_path / "sweep.db"), str(rows), "100000",
                           str(rounds)], capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    print(f"unsignalled erasure: {lines[0]['duration']:.2f} s")
    where = {}
    for result in lines[1:]:
        surfaced = result["surfaced"]
        assert surfaced != "nowhere", f"the handler's exception was lost: {result}"
        if surfaced == "from the call" and "report_excised" in result:
            kind = "raised after the commit, with the report"
            assert result["report_excised"] == rows and result["present"] == 0, result
        elif surfaced == "from the call":
            kind = "raised before the commit"
            assert result["present"] == rows, result
        else:
            kind = "raised after the call returned"
            assert result["returned_excised"] == rows and result["present"] == 0, result
        where.setdefault(kind, []).append(round(result["at"], 3))
    print(json.dumps(where, indent=1))
    assert len(lines) == 2 * rounds + 1
    # The sweep covered both sides of the commit.
    assert "raised before the commit" in where and "raised after the commit, with the report" in where, where
