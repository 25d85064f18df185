"""Opening a file the engine cannot take as its own: it is refused with its name and the
reason, and it stays exactly as it was (the same files beside it, with the same bytes),
however often the open is tried. A write-ahead log with a damaged header keeps the rows
written since the last checkpoint; another application's database, an engine file that
lost a table and a small file that is not a database are refused before anything writes
to them; and the messages of the other refusals name the file after their fixed text."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvane
from test_error_messages import HOLD_WRITE_LOCK

PACKAGE_PARENT = Path(korvane.__file__).resolve().parents[1]
ENV = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))


def _folder_bytes(folder):
    """Every file in the folder, by name, with its bytes."""
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def _refused_as_it_was(k, path, times=2):
    """Opens `path` `times` times: each open is refused the same way and leaves the folder
    as it was. Returns the error of the last one."""
    folder = path.parent
    before = _folder_bytes(folder)
    errors = []
    for _ in range(times):
        with pytest.raises(k.EngineError) as info:
            k.Engine.open(str(path))
        errors.append((type(info.value), str(info.value)))
        assert _folder_bytes(folder) == before, "the refused open changed the folder"
    assert len(set(errors)) == 1, errors
    return info.value


def _sqlite(path, script):
    """Runs `script` with Python's sqlite3 in a process of its own, which closes the file."""
    code = "import sqlite3, sys\nconn = sqlite3.connect(sys.argv[1], isolation_level=None)\n" \
           "conn.executescript(sys.argv[2])\nconn.close()\n"
    subprocess.run([sys.executable, "-c", code, str(path), script], check=True)


def _run(script, *args, preexec_fn=None, timeout=120):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=ENV,
                         capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)
    return out


@pytest.fixture(scope="module")
def current_version(tmp_path_factory):
    path = tmp_path_factory.mktemp("current") / "m.db"
    with korvane.Engine.open(str(path)) as engine:
        return engine.open_report().schema_version_after


def _engine_file(k, path):
    k.Engine.open(str(path)).close()
    return path


# ---- a write-ahead log whose header was damaged after a crash -------------------------

KILLED_WRITER = """
    import json, os, signal, sys
    import korvane
    engine = korvane.Engine.open(sys.argv[1])
    engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                   "body": json.dumps({"text": f"note number {i} " + "words " * 60})} for i in range(300)])
    os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.fixture(scope="module")
def killed_writer(tmp_path_factory):
    """A database whose 300 notes sit only in its write-ahead log: the writer was killed."""
    folder = tmp_path_factory.mktemp("killed")
    out = _run(KILLED_WRITER, folder / "m.db")
    assert out.returncode == -signal.SIGKILL, out.stderr
    assert (folder / "m.db-wal").stat().st_size > 100_000
    return folder


def _count_notes(path):
    code = "import sqlite3, sys\nprint(sqlite3.connect(sys.argv[1]).execute(" \
           "'SELECT COUNT(*) FROM canonical_nodes').fetchone()[0])"
    return int(subprocess.run([sys.executable, "-c", code, str(path)], check=True, capture_output=True,
                              text=True).stdout)


def _magic(header):
    header[0] ^= 0xFF


def _page_size(header):
    header[8:12] = (1000).to_bytes(4, "big")


def _first_32_bytes(header):
    header[0:32] = bytes(32)


@pytest.mark.parametrize("damage", [_magic, _page_size, _first_32_bytes], ids=lambda d: d.__name__.strip("_"))
def test_a_log_with_a_damaged_header_is_refused_and_kept_byte_identical(k, killed_writer, tmp_path, damage):
    for name in os.listdir(killed_writer):
        shutil.copy(killed_writer / name, tmp_path / name)
    path, log = tmp_path / "m.db", tmp_path / "m.db-wal"
    intact = log.read_bytes()
    damaged = bytearray(intact)
    damage(damaged)
    log.write_bytes(bytes(damaged))

    error = _refused_as_it_was(k, path, times=3)
    assert type(error) is k.CorruptionError
    assert (error.kind, error.stage) == ("WalReplayFailure", "WalReplay")
    assert str(error) == (
        f'corruption WalReplayFailure at stage WalReplay (E_CORRUPT_WAL_REPLAY): "{path}" has a damaged '
        f'write-ahead log (its "-wal" file): the rows written since its last checkpoint are in "{log}", which was '
        "left as it was (repair its header, or put back a copy of it, to open them; moving it aside opens the "
        "database without them)")

    # The log was kept: with its header put back, every row is there.
    log.write_bytes(intact)
    k.Engine.open(str(path)).close()
    assert _count_notes(path) == 300


# ---- files the engine cannot take as its own -----------------------------------------

def _fts_search_index_at_3(k, path, version):
    _sqlite(path, "CREATE VIRTUAL TABLE search_index USING fts5(title, body); "
                  "INSERT INTO search_index VALUES ('groceries', 'milk and eggs'); PRAGMA user_version = 3;")
    return k.CorruptionError, ["lacks the tables _korvane_schema_meta, _korvane_migrations, canonical_nodes"]


def _canonical_nodes_x_y_at_5(k, path, version):
    _sqlite(path, "CREATE TABLE canonical_nodes(x, y); INSERT INTO canonical_nodes VALUES (1, 2); "
                  "PRAGMA user_version = 5;")
    return k.CorruptionError, ["korvane's schema version 5,", "canonical_nodes lacks the columns write_cursor, "
                               "kind and body (it has x and y)"]


def _no_tables_at_28_rollback(k, path, version):
    _sqlite(path, "PRAGMA user_version = 28;")
    return k.CorruptionError, ["korvane's schema version 28,", "lacks the tables _korvane_schema_meta"]


def _no_tables_at_current(k, path, version):
    _sqlite(path, f"PRAGMA user_version = {version};")
    return k.CorruptionError, [f"korvane's schema version {version},", "lacks the tables _korvane_schema_meta"]


def _only_a_view_at_current(k, path, version):
    _sqlite(path, f"CREATE VIEW answers AS SELECT 42 AS answer; PRAGMA user_version = {version};")
    return k.CorruptionError, ["lacks the tables _korvane_schema_meta"]


def _engine_file_without(table):
    def setup(k, path, version):
        _engine_file(k, path)
        _sqlite(path, f"DROP TABLE {table};")
        return k.CorruptionError, [f"says it is at korvane's schema version {version}, but does not hold what that "
                                   f"version has: it lacks the table {table}. It is the database of another "
                                   "application, or a korvane database whose tables were dropped or changed; it was "
                                   "refused and left as it was"]
    setup.__name__ = f"_engine_file_without_{table}"
    return setup


def _bytes(name, data):
    def setup(k, path, version):
        path.write_bytes(data)
        return k.CorruptionError, [f'"{path}" is not a database file, or its header is damaged']
    setup.__name__ = f"_{name}"
    return setup


def _negative_version(k, path, version):
    _sqlite(path, "PRAGMA user_version = -5;")
    return k.StorageError, [f'database I/O error: could not read schema version: "{path}" has the schema version -5 '
                            "(its PRAGMA user_version), which is negative"]


def _newer_version(k, path, version):
    _engine_file(k, path)
    _sqlite(path, f"PRAGMA user_version = {version + 1};")
    return k.IncompatibleSchemaVersionError, [
        f"database schema version {version + 1} is incompatible with supported version {version}: database file "
        f'"{path}" was written by a newer version of korvane']


def _legacy_layout(k, path, version):
    _sqlite(path, "CREATE TABLE kelmar_chunks(x); PRAGMA user_version = 3;")
    return k.IncompatibleSchemaVersionError, [
        f'database schema version 3 is incompatible with supported version {version}: database file "{path}" has '
        'the table layout of an earlier format (it holds the table "kelmar_chunks")']


# Another program that ends in the middle of a transaction leaves its rollback journal hot:
# the next connection's first read would roll the transaction back.
ENDED_IN_A_TRANSACTION = """
    import os, sqlite3, sys
    conn = sqlite3.connect(sys.argv[1], isolation_level=None)
    conn.execute("PRAGMA journal_mode = DELETE")
    conn.execute("PRAGMA cache_size = 10")
    conn.execute("BEGIN")
    for statement in sys.argv[2:]:
        conn.execute(statement)
    os._exit(0)
"""


def _hot_journal_in(name, prepare):
    def setup(k, path, version):
        prepare(k, path)
        out = _run(ENDED_IN_A_TRANSACTION, path, "CREATE TABLE mine(x)",
                   "INSERT INTO mine SELECT zeroblob(600) FROM "
                   "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) SELECT i FROM n)")
        assert out.returncode == 0, out.stderr
        assert Path(f"{path}-journal").stat().st_size > 0
        return k.StorageError, [f'"{path}" has an unfinished transaction in its rollback journal "{path}-journal"',
                                "so it was refused and both were left as they were",
                                f'with sqlite3 (sqlite3 "{path}" "PRAGMA quick_check")']
    setup.__name__ = f"_hot_journal_in_{name}"
    return setup


def _another_applications_database(k, path):
    _sqlite(path, "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);")


def _an_engine_file_without_a_table(k, path):
    _engine_file(k, path)
    _sqlite(path, "DROP TABLE canonical_edges;")


@pytest.mark.parametrize("setup", [
    _fts_search_index_at_3, _canonical_nodes_x_y_at_5, _no_tables_at_28_rollback, _no_tables_at_current,
    _only_a_view_at_current, _engine_file_without("canonical_edges"), _engine_file_without("_korvane_open_state"),
    _bytes("newline", b"\n"), _bytes("five_bytes", b"hello"), _bytes("header_without_nul", b"SQLite format 3"),
    _negative_version, _newer_version, _legacy_layout,
    _hot_journal_in("another_applications_database", _another_applications_database),
    _hot_journal_in("an_engine_file_without_a_table", _an_engine_file_without_a_table),
], ids=lambda setup: setup.__name__.lstrip("_"))
def test_a_file_the_engine_cannot_take_as_its_own_is_refused_as_it_was(k, tmp_path, current_version, setup):
    path = tmp_path / "app.db"
    cls, fragments = setup(k, path, current_version)
    error = _refused_as_it_was(k, path)
    assert type(error) is cls
    for fragment in fragments:
        assert fragment in str(error)
    assert f'"{path}"' in str(error)


def test_an_empty_file_and_an_engine_file_open_as_before(k, tmp_path, current_version):
    (tmp_path / "empty.db").write_bytes(b"")
    for name in ("empty.db", "new.db"):
        with k.Engine.open(str(tmp_path / name)) as engine:
            assert engine.open_report().schema_version_after == current_version
    # An engine file to which another program added a table and a column of its own.
    _sqlite(tmp_path / "new.db", "CREATE TABLE notes_of_mine(x); ALTER TABLE canonical_nodes ADD COLUMN mine TEXT;")
    k.Engine.open(str(tmp_path / "new.db")).close()


def test_an_empty_database_file_beside_a_live_log_is_refused_and_the_log_kept(k, tmp_path, killed_writer):
    path = tmp_path / "m.db"
    shutil.copy(killed_writer / "m.db-wal", tmp_path / "m.db-wal")
    path.write_bytes(b"")  # cut to nothing while the log held 300 notes
    size = (tmp_path / "m.db-wal").stat().st_size
    error = _refused_as_it_was(k, path)
    assert type(error) is k.StorageError
    assert str(error) == (
        f"database I/O error: database file {path} is empty (0 bytes), but the write-ahead log {path}-wal beside it "
        f"holds data ({size} bytes): the database file was cut or replaced while the log still held writes, and "
        "opening it would make a new database over it and delete the log. Both were left as they were: put the "
        "database file back (from a copy), or move the log aside to start a new database")
    # The database file put back: the notes of the log are all there.
    shutil.copy(killed_writer / "m.db", path)
    with k.Engine.open(str(path)) as engine:
        assert len(k.read_get_many(engine, [f"n{i}" for i in range(300)])) == 300
    assert _count_notes(path) == 300


def test_a_copy_that_lost_its_schema_version_says_how_to_give_it_back(k, tmp_path, current_version):
    path = tmp_path / "copy.db"
    with k.Engine.open(str(path)) as engine:
        engine.write([{"kind": "note", "logical_id": f"n{i}", "source_id": "s",
                       "body": json.dumps({"text": f"kestrel {i}"})} for i in range(20)])
    # What a copy made with sqlite3's .dump holds: every table, and user_version 0.
    _sqlite(path, "PRAGMA user_version = 0;")
    error = _refused_as_it_was(k, path)
    assert type(error) is k.MigrationError
    hint = (f'Its tables are exactly those of schema version {current_version}: a copy made with sqlite3\'s .dump '
            f'loses PRAGMA user_version, and sqlite3 "{path}" "PRAGMA user_version={current_version}" gives it back, '
            "after which the file opens as it was")
    assert str(error).endswith(hint), str(error)
    _sqlite(path, f"PRAGMA user_version = {current_version};")
    with k.Engine.open(str(path)) as engine:
        assert len(engine.search_text_only("kestrel", limit=50).results) == 20
        engine.write([{"kind": "note", "logical_id": "late", "source_id": "t", "body": json.dumps({"text": "kestrel"})}])
        assert k.erase_source(engine, "s").nodes_excised == 20
        assert len(engine.search_text_only("kestrel", limit=50).results) == 1


# ---- what the other refusals say -----------------------------------------------------

HOLDER = """
    import sys
    import korvane
    engine = korvane.Engine.open(sys.argv[1])
    print("ready", flush=True)
    sys.stdin.readline()
    engine.close()
"""


def test_a_database_another_process_holds_names_the_file_and_the_process(k, tmp_path):
    path = tmp_path / "m.db"
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), str(path)], env=ENV,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        with pytest.raises(k.DatabaseLockedError) as info:
            k.Engine.open(str(path))
        assert info.value.holder_pid == holder.pid
        assert str(info.value) == (
            f'database is locked by process {holder.pid}: "{path}" is open in an engine of process {holder.pid}, '
            "and a database file is open in one engine at a time; close that engine (or let process "
            f"{holder.pid} end) to open the file here")
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0


EXCLUSIVE_HOLDER = """
    import sqlite3, sys
    conn = sqlite3.connect(sys.argv[1], isolation_level=None)
    conn.execute("BEGIN EXCLUSIVE")
    conn.execute("INSERT INTO customers(name) VALUES ('Grace')")
    print("ready", flush=True)
    sys.stdin.readline()
    conn.execute("COMMIT")
"""


def test_another_applications_database_held_by_its_process_says_so(k, tmp_path):
    path = tmp_path / "shop.db"
    _sqlite(path, "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);")
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(EXCLUSIVE_HOLDER), str(path)], env=ENV,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        error = _refused_as_it_was(k, path, times=1)
        assert type(error) is k.StorageError
        assert str(error) == (
            f'database I/O error: could not open database: "{path}" is held by another process, which keeps it '
            "locked (a transaction of another program, or an engine that does not share korvane's lock file); try "
            "again once it has finished")
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0


@pytest.mark.parametrize("stage, version_back, step", [
    (None, 0, "could not re-derive projection registry on boot"),
    ("a migration step", 1, "could not apply schema migration step {version}"),
], ids=["a boot step", "a migration step"])
def test_a_write_lock_another_program_holds_on_an_engine_file_is_told_at_every_stage(k, tmp_path, current_version,
                                                                                      stage, version_back, step):
    path = tmp_path / "m.db"
    with k.Engine.open(str(path)) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("tag", ["filterable"])])
    if version_back:
        # The last step runs again (it makes what is missing only).
        _sqlite(path, f"PRAGMA user_version = {current_version - version_back};")
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLD_WRITE_LOCK), str(path)], env=ENV,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(k.StorageError) as info:
            k.Engine.open(str(path))
        assert str(info.value) == (
            f'database I/O error: {step.format(version=current_version)}: "{path}" is held by another process, '
            "which keeps it locked (a transaction of another program, or an engine that does not share korvane's "
            "lock file); try again once it has finished")
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0
    k.Engine.open(str(path)).close()


def test_a_failed_migration_step_names_the_file_and_why(k, tmp_path):
    path = _engine_file(k, tmp_path / "m.db")
    # A file at version 8 holding a vector row of a kind that step 9 does not allow.
    _sqlite(path, "INSERT INTO _korvane_vector_rows(kind, write_cursor) VALUES ('task', 1); "
                  "PRAGMA user_version = 8;")
    with pytest.raises(k.MigrationError) as info:
        k.Engine.open(str(path))
    assert str(info.value) == (
        f'schema migration failed at step 9; schema version remained between 8 and 8: step 9 failed on "{path}" '
        "(CHECK constraint failed: check_passes = 1); the steps before it stay applied, and the next open of the "
        "file tries step 9 again")


def test_a_file_of_another_program_at_the_lock_files_name_keeps_every_byte(k, tmp_path):
    path = tmp_path / "notes.db"
    path.write_text("shopping list: milk, eggs\n" * 100)
    lock = tmp_path / "notes.db.lock"
    lock.write_bytes(b"x" * 10_000)
    _refused_as_it_was(k, path)
    assert lock.read_bytes() == b"x" * 10_000


def _without_permission_override():
    """In the child, before it runs: the superuser's power to write any file and folder
    leaves its capability bounding set, so modes bind it like anyone."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


OPEN_WITHOUT_WRITE_PERMISSION = """
    import json, os, sys
    import korvane
    folder, path, read_only = sys.argv[1], sys.argv[2], sys.argv[3]
    before = {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}
    os.chmod(read_only, 0o555 if read_only == folder else 0o444)
    try:
        korvane.Engine.open(path)
        print("opened")
    except korvane.EngineError as error:
        print(type(error).__name__, error)
    finally:
        os.chmod(read_only, 0o755 if read_only == folder else 0o644)
    after = {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}
    print(after == before)
"""


def _open_without_write_permission(folder, path, read_only):
    out = _run(OPEN_WITHOUT_WRITE_PERMISSION, folder, path, read_only,
               preexec_fn=_without_permission_override if os.geteuid() == 0 else None)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_a_read_only_folder_is_named_as_what_stands_in_the_way(k, tmp_path, killed_writer):
    # An engine file closed cleanly, its lock file beside it.
    path = _engine_file(k, tmp_path / "m.db")
    refusal = (f'StorageError database I/O error: could not open database: "{path}" cannot be opened for writing: '
               f'its folder "{tmp_path}" is read-only to this process, and SQLite keeps the database\'s write-ahead '
               'log and its index ("-wal", "-shm") beside the database, creating them there when they are missing '
               "(make the folder writable, or open a copy in a writable folder)")
    assert _open_without_write_permission(tmp_path, path, tmp_path) == [refusal, "True"]
    # With a log of another database beside it.
    shutil.copy(killed_writer / "m.db-wal", tmp_path / "m.db-wal")
    assert _open_without_write_permission(tmp_path, path, tmp_path) == [refusal, "True"]


def test_a_log_the_process_cannot_write_is_refused_at_open(tmp_path, killed_writer):
    for name in os.listdir(killed_writer):
        shutil.copy(killed_writer / name, tmp_path / name)
    log = tmp_path / "m.db-wal"
    assert _open_without_write_permission(tmp_path, tmp_path / "m.db", log) == [
        f'StorageError database I/O error: could not open database: "{log}" is read-only to this process: it holds '
        "the database's write-ahead log, which SQLite writes, so the engine needs read and write permission on it "
        "(make it writable, or open a writable copy of the database and its files)",
        "True"]
