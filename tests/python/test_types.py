"""The package's type information: the stub agrees with the module, mypy --strict accepts a
typed program that uses it, and it reports a misspelt name and every malformed write item;
the write item types exist at run time."""

import os
import pathlib
import subprocess
import sys

import pytest

import korvane

PACKAGE_PARENT = pathlib.Path(korvane.__file__).resolve().parents[1]

TYPED_PROGRAM = '''
import json
import pathlib

import korvane


def remember(directory: pathlib.Path, texts: list[str]) -> list[str]:
    with korvane.Engine.open(directory / "memory.db") as engine:
        receipt = engine.write([
            {"kind": "note", "logical_id": "n1", "source_id": "chat-1", "body": json.dumps({"text": texts[0]})},
            {"node": {"kind": "todo", "source_id": "chat-1", "state": "pending"}},
            {"edge": {"kind": "mentions", "from": "n1", "to": "alice", "source_id": "chat-1"}},
        ])
        built: list[korvane.WriteItem] = [
            {"kind": "note", "source_id": "chat-2", "body": json.dumps({"text": t})} for t in texts
        ]
        notes: list[korvane.NodeFields] = [{"kind": "note", "source_id": "chat-3"}]
        cursors: list[int] = receipt.row_cursors + engine.write(built).row_cursors + engine.write(notes).row_cursors
        result = engine.search("hello", limit=5, view=korvane.ReadView(valid_as_of=None))
        bodies = [hit.body for hit in result.results if hit.id.space == "logical" and hit.score > 0]
        node = korvane.read_get(engine, "n1")
        if node is not None:
            bodies.append(node.body)
        korvane.configure_projections(engine, [korvane.ProjectionSpec("meaning", ["searchable"], vector=True)])
        report = korvane.erase_source(engine, "chat-1")
        assert report.nodes_excised + len(cursors) > 0
        try:
            korvane.Engine.open(str(directory / "memory.db"))
        except korvane.DatabaseLockedError as locked:
            assert locked.holder_pid is None or locked.holder_pid > 0
        except korvane.EngineError:
            raise
        return bodies
'''

TYPO_PROGRAM = '''
import korvane

with korvane.Engine.open("memory.db") as engine:
    engine.serch("hello")
'''


def run(args, cwd):
    env = dict(os.environ, MYPYPATH=str(PACKAGE_PARENT), PYTHONPATH=str(PACKAGE_PARENT))
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def test_the_stub_lists_every_name_signature_and_field_of_the_module(tmp_path):
    out = run(["mypy.stubtest", "korvane", "--mypy-config-file", os.devnull], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_strict_mypy_accepts_the_stub_and_a_typed_program_and_catches_a_typo(tmp_path):
    (tmp_path / "typed.py").write_text(TYPED_PROGRAM)
    (tmp_path / "typo.py").write_text(TYPO_PROGRAM)
    stub = PACKAGE_PARENT / "korvane" / "__init__.pyi"
    strict = ["mypy", "--strict", "--no-incremental", "--config-file", os.devnull]
    good = run([*strict, str(stub), "typed.py"], tmp_path)
    assert good.returncode == 0, good.stdout + good.stderr
    typo = run([*strict, "typo.py"], tmp_path)
    assert typo.returncode == 1
    assert 'typo.py:5: error: "Engine" has no attribute "serch"; maybe "search"?' in typo.stdout


# Wrong calls, one per line, each with what mypy --strict says about it.
WRONG_CALLS = [
    ('engine.write([{"kind": "note", "sourec_id": "chat-1", "body": "{}"}])', "List item 0 has incompatible type"),
    ('engine.write([{"kind": "note", "body": "{}"}])', "List item 0 has incompatible type"),
    ('engine.write([{"kind": "note", "source_id": "chat-1", "body": {"text": "hello"}}])',
     'TypedDict item "body" has type "str | None"'),
    ('engine.write([{"node": {"kind": "note", "logical_id": "n1"}}])', 'Missing key "source_id"'),
    ('engine.write([{"edge": {"kind": "mentions", "from": "a", "to": "b"}}])', 'Missing key "source_id"'),
    ('engine.write([{"node": {"kind": "note", "source_id": "s", "state": "deleted"}}])',
     'TypedDict item "state" has type'),
    ('engine.write([{"op_store": {"collection": "c", "record_key": "r"}}])', 'Missing key "body"'),
    ('engine.write([{"kind": "note", "source_id": "s", "valid_from": "yesterday"}])',
     'TypedDict item "valid_from" has type "int | None"'),
    ("engine.write(untyped)", 'Argument 1 to "write" of "Engine" has incompatible type "list[dict[str, str]]"'),
]


def test_strict_mypy_reports_every_malformed_write_item(tmp_path):
    header = ["import korvane", "", 'engine = korvane.Engine.open("memory.db")',
              'untyped = [{"kind": "note", "source_id": "s"}]']
    (tmp_path / "wrong.py").write_text("\n".join(header + [call for call, _ in WRONG_CALLS]) + "\n")
    out = run(["mypy", "--strict", "--no-incremental", "--config-file", os.devnull, "wrong.py"], tmp_path)
    errors = {}
    for line in out.stdout.splitlines():
        if line.startswith("wrong.py:") and ": error: " in line:
            errors.setdefault(int(line.split(":")[1]), []).append(line)
    first = len(header) + 1
    for number, (call, reported) in enumerate(WRONG_CALLS, start=first):
        assert any(reported in error for error in errors.get(number, [])), (call, out.stdout)
    assert set(errors) == set(range(first, first + len(WRONG_CALLS))), out.stdout


@pytest.mark.parametrize("name, required", [
    ("NodeFields", {"kind", "source_id"}),
    ("NodeItem", {"node"}),
    ("EdgeFields", {"kind", "from", "to", "source_id"}),
    ("EdgeItem", {"edge"}),
    ("OpStoreFields", {"collection", "record_key", "body"}),
    ("OpStoreItem", {"op_store"}),
    ("AdminSchemaFields", {"name", "kind", "schema_json"}),
    ("AdminSchemaItem", {"admin_schema"}),
])
def test_the_write_item_types_exist_at_run_time(name, required):
    item_type = getattr(korvane, name)
    assert name in korvane.__all__
    assert item_type.__required_keys__ == required
    assert item_type.__module__ == "korvane.write_items"
    assert getattr(korvane.WriteItem, "__args__", ()) == (korvane.NodeFields, korvane.NodeItem, korvane.EdgeItem,
                                                          korvane.OpStoreItem, korvane.AdminSchemaItem)
