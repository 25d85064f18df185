"""A memory file that another program changed: each damage is made with Python's sqlite3
in a process of its own, then the file is opened and driven by the engine. What the
engine cannot work on is refused at open, untouched, with a CorruptionError that names
the file, the table and how to set it right; what it can work around never reaches a
caller (a search returns no hit it cannot read, an erasure leaves none of the text it
erases), and an open holds about twice the largest body, not eight times."""

import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvane
from test_models import digests, minilm_default, needs_minilm  # noqa: F401 (fixtures)
from test_open_refusals import _refused_as_it_was, _sqlite

PACKAGE_PARENT = Path(korvane.__file__).resolve().parents[1]


def _notes(engine, count, source="s", prefix="n", word="kestrel"):
    engine.write([{"kind": "note", "source_id": source, "logical_id": f"{prefix}{i}",
                   "body": json.dumps({"text": f"{word} number {i}", "topic": f"t{i % 3}"})} for i in range(count)])


@pytest.fixture
def written(k, db_path):
    """A file of 20 notes from source "s" and 5 from source "other", closed."""
    with k.Engine.open(db_path) as engine:
        _notes(engine, 20)
        _notes(engine, 5, source="other", prefix="o", word="heron")
    return Path(db_path)


def _refused(k, path, *fragments):
    """The open is refused, leaving the folder as it was, with a CorruptionError of the
    schema that names the file and holds each fragment."""
    error = _refused_as_it_was(k, path)
    assert type(error) is k.CorruptionError, error
    assert (error.kind, error.stage) == ("SchemaInconsistent", "SchemaProbe")
    message = str(error)
    assert f'"{path}"' in message and message.endswith("; it was refused and left as it was"), message
    for fragment in fragments:
        assert fragment in message, message
    return message


# ---- what the engine did not make ---------------------------------------------------

KEEP_BODIES = "CREATE TABLE kept(body TEXT); CREATE TRIGGER keep_bodies BEFORE DELETE ON {table} BEGIN " \
              "INSERT INTO kept VALUES ('a copy'); END;"


@pytest.mark.parametrize("table", ["canonical_nodes", "search_index_content", "_korvane_open_state"])
def test_a_trigger_on_the_engines_tables_is_refused_until_dropped(k, written, table):
    _sqlite(written, KEEP_BODIES.format(table=table))
    _refused(k, written, f'a trigger on korvane\'s tables that korvane did not create (it creates none): '
                         f'"keep_bodies" on {table}', "keep what an erasure removes",
             f'(sqlite3 "{written}" \'DROP TRIGGER "keep_bodies";\')')
    _sqlite(written, "DROP TRIGGER keep_bodies;")
    with k.Engine.open(str(written)) as engine:
        assert len(engine.search_text_only("kestrel", limit=50).results) == 20


def test_a_trigger_that_copies_bodies_keeps_nothing_an_erasure_removes(k, written, db_rows):
    # Refused while it is there; a trigger on a table of the file's own is its business.
    _sqlite(written, "CREATE TABLE kept(body TEXT); CREATE TRIGGER keep_bodies BEFORE DELETE ON canonical_nodes "
                     "BEGIN INSERT INTO kept VALUES (old.body); END; CREATE TABLE mine(x); "
                     "CREATE TRIGGER on_mine AFTER INSERT ON mine BEGIN INSERT INTO kept VALUES (new.x); END;")
    message = _refused(k, written, '"keep_bodies" on canonical_nodes')
    assert "on_mine" not in message
    _sqlite(written, "DROP TRIGGER keep_bodies;")
    with k.Engine.open(str(written)) as engine:
        assert korvane.erase_source(engine, "s").nodes_excised == 20
    assert db_rows(written, "SELECT COUNT(*) FROM kept") == [(0,)]


def test_many_triggers_are_named_ten_at_a_time(k, written):
    _sqlite(written, " ".join(f"CREATE TRIGGER t{i:02} AFTER INSERT ON canonical_edges BEGIN SELECT 1; END;"
                              for i in range(12)))
    message = _refused(k, written, "carries 12 triggers", '"t09" on canonical_edges and 2 more', "Each would run")
    assert '"t10"' not in message


# ---- rows out of step ---------------------------------------------------------------

@pytest.mark.parametrize("value, shown", [
    ("'abc'", "the text 'abc'"), ("-write_cursor", "-5"), ("0", "0"), ("x'00ff'", "a blob of 2 bytes"),
    ("1e12 + 0.5", "1000000000000.5"),
])
def test_a_write_cursor_that_is_not_a_positive_integer_is_refused_naming_its_row(k, written, value, shown):
    _sqlite(written, f"UPDATE canonical_nodes SET write_cursor = {value} WHERE logical_id = 'n4'")
    ((rowid,),) = _rows(written, "SELECT rowid FROM canonical_nodes WHERE logical_id = 'n4'")
    _refused(k, written, f'a row of canonical_nodes (rowid {rowid}, logical id "n4") whose write cursor is {shown},',
             f"DELETE FROM canonical_nodes WHERE rowid = {rowid}")


def _rows(path, sql):
    code = "import json, sqlite3, sys\nprint(json.dumps(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchall()))"
    out = subprocess.run([sys.executable, "-c", code, str(path), sql], check=True, capture_output=True, text=True)
    return [tuple(row) for row in json.loads(out.stdout)]


def test_full_text_rows_whose_node_is_gone_are_never_a_hit(k, written):
    _sqlite(written, "DELETE FROM canonical_nodes WHERE logical_id IN ('n3', 'n7')")
    with k.Engine.open(str(written)) as engine:
        for search in (engine.search, engine.search_text_only):
            hits = search("kestrel", limit=50).results
            assert sorted(h.id.value for h in hits) == sorted(f"n{i}" for i in range(20) if i not in (3, 7))
        assert k.read_get(engine, "n3") is None
        # The deletion left the text behind; the next erasure that touches the tables is
        # not asked to find it, but a search never shows it.
        assert korvane.erase_source(engine, "other").nodes_excised == 5
        assert len(engine.search_text_only("kestrel", limit=50).results) == 18


def _erase_source(k, engine):
    assert k.erase_source(engine, "s").nodes_excised == 20
    return "kestrel"


def _purge(k, engine):
    k.transition(engine, "n5", "deleted")
    k.purge(engine, "n5")
    return "kestrel number 5"


@pytest.mark.parametrize("erase", [_erase_source, _purge], ids=["erase_source", "purge"])
@pytest.mark.parametrize("moved_to", ["(SELECT MAX(write_cursor) FROM canonical_nodes) + 1000",
                                      "(SELECT write_cursor FROM canonical_nodes WHERE logical_id = 'o1')"],
                         ids=["a cursor no row holds", "the cursor of a row of another source"])
def test_an_erasure_of_a_row_whose_cursor_was_moved_leaves_none_of_its_text(k, written, moved_to, erase):
    # n5's text was indexed under its own cursor; another program moves the row elsewhere.
    _sqlite(written, f"UPDATE canonical_nodes SET write_cursor = {moved_to} WHERE logical_id = 'n5'")
    if "o1" in moved_to:
        # Two rows hold one cursor: whose are the rows derived under it? Refused, naming
        # both, until the moved row has a cursor of its own (as the refusal says).
        ((rowid,),) = _rows(written, "SELECT rowid FROM canonical_nodes WHERE logical_id = 'n5'")
        with k.Engine.open(str(written)) as engine:
            with pytest.raises(k.CorruptionError) as info:
                erase(k, engine)
            assert "holds rows that share the write cursor" in str(info.value)
            assert f"canonical_nodes rowid {rowid}" in str(info.value)
        fresh = str(info.value).split("(for the first: ")[1][:-1]
        _sqlite(written, fresh[:fresh.rindex("WHERE rowid = ")] + f"WHERE rowid = {rowid}")
    with k.Engine.open(str(written)) as engine:
        erased_text = erase(k, engine)
        assert "n5" not in {h.id.value for h in engine.search_text_only("kestrel", limit=50).results}
        # The row of the other source keeps its text, its attribute rows and its vector row.
        assert sorted(h.id.value for h in engine.search_text_only("heron", limit=50).results) == [
            f"o{i}" for i in range(5)]
    for table in ("search_index_content", "search_index_v2_content"):
        assert _rows(written, f"SELECT COUNT(*) FROM {table} WHERE c0 LIKE '%{erased_text}%' OR "
                              f"c1 LIKE '%{erased_text}%'") == [(0,)]
        assert _rows(written, f"SELECT COUNT(*) FROM {table} WHERE c0 LIKE '%heron%' OR c1 LIKE '%heron%'") == [(5,)]


def test_a_dropped_unique_index_is_made_again_or_refused_with_the_ids_it_would_break(k, written):
    # Dropped, with nothing breaking it: the open makes it again.
    _sqlite(written, "DROP INDEX canonical_nodes_logical_active_idx;")
    k.Engine.open(str(written)).close()
    assert _rows(written, "SELECT sql LIKE 'CREATE UNIQUE INDEX%' FROM sqlite_schema "
                          "WHERE name = 'canonical_nodes_logical_active_idx'") == [(1,)]
    # Replaced by an index of the same name that lets two current rows in, which another
    # program then wrote: refused, naming the id, until one of them goes.
    _sqlite(written, "DROP INDEX canonical_nodes_logical_active_idx; "
                     "CREATE INDEX canonical_nodes_logical_active_idx ON canonical_nodes(logical_id); "
                     "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id, logical_id) "
                     "VALUES (1000, 'note', '{\"text\": \"kestrel twin\"}', 'x', 'n2');")
    _refused(k, written, "lacks the unique index canonical_nodes_logical_active_idx",
             "rows of canonical_nodes where superseded_at IS NULL now hold one logical_id more than once: 'n2' "
             "(2 rows)")
    # The rows set right, the index another program put under korvane's name is refused in
    # turn; dropped as the message says, it is made again.
    _sqlite(written, "DELETE FROM canonical_nodes WHERE write_cursor = 1000;")
    _refused(k, written, "holds the index canonical_nodes_logical_active_idx (on canonical_nodes) defined otherwise "
                         "than korvane defines it", '\'DROP INDEX "canonical_nodes_logical_active_idx";\'')
    _sqlite(written, "DROP INDEX canonical_nodes_logical_active_idx;")
    with k.Engine.open(str(written)) as engine:
        assert k.read_get(engine, "n2").body == json.dumps({"text": "kestrel number 2", "topic": "t2"})
        assert len(k.read_list(engine, kind="note", limit=100)) == 25
    assert _rows(written, "SELECT sql LIKE 'CREATE UNIQUE INDEX%' FROM sqlite_schema "
                          "WHERE name = 'canonical_nodes_logical_active_idx'") == [(1,)]


def test_a_version_marked_superseded_by_another_program_is_named_by_a_transition(k, written):
    _sqlite(written, "UPDATE canonical_nodes SET superseded_at = -7 WHERE logical_id = 'n1'")
    ((rowid,),) = _rows(written, "SELECT rowid FROM canonical_nodes WHERE logical_id = 'n1'")
    with k.Engine.open(str(written)) as engine:
        with pytest.raises(k.CorruptionError) as info:
            k.transition(engine, "n1", "deleted")
        assert (info.value.kind, info.value.stage) == ("SchemaInconsistent", None)
        message = str(info.value)
        assert message.startswith(f'corruption SchemaInconsistent (E_CORRUPT_SCHEMA): "{written}" holds versions of '
                                  'the logical id "n1" in canonical_nodes, none of them current')
        assert f"is marked superseded at -7" in message
        assert f"UPDATE canonical_nodes SET superseded_at = NULL WHERE rowid = {rowid}" in message
        # An id that was never written still says so.
        with pytest.raises(k.IllegalTransitionError, match="it was never written, or it was purged"):
            k.transition(engine, "never", "deleted")


# ---- korvane's tables, indexes and full-text settings as korvane made them --------------

@pytest.fixture(scope="module")
def memory(tmp_path_factory):
    """A real file, closed: notes of two sources under a filterable and searchable
    projection, newer versions of some, edges with bodies, an erasure of a third source."""
    path = tmp_path_factory.mktemp("memory") / "memory.db"
    with korvane.Engine.open(str(path)) as engine:
        korvane.configure_projections(engine, [korvane.ProjectionSpec("topic", ["filterable", "searchable"], fts=True)])
        _notes(engine, 20)
        _notes(engine, 5, source="other", prefix="o", word="heron")
        _notes(engine, 5, source="gone", prefix="g", word="plover")
        engine.write([{"kind": "note", "source_id": "s", "logical_id": f"n{i}",
                       "body": json.dumps({"text": f"kestrel again {i}", "topic": "t1"})} for i in range(3)])
        engine.write([{"edge": {"kind": "mentions", "from": f"n{i}", "to": f"o{i}", "source_id": "s",
                                "body": f"kestrel edge {i}"}} for i in range(5)])
        korvane.erase_source(engine, "gone")
    return path


def _copy_of(memory, folder):
    folder.mkdir(exist_ok=True)
    path = folder / "copy.db"
    shutil.copy(memory, path)
    return path


def _drive(k, path):
    """What a sequence of calls gives on the file: searches, reads, an erasure of "s", the
    same searches again; then the raw bytes of the erased word in the folder, closed."""
    with k.Engine.open(str(path)) as engine:
        seen = [sorted(h.id.value for h in engine.search_text_only(q, limit=50).results) for q in ("kestrel", "heron")]
        seen.append(sorted(h.id.value for h in engine.search("kestrel", attributes=[("topic", "t1")], limit=50).results))
        seen.append([k.read_get(engine, i).body for i in ("n1", "n5", "o2")])
        report = k.erase_source(engine, "s")
        seen.append((report.nodes_excised, report.edges_excised))
        seen += [sorted(h.id.value for h in engine.search_text_only(q, limit=50).results) for q in ("kestrel", "heron")]
    raw = sum(p.read_bytes().count(b"kestrel") for p in path.parent.iterdir() if p.is_file())
    return seen, raw


def _rebuilt(table, old, new):
    """Python code that makes `table` again with `old` replaced by `new` in its definition,
    keeping its rows and its indexes."""
    return (f"sql, = c.execute(\"SELECT sql FROM sqlite_schema WHERE name = '{table}'\").fetchone()\n"
            f"indexes = [r[0] for r in c.execute(\"SELECT sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = "
            f"'{table}' AND sql IS NOT NULL\")]\n"
            f"assert {old!r} in sql\n"
            f"c.executescript('ALTER TABLE {table} RENAME TO changed; ' + sql.replace({old!r}, {new!r}) + "
            f"'; INSERT INTO {table} SELECT * FROM changed; DROP TABLE changed; ' + '; '.join(indexes))\n")


def _change(path, code):
    """Runs `code` on a connection `c` to the file, in a process of its own."""
    program = "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], isolation_level=None)\n" + code + "c.close()\n"
    subprocess.run([sys.executable, "-c", program, str(path)], check=True)


def _way_out(message, path):
    """The SQL of the first sqlite3 command a refusal gives."""
    match = re.search(re.escape(f'sqlite3 "{path}" ') + r"""('[^']*'|"[^"]*")""", message)
    assert match, message
    return shlex.split(match.group(1))[0]


SQL = "c.executescript({!r})\n".format
DEFINITION_CHANGES = [
    ("source_id nocase", _rebuilt("canonical_nodes", "source_id TEXT", "source_id TEXT COLLATE NOCASE"),
     "the table canonical_nodes defined otherwise"),
    ("logical_id nocase", _rebuilt("canonical_nodes", "logical_id TEXT", "logical_id TEXT COLLATE NOCASE"),
     "the table canonical_nodes defined otherwise"),
    ("attr_value integer", _rebuilt("canonical_attributes", "attr_value TEXT", "attr_value INTEGER"),
     "the table canonical_attributes defined otherwise"),
    ("body numeric", _rebuilt("canonical_nodes", "body TEXT NOT NULL", "body NUMERIC NOT NULL"),
     "the table canonical_nodes defined otherwise"),
    ("without rowid", _rebuilt("canonical_nodes", "write_cursor INTEGER NOT NULL,",
                               "write_cursor INTEGER NOT NULL PRIMARY KEY,").replace(
        "sql.replace(", "(sql + ' WITHOUT ROWID').replace("), "the table canonical_nodes defined otherwise"),
    ("an index of a function only its program has",
     "c.create_function('myfn', 1, lambda x: x, deterministic=True)\n"
     + SQL("CREATE INDEX by_fn ON canonical_nodes(myfn(body));"),
     'carries an index "by_fn" on korvane\'s table canonical_nodes'),
    ("a partial unique index", SQL("CREATE UNIQUE INDEX one_kind ON canonical_nodes(kind) WHERE logical_id = 'x';"),
     'carries an index "one_kind"'),
    ("secure-delete 1.0", SQL("UPDATE search_index_v2_config SET v = 1.0 WHERE k = 'secure-delete';"),
     '"secure-delete" = 1.0 (a real number) in search_index_v2_config'),
    ("secure-delete 1x", SQL("UPDATE search_index_config SET v = '1x' WHERE k = 'secure-delete';"),
     '"secure-delete" = "1x" (a text) in search_index_config'),
    ("hashsize 1", SQL("INSERT INTO search_index_v2(search_index_v2, rank) VALUES('hashsize', 1);"),
     '"hashsize" = 1 in search_index_v2_config'),
    ("version 6", SQL("UPDATE search_index_v2_config SET v = 6 WHERE k = 'version';"),
     '"version" = 6 in search_index_v2_config'),
]


@pytest.mark.parametrize("change, code, fragment", DEFINITION_CHANGES, ids=[c[0] for c in DEFINITION_CHANGES])
def test_an_engine_table_index_or_setting_not_as_korvane_made_it_is_refused_until_set_right(
        k, memory, tmp_path, change, code, fragment):
    unchanged, unchanged_raw = _drive(k, _copy_of(memory, tmp_path / "unchanged"))
    assert unchanged_raw == 0
    path = _copy_of(memory, tmp_path / "changed")
    _change(path, code)
    message = _refused(k, path, fragment)
    # The way the message gives, taken: the file then does what the unchanged one does.
    _change(path, SQL(_way_out(message, path)))
    assert _drive(k, path) == (unchanged, 0)


@pytest.mark.parametrize("change, code", [
    ("the file's own table, index and plain column",
     SQL("CREATE TABLE mine(x); CREATE INDEX mine_x ON mine(x); ALTER TABLE canonical_nodes ADD COLUMN note TEXT;")),
    ("an index of korvane's dropped", SQL("DROP INDEX canonical_nodes_source_id_idx;")),
    ("statistics that call every index useless",
     SQL("ANALYZE; DELETE FROM sqlite_stat1;")
     + "for (name, table, columns) in c.execute(\"SELECT name, tbl_name, (SELECT COUNT(*) FROM pragma_index_info(name)) "
       "FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL\").fetchall():\n"
       "    c.execute('INSERT INTO sqlite_stat1 VALUES (?, ?, ?)', (table, name, ' '.join(['100000'] * (columns + 1))))\n"),
])
def test_what_the_file_may_hold_beside_korvanes_objects_changes_nothing_korvane_does(k, memory, tmp_path, change, code):
    unchanged, _ = _drive(k, _copy_of(memory, tmp_path / "unchanged"))
    path = _copy_of(memory, tmp_path / "changed")
    _change(path, code)
    assert _drive(k, path) == (unchanged, 0)


# ---- damaged indexes of the engine's own ---------------------------------------------

@pytest.mark.parametrize("damage, fault", [
    ("DELETE FROM search_index_data WHERE id = 10", "is missing"),
    ("UPDATE search_index_data SET block = x'00000000000000' WHERE id = 10", "leaves out the segment"),
    ("UPDATE search_index_data SET block = substr(block, 1, 9) WHERE id = 10", "ends before its last field"),
    ("UPDATE search_index_data SET block = block || x'00' WHERE id = 10", "holds 1 bytes past its last field"),
], ids=["deleted", "emptied", "cut", "lengthened"])
def test_a_damaged_full_text_structure_record_is_refused_until_repaired(k, written, damage, fault):
    ((record,),) = _rows(written, "SELECT hex(block) FROM search_index_data WHERE id = 10")
    _sqlite(written, damage)
    _refused(k, written, f"holds a damaged full-text index in search_index: the record that lists its segments "
                         f"(id 10 of search_index_data) {fault}", "so searches would miss rows and writes fail",
             f'''(sqlite3 "{written}" "INSERT INTO search_index(search_index) VALUES('rebuild')")''')
    _sqlite(written, f"INSERT OR REPLACE INTO search_index_data(id, block) VALUES (10, x'{record}');")
    with k.Engine.open(str(written)) as engine:
        assert len(engine.search_text_only("kestrel", limit=50).results) == 20
        engine.write([{"kind": "note", "source_id": "s", "body": json.dumps({"text": "kestrel again"})}])
        assert len(engine.search_text_only("kestrel", limit=50).results) == 21


@pytest.fixture
def vectors(k, tmp_path, minilm_default):
    """A file of 20 embedded notes (all-MiniLM-L6-v2 standing in for the default embedder),
    closed."""
    path = tmp_path / "vectors" / "memory.db"
    path.parent.mkdir()
    with k.Engine.open(str(path), use_default_embedder=True) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("meaning", ["searchable"], vector=True)])
        _notes(engine, 20)
        engine.drain(timeout_s=300)
    return path


@needs_minilm
@pytest.mark.parametrize("damage, fault", [
    ("UPDATE vector_default_metadatachunks00 SET data = x'00'",
     "chunk 1 of the vector table has a blob of its column kind of 1 bytes in vector_default_metadatachunks00, "
     "where its slots take 16384"),
    ("DELETE FROM vector_default_vector_chunks01",
     "chunk 1 of the vector table has no blob of its column embedding_bin in vector_default_vector_chunks01"),
    ("UPDATE vector_default_chunks SET validity = zeroblob(3)",
     "chunk 1 of the vector table has a slot bitmap of 3 bytes in vector_default_chunks, where its slots take 128"),
    ("DROP TABLE vector_default_metadatachunks01",
     "lacks the table vector_default_metadatachunks01, where sqlite-vec keeps the column created_at"),
], ids=["metadata cut", "sign bits deleted", "bitmap cut", "metadata table dropped"])
def test_damaged_vector_chunks_are_refused_naming_the_chunk(k, vectors, damage, fault):
    ((intact,),) = _rows(vectors, "SELECT COUNT(*) FROM vector_default_chunks")
    assert intact == 1
    _sqlite(vectors, damage)
    _refused(k, vectors, fault, "put back the file from before that change")


@pytest.mark.parametrize("mean, fault", [
    (float("nan"), "holds NaN at element 17"), (float("inf"), "holds +inf at element 17"),
    (float("-inf"), "holds -inf at element 17"), (None, "is 1532 bytes long, where 384 elements take 1536"),
])
def test_a_pinned_mean_that_cannot_centre_is_refused_naming_what_is_wrong(k, written, mean, fault):
    values = [0.01] * 384
    blob = struct.pack("<384f", *values)[:-4] if mean is None else \
        struct.pack("<384f", *(values[:17] + [mean] + values[18:]))
    code = "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n" \
           "c.execute(\"UPDATE _korvane_embedder_profiles SET mean_vec = ? WHERE profile = 'default'\", " \
           "(bytes.fromhex(sys.argv[2]),))\nc.commit()"
    subprocess.run([sys.executable, "-c", code, str(written), blob.hex()], check=True)
    with pytest.raises(k.EmbedderIdentityMismatchError) as info:
        k.Engine.open(str(written))
    assert info.value.stored_name == info.value.supplied_name
    assert str(info.value).endswith(f": the profile's pinned mean vector {fault}" +
                                    ("" if mean is None else
                                     ", where every element is a finite number (the mean of this embedder's vectors)"))


# ---- memory ---------------------------------------------------------------------------

# The process's high-water mark of resident memory in KiB (VmHWM: of this program alone,
# where ru_maxrss keeps the mark of the process that started it).
OPEN_PEAK = """
import re, sys
import korvane
def peak():
    with open("/proc/self/status") as status:
        return int(re.search(r"VmHWM:\\s+(\\d+)", status.read()).group(1))
before = peak()
korvane.Engine.open(sys.argv[1]).close()
print(peak() - before)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime keeps memory of its own around every allocation")
def test_an_open_holds_about_twice_its_largest_body(k, db_path):
    body_mib = 48
    with k.Engine.open(db_path) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("topic", ["filterable", "searchable"], fts=True)])
        engine.write([{"kind": "note", "source_id": "s", "logical_id": "huge",
                       "body": json.dumps({"topic": "big", "text": "word " * (body_mib * 1024 * 1024 // 5)})}])
    # The open re-derives the projection from every body, in a process of its own.
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(OPEN_PEAK), db_path], env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    growth_mib = int(out.stdout) / 1024
    assert growth_mib < 3 * body_mib, f"an open of a file with one {body_mib} MiB body grew by {growth_mib:.0f} MiB"
    with k.Engine.open(db_path) as engine:
        assert [h.id.value for h in engine.search_projected_text("big", "topic").results] == ["huge"]
