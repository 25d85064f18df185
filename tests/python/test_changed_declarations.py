"""Files whose declarations another program changed: projection registry rows that no
configuration stores are refused at open with CorruptionError naming the file, the table,
the projection, the rule it breaks and the statement that removes it (after which the file
opens); a node in a state the engine does not know is named with that state by
transition, and removed by purge."""

import json
import re
import subprocess
import sys
import textwrap

import pytest

# Runs statements on the file from another process: argv path; on standard input a JSON
# list of [statement, parameters] pairs.
EXECUTE = textwrap.dedent(
    r'''
    import json, sqlite3, sys
    with sqlite3.connect(sys.argv[1]) as db:
        for statement, parameters in json.load(sys.stdin):
            db.execute(statement, [bytes.fromhex(p[4:]) if isinstance(p, str) and p.startswith("hex:") else p
                                   for p in parameters])
    '''
)


def execute(path, *statements):
    subprocess.run([sys.executable, "-c", EXECUTE, str(path)], input=json.dumps([[s, list(p)] for s, p in statements]),
                   text=True, check=True, timeout=120)


INSERT = ("INSERT INTO _korvane_projection_registry (name, roles, fts_tokenizer, vector_embedder, vector_declared, "
          "source) VALUES (?, ?, ?, NULL, 0, ?)")

# name: (statements that damage the registry, the projection named, the rule broken).
DAMAGE = {
    "empty source": ([("UPDATE _korvane_projection_registry SET source = '[]'", ())], '"title"',
                     "its source path is empty"),
    "quote in a source key": ([("UPDATE _korvane_projection_registry SET source = ?", ('["meta\\"","title"]',))],
                              '"title"', 'its source path holds the key "meta\\""'),
    "source nested 200,000 deep": ([("UPDATE _korvane_projection_registry SET source = ?",
                                     ("[" * 200_000 + "]" * 200_000,))],
                                   '"title"', "is not a JSON array of strings"),
    "empty name": ([(INSERT, ("", "filterable", None, None))], '""', "its name is not a valid projection name"),
    "name that is not UTF-8": ([("INSERT INTO _korvane_projection_registry (name, roles) VALUES (CAST(? AS TEXT), "
                                 "'filterable')", ("hex:6eff",))], '"n', "its name is not valid UTF-8"),
    "no roles": ([("UPDATE _korvane_projection_registry SET roles = 'sortable'", ())], '"title"',
                 "it declares no roles"),
    "20 filterable projections": ([(INSERT, (f"p{i:02}", "filterable", None, None)) for i in range(19)],
                                  '"p12"', "20 filterable projections, where at most 13"),
    "2,000 searchable projections": ([(INSERT, (f"p{i:04}", "searchable", None, None)) for i in range(2000)],
                                     '"p0063" (rowid 65)', "2001 projections, where at most 64 projections fit one "
                                                           "registry"),
}


@pytest.fixture
def declared_file(k, tmp_path):
    """A file with one filterable projection "title" read from ["meta", "title"], and a node."""
    path = tmp_path / "memory.db"
    with k.Engine.open(str(path)) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("title", ["filterable"], source=["meta", "title"])])
        engine.write([{"kind": "note", "logical_id": "n", "source_id": "s",
                       "body": json.dumps({"meta": {"title": "hello"}})}])
    return path


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_registry_row_no_configuration_stores_is_refused_at_open_and_named(k, declared_file, damage):
    statements, projection, rule = DAMAGE[damage]
    execute(declared_file, *statements)
    with pytest.raises(k.CorruptionError) as refused:
        k.Engine.open(str(declared_file))
    message = str(refused.value)
    assert refused.value.stage == "SchemaProbe"
    for part in (str(declared_file), "_korvane_projection_registry", f"projection {projection}", rule):
        assert part in message, message
    assert len(message) < 1500, message

    # The statement the message gives removes what is wrong; the file then opens, writes,
    # and takes the projection declared again.
    removal = re.search(r"\((DELETE FROM _korvane_projection_registry WHERE [^;]*);", message).group(1)
    execute(declared_file, (removal, ()))
    with k.Engine.open(str(declared_file)) as engine:
        engine.write([{"kind": "note", "logical_id": "m", "source_id": "s",
                       "body": json.dumps({"meta": {"title": "again"}})}])
        k.configure_projections(engine, [k.ProjectionSpec("title", ["filterable"], source=["meta", "title"])],
                                drop=["title"])
        assert "title" in [spec.name for spec in k.read_projections(engine)]


def test_a_node_in_an_unknown_state_is_named_by_transition_and_removed_by_purge(k, tmp_path, db_rows):
    path = tmp_path / "memory.db"
    with k.Engine.open(str(path)) as engine:
        engine.write([{"kind": "note", "logical_id": "z", "source_id": "s", "body": "{}"},
                      {"kind": "note", "logical_id": "other", "source_id": "s", "body": "{}"},
                      {"edge": {"kind": "knows", "from": "z", "to": "other", "source_id": "s"}}])
    execute(path, ("UPDATE canonical_nodes SET state = 'zombie' WHERE logical_id = 'z'", ()))
    with k.Engine.open(str(path)) as engine:
        for target in ("deleted", "active"):
            with pytest.raises(k.StorageError) as refused:
                k.transition(engine, "z", target)
            assert 'node "z" has the stored state "zombie"' in str(refused.value)
            assert "purge removes it" in str(refused.value)
        assert k.purge(engine, "z") is None
        assert k.read_get(engine, "z") is None
        assert k.read_get(engine, "other") is not None
    assert db_rows(path, "SELECT COUNT(*) FROM canonical_nodes WHERE logical_id = 'z'") == [(0,)]
    assert db_rows(path, "SELECT COUNT(*) FROM canonical_edges WHERE from_id = 'z' OR to_id = 'z'") == [(0,)]
