"""A collection's JSON Schema is executed on every record written to it, and it comes
from the program that declares it or from a file someone else changed. Schemas of a few
kilobytes that could crash the process, hold a write for ever or take quadratic time are
refused or end with SchemaValidationError naming the limit they reached, both when
declared through the API and when another process stored them in the file. Each scenario
runs in a subprocess whose exit status is checked."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# argv: database path, "api" or "file", schema file, "main" or "small" (a 512 KiB thread).
# Through the API the schema is declared, then a record written; from a file the
# collection "c" is already declared there and only the record is written. Prints one JSON
# line: how each call ended.
SCENARIO = textwrap.dedent(
    r'''
    import json, sys, threading
    from korvane import _korvane as k
    path, mode, schema_file, stack = sys.argv[1:5]
    with open(schema_file) as f:
        schema = f.read()

    def outcome(call):
        try:
            call()
            return "ok"
        except k.EngineError as e:
            return f"{type(e).__name__}: {e}"

    def run(result):
        engine = k.Engine.open(path)
        if mode == "api":
            result["declare"] = outcome(lambda: engine.write(
                [{"admin_schema": {"name": "c", "kind": "latest_state", "schema_json": schema}}]))
        result["record"] = outcome(lambda: engine.write(
            [{"op_store": {"collection": "c", "record_key": "r", "body": json.dumps({"a": 1}), "schema_id": "c"}}]))
        engine.close()

    result = {}
    if stack == "small":
        threading.stack_size(512 * 1024)
        worker = threading.Thread(target=run, args=(result,))
        worker.start()
        worker.join()
    else:
        run(result)
    print(json.dumps(result), flush=True)
    '''
)

# Changes one stored value from another process (never the engine's own).
UPDATE = textwrap.dedent(
    r'''
    import sqlite3, sys
    with sqlite3.connect(sys.argv[1]) as db:
        db.execute("UPDATE operational_collections SET schema_json = ? WHERE name = 'c'", (open(sys.argv[2]).read(),))
    '''
)


def reference_chain(links, used_by_root=True):
    """r0 -> r1 -> ... -> r<links>, the root referring to r0 (or to nothing)."""
    definitions = {f"r{i}": {"$ref": f"#/definitions/r{i + 1}"} for i in range(links)}
    definitions[f"r{links}"] = {"type": "object"}
    schema = {"definitions": definitions}
    if used_by_root:
        schema["$ref"] = "#/definitions/r0"
    return schema


def doubling(combinator, leaf):
    """Sixty definitions, each applying the next one twice: 2^60 applications."""
    schema = {"$ref": "#/definitions/d0", "definitions": {}}
    for i in range(60):
        schema["definitions"][f"d{i}"] = {combinator: [{"$ref": f"#/definitions/d{i + 1}"}] * 2}
    schema["definitions"]["d60"] = leaf
    return schema


def nested_nots(levels):
    schema = {}
    for _ in range(levels):
        schema = {"not": schema}
    return schema


GAVE_UP = "SchemaValidationError: * gave up after 10000000 schema applications"
TOO_DEEP = "SchemaValidationError: * schemas applied to the same value, one through another"
TOO_LONG = "SchemaValidationError: * is longer than 65536 bytes"

# name: (schema through the API, schema stored in the file, stack, declaration, record).
# The declaration's outcome is that of the API; the record's is the same both ways.
CASES = {
    "reference chain": (reference_chain(8_000), reference_chain(20_000), "main", TOO_DEEP, None),
    "allOf doubling": (doubling("allOf", {}), doubling("allOf", {}), "main", "ok", GAVE_UP),
    "anyOf doubling": (doubling("anyOf", {"type": "string"}), doubling("anyOf", {"type": "string"}), "main",
                       "ok", GAVE_UP),
    "nesting at the limit on a 512 KiB thread": (nested_nots(510), nested_nots(510), "small", "ok", "ok"),
    "unused chain of 200,000 links": (reference_chain(200_000, False), reference_chain(200_000, False), "main",
                                      "ok", "ok"),
    "pattern of 2.6 MB": ({"pattern": "a" * 2_600_000}, {"pattern": "a" * 2_600_000}, "main", TOO_LONG, None),
}


def matches(outcome, expected):
    """`expected` is "ok", or a class name and the end of the message joined by " * "."""
    if expected == "ok":
        return outcome == "ok"
    head, tail = expected.split(" * ")
    return outcome.startswith(head) and tail in outcome


def run_scenario(path, mode, schema_file, stack):
    # Wide margins: every case ends in seconds, even under a sanitizer on a loaded machine.
    proc = subprocess.run([sys.executable, "-c", SCENARIO, str(path), mode, str(schema_file), stack],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert proc.returncode == 0, f"exit status {proc.returncode}: {proc.stdout[-2000:]}"
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("mode", ["api", "file"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_declared_schema_never_crashes_or_holds_a_write(k, tmp_path, case, mode):
    api_schema, file_schema, stack, declared, recorded = CASES[case]
    path = tmp_path / "memory.db"
    schema_file = tmp_path / "schema.json"
    schema_file.write_text(json.dumps(api_schema if mode == "api" else file_schema))
    if mode == "file":
        with k.Engine.open(str(path)) as engine:
            engine.write([{"admin_schema": {"name": "c", "kind": "latest_state", "schema_json": "{}"}}])
        subprocess.run([sys.executable, "-c", UPDATE, str(path), str(schema_file)], check=True, timeout=120)
    result = run_scenario(path, mode, schema_file, stack)
    if mode == "api":
        assert matches(result["declare"], declared), result
    if mode == "file" or declared == "ok":
        assert matches(result["record"], recorded or declared), result
    # However long the stored value, the message stays short and says how long it is.
    for outcome in result.values():
        assert len(outcome) < 1000, outcome[:1000]


# Ctrl-C comes as the write of a record begins; the record's validation would take 2^60
# applications (until its budget ends it): the call ends with KeyboardInterrupt, nothing of
# the batch is stored, and the engine then takes other writes.
CTRL_C = textwrap.dedent(
    r'''
    import json, os, signal, sys, threading
    from korvane import _korvane as k
    signal.signal(signal.SIGINT, signal.default_int_handler)
    path, schema = sys.argv[1], sys.argv[2]
    engine = k.Engine.open(path)
    engine.write([{"admin_schema": {"name": "c", "kind": "append_only_log", "schema_json": schema}},
                  {"admin_schema": {"name": "plain", "kind": "append_only_log", "schema_json": "{}"}}])
    sys.setswitchinterval(60)
    calling = threading.Event()
    def press_ctrl_c():
        calling.wait()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=press_ctrl_c, daemon=True).start()
    calling.set()
    try:
        engine.write([{"op_store": {"collection": "plain", "record_key": "before", "body": "{}"}},
                      {"op_store": {"collection": "c", "record_key": "r", "body": "{}", "schema_id": "c"}}])
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except k.EngineError as e:
        outcome = f"{type(e).__name__}: {e}"
    sys.setswitchinterval(0.005)
    engine.write([{"op_store": {"collection": "plain", "record_key": "after", "body": "{}"}}])
    stored = sorted(row.record_key for name in ("c", "plain") for row in k.read_collection(engine, name, limit=100))
    engine.close()
    print(json.dumps({"outcome": outcome, "stored": stored}), flush=True)
    '''
)


def test_ctrl_c_ends_a_long_validation_and_nothing_of_the_batch_is_kept(tmp_path):
    proc = subprocess.run([sys.executable, "-c", CTRL_C, str(tmp_path / "memory.db"),
                           json.dumps(doubling("allOf", {}))],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-2000:]
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result == {"outcome": "KeyboardInterrupt", "stored": ["after"]}, result
