"""Ctrl-C during erase_source: before the commit it stops the erasure at once and leaves
every row in place, the engine usable; after the commit the erasure runs to its end and
stands, and the call raises KeyboardInterrupt all the same, carrying the erasure's report.
Each scenario runs in a subprocess whose exit status and output are checked."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

SCENARIO = textwrap.dedent(
    r'''
    import json, os, random, signal, subprocess, sys, threading, time
    import korvane
    from korvane import _korvane as k

    scenario, path, nodes, sink_lines = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    handler = sys.argv[5] if len(sys.argv) > 5 else "raise"
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random(5)
    word = lambda: "".join(rng.choice("bcdfghjkmnpqrstvwxz") for _ in range(8))
    engine = k.Engine.open(path)
    for start in range(0, nodes, 1000):
        engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                       "body": json.dumps({"text": f"marker{i}x " + " ".join(word() for _ in range(40))})}
                      for i in range(start, min(nodes, start + 1000))])
    k.erase_source(engine, "nobody")
    if sink_lines:
        sink = path + ".telemetry"
        with open(sink, "w") as out:
            for i in range(sink_lines):
                out.write(json.dumps({"pad": "p" * 200, "result_stable_ids": [f"l:x{i}"]}) + "\n")
        engine.enable_telemetry(sink)

    COUNT = ("import sqlite3, sys; c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True); "
             "print(c.execute(\"SELECT COUNT(*) FROM canonical_nodes WHERE source_id = 's'\").fetchone()[0])")
    def rows_on_disk():
        # Read from another process: never a second SQLite library in this one.
        return int(subprocess.run([sys.executable, "-c", COUNT, path], capture_output=True, text=True).stdout)

    sent = {}
    def send():
        if scenario == "before-commit":
            time.sleep(0.1)
        else:
            while rows_on_disk() != 0:
                pass
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=send, daemon=True).start()

    if handler == "close":
        # The usual SIGTERM handler's first half: it closes the engine and returns.
        calling = [True]
        handled = {}
        def close_engine(*_):
            handled["during the call"] = calling[0]
            engine.close()
        signal.signal(signal.SIGINT, close_engine)
        result = {}
        try:
            result["nodes_excised"] = k.erase_source(engine, "s").nodes_excised
            result["outcome"] = "returned"
        except k.ClosingError:
            result["outcome"] = "ClosingError"
        calling[0] = False
        time.sleep(1.0)  # a signal the call did not take is handled here
        result["handled"] = handled
        result["rows_on_disk"] = rows_on_disk()
        try:
            engine.search_text_only("marker0x")
            result["closed"] = False
        except k.ClosingError:
            result["closed"] = True
        print(json.dumps(result), flush=True)
        sys.exit(0)

    report = None
    result = {}
    try:
        report = k.erase_source(engine, "s")
        result["outcome"] = "returned"
        time.sleep(1.0)  # a signal the call did not take raises here
    except KeyboardInterrupt as interrupt:
        result["outcome"] = "KeyboardInterrupt" if report is None else "after the call"
        result["delay"] = time.monotonic() - sent["at"]
        if hasattr(interrupt, "erasure_report"):
            report = interrupt.erasure_report
            result["carried"] = True
    result["nodes_excised"] = report.nodes_excised if report else None
    result["rows_kept"] = sum(k.read_get(engine, f"n{i}") is not None for i in range(nodes))
    result["found"] = len(engine.search_text_only("marker0x").results)
    if result["rows_kept"]:
        result["second"] = k.erase_source(engine, "s").nodes_excised
    engine.close()
    print(json.dumps(result), flush=True)
    '''
)


def run(tmp_path, scenario, nodes, sink_lines, name, handler="raise"):
    proc = subprocess.run([sys.executable, "-c", SCENARIO, scenario, str(tmp_path / name), str(nodes),
                           str(sink_lines), handler], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_ctrl_c_before_the_commit_stops_the_erasure_and_keeps_every_row(tmp_path):
    # 20,000 long notes: their erasure lasts well beyond the 0.1 s after which the signal comes.
    result = run(tmp_path, "before-commit", 20000, 0, "before.db")
    assert result["outcome"] == "KeyboardInterrupt" and not result.get("carried"), result
    # The call ends at the next look at the signal handlers (every 50 ms); the bound is wide.
    assert result["delay"] < 5.0, result
    assert result["rows_kept"] == 20000 and result["found"] == 1, result
    assert result["second"] == 20000, result


def test_ctrl_c_after_the_commit_raises_with_the_report_of_the_erasure_that_stands(tmp_path):
    # The signal comes once the erasure's rows are gone for another process, while the
    # redaction of a large telemetry file still runs; a round where it came only after the
    # call had returned shows nothing and is run again with a larger file.
    for attempt, lines in enumerate((200_000, 500_000, 1_000_000)):
        result = run(tmp_path, "after-commit", 500, lines, f"after{attempt}.db")
        assert result["outcome"] != "returned", f"the Ctrl-C was lost: {result}"
        if result["outcome"] == "KeyboardInterrupt":
            break
    else:
        pytest.skip("the signal never landed inside the call")
    assert result.get("carried"), f"the KeyboardInterrupt does not carry the erasure's report: {result}"
    assert result["nodes_excised"] == 500 and result["rows_kept"] == 0 and result["found"] == 0, result


def test_a_handler_that_closes_the_engine_and_returns(tmp_path):
    # Before the commit the erasure rolls back and raises ClosingError; once it has
    # committed it runs to its end and returns its report. Either way the engine is closed.
    before = run(tmp_path, "before-commit", 20000, 0, "close-before.db", handler="close")
    assert before["handled"] == {"during the call": True}, before
    assert before["outcome"] == "ClosingError" and before["rows_on_disk"] == 20000 and before["closed"], before
    for attempt, lines in enumerate((200_000, 500_000, 1_000_000)):
        after = run(tmp_path, "after-commit", 500, lines, f"close-after{attempt}.db", handler="close")
        if after["handled"] == {"during the call": True}:
            break
    else:
        pytest.skip("the signal never landed inside the call")
    assert after["outcome"] == "returned" and after["nodes_excised"] == 500, after
    assert after["rows_on_disk"] == 0 and after["closed"], after
