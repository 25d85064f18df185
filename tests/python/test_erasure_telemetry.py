"""Erasure and the telemetry files: a search writes the stable ids of its hits to the
telemetry file enabled at the time, and every later erasure redacts the erased ids from
every file the database's searches wrote to, whether telemetry is on in that session, off,
or on another file."""

import hashlib
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvane
from test_open_refusals import _sqlite

PENDING = "SELECT COUNT(*) FROM operational_mutations WHERE collection_name = 'erasure_pending_redaction'"


def note(logical_id, text, source_id):
    item = {"kind": "note", "source_id": source_id, "body": json.dumps({"text": text})}
    if logical_id is not None:
        item["logical_id"] = logical_id
    return item


def content_id(text):
    return "h:" + hashlib.sha256(json.dumps({"text": text}).encode()).hexdigest()


def listed_ids(path):
    """Every stable id the query records of a telemetry file list."""
    ids = set()
    for line in path.read_text().splitlines():
        ids.update(i for i in json.loads(line).get("result_stable_ids", []) if isinstance(i, str))
    return ids


def session(k, db_path, telemetry=None):
    engine = k.Engine.open(db_path)
    if telemetry is not None:
        engine.enable_telemetry(str(telemetry))
    return engine


def test_an_erasure_with_telemetry_off_redacts_the_files_of_earlier_sessions(k, db_path, tmp_path, db_rows):
    sink = tmp_path / "telemetry.jsonl"
    engine = session(k, db_path, sink)
    engine.write([note("x", "xray words", "B"), note(None, "xylophone words", "B"), note("kept", "kept words", "A")])
    assert engine.search("words").results
    engine.close()
    erased = {"l:x", content_id("xylophone words")}
    assert erased <= listed_ids(sink)

    engine = session(k, db_path)  # telemetry off
    assert k.erase_source(engine, "B").nodes_excised == 2
    engine.close()
    assert listed_ids(sink) == {"l:kept", "[erased]"}
    assert db_rows(db_path, PENDING) == [(0,)]


def test_a_remembered_file_that_is_gone_is_forgotten_and_holds_nothing_back(k, db_path, tmp_path, db_rows):
    first, second, aside = tmp_path / "first.jsonl", tmp_path / "second.jsonl", tmp_path / "aside.jsonl"
    engine = session(k, db_path, first)
    engine.write([note("x", "xray words", "B"), note("y", "yak words", "C"), note("kept", "kept words", "A")])
    engine.search("words")
    engine.close()
    engine = session(k, db_path, second)
    engine.search("words")
    engine.close()
    assert "l:x" in listed_ids(first) and "l:x" in listed_ids(second)

    first.rename(aside)  # moved while no engine runs: a copy out of the engine's reach
    engine = session(k, db_path)
    assert k.erase_source(engine, "B").nodes_excised == 1
    engine.close()
    assert listed_ids(second) == {"l:kept", "l:y", "[erased]"}
    assert db_rows(db_path, PENDING) == [(0,)]
    assert db_rows(db_path, "SELECT path FROM _korvane_telemetry_files") == [(os.path.realpath(second),)]
    assert "l:x" in listed_ids(aside)  # the moved copy is the user's, like any other copy

    # Back at its path it is a file like any other: redacted again once telemetry is on it.
    aside.rename(first)
    engine = session(k, db_path, first)
    k.erase_source(engine, "C")
    engine.close()
    assert "l:y" not in listed_ids(first) | listed_ids(second)


def searched(k, db_path, sink, query):
    """A session with telemetry on `sink` that wrote x (source B) and kept (A), then searched."""
    engine = session(k, db_path, sink)
    engine.write([note("x", "xray words", "B"), note("kept", "kept words", "A")])
    engine.search(query)
    return engine


def test_the_attached_sink_stays_owed_until_it_is_back_or_an_empty_file_settles_it(k, db_path, tmp_path, db_rows):
    sink = tmp_path / "telemetry.jsonl"
    engine = searched(k, db_path, sink, "words")
    sink.unlink()
    with pytest.raises(k.ErasureIncompleteError) as incomplete:
        k.erase_source(engine, "B")
    assert incomplete.value.stage == "telemetry_redaction"
    assert incomplete.value.detail.startswith(
        f"`erase_source` deleted its rows, but the telemetry sink {os.path.realpath(sink)} no longer exists")
    sink.write_text("")
    k.erase_source(engine, "nobody")
    engine.close()
    assert db_rows(db_path, PENDING) == [(0,)]
    assert db_rows(db_path, "SELECT COUNT(*) FROM _korvane_telemetry_files") == [(1,)]


def test_records_and_redactions_reach_the_file_the_path_named_when_telemetry_was_enabled(
        k, db_path, tmp_path, monkeypatch):
    # A relative path and a change of directory; a symbolic link repointed as rotation does.
    d1, d2 = tmp_path / "d1", tmp_path / "d2"
    d1.mkdir()
    d2.mkdir()
    link = tmp_path / "current.jsonl"
    link.symlink_to("a.jsonl")
    monkeypatch.chdir(d1)
    relative = session(k, db_path, "tel.jsonl")
    relative.write([note("x", "xray words", "B"), note("kept", "kept words", "A")])
    monkeypatch.chdir(d2)
    relative.search("words")
    relative.close()
    linked = session(k, db_path, link)
    linked.search("words")
    link.unlink()
    link.symlink_to("b.jsonl")
    linked.search("words")
    k.erase_source(linked, "B")
    linked.close()
    files = [d1 / "tel.jsonl", d2 / "tel.jsonl", tmp_path / "a.jsonl", tmp_path / "b.jsonl"]
    assert {f.name: "l:x" in listed_ids(f) for f in files if f.exists()} == {"tel.jsonl": False, "a.jsonl": False}


def truncate_by(path, count):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - count)


@pytest.mark.parametrize("torn", ["newline", "record", "record joined by the next session"])
def test_no_erased_id_survives_in_a_torn_record(k, db_path, tmp_path, torn):
    sink = tmp_path / "telemetry.jsonl"
    searched(k, db_path, sink, "xray").close()
    data = sink.read_bytes()
    cut = 1 if torn == "newline" else len(data) - data.index(b'"l:x"') - 4  # ends inside the id's string
    truncate_by(sink, cut)
    assert b"l:x" in sink.read_bytes()
    engine = session(k, db_path, sink if "joined" in torn else None)
    if "joined" in torn:
        engine.search("kept")
        # The session's mark and record each begin a line of their own.
        assert [json.loads(line)["type"] for line in sink.read_text().splitlines()[2:]] == ["mark", "event"]
    k.erase_source(engine, "B")
    engine.close()
    assert b"l:x" not in sink.read_bytes()


DATABASE_FILES = {
    "the database file": lambda db: db,
    "the write-ahead log": lambda db: db + "-wal",
    "the shared-memory index": lambda db: db + "-shm",
    "the rollback journal": lambda db: db + "-journal",
    "the lock file": lambda db: db + ".lock",
}


@pytest.mark.parametrize("what", sorted(DATABASE_FILES))
@pytest.mark.parametrize("named", ["as it is", "through a symbolic link", "by a hard link", "relative"])
def test_the_database_own_files_are_refused_as_telemetry_sinks(k, engine, db_path, tmp_path, monkeypatch, what,
                                                                named):
    target = DATABASE_FILES[what](db_path)
    exists = os.path.exists(target)
    if named == "by a hard link" and not exists:
        pytest.skip(f"{what} does not exist while the engine runs")
    given = target
    if named == "through a symbolic link":
        given = str(tmp_path / "sink-link.jsonl")
        os.symlink(target, given)
    elif named == "by a hard link":
        given = str(tmp_path / "sink-link.jsonl")
        os.link(target, given)
    elif named == "relative":
        monkeypatch.chdir(os.path.dirname(target))
        given = os.path.basename(target)
    before = open(target, "rb").read() if exists and what != "the shared-memory index" else None
    with pytest.raises(k.StorageError) as refused:
        engine.enable_telemetry(given)
    assert str(refused.value) == (
        f'storage error: the telemetry sink "{given}" cannot be opened for appending: it is {what} of the database '
        f'this engine holds ("{target}"), which telemetry records would damage: give telemetry a file of its own')
    assert os.path.exists(target) == exists
    if before is not None:
        assert open(target, "rb").read() == before
    engine.write([note("x", "xray words", "B")])
    engine.search("xray")  # no sink: nothing written anywhere
    assert engine.last_telemetry_query_id() is None
    k.erase_source(engine, "B")


@pytest.mark.parametrize("replaced_by", ["a hard link to the write-ahead log", "a symbolic link to the database"])
def test_a_sink_path_given_to_a_database_file_later_is_never_written(k, db_path, tmp_path, capfd, db_rows,
                                                                    replaced_by):
    sink = tmp_path / "telemetry.jsonl"
    engine = searched(k, db_path, sink, "words")
    target = db_path + "-wal" if "log" in replaced_by else db_path
    sink.unlink()
    os.link(target, sink) if "hard" in replaced_by else sink.symlink_to(target)
    capfd.readouterr()
    engine.search("words")
    what = "the write-ahead log" if "log" in replaced_by else "the database file"
    assert capfd.readouterr().err == (
        f'korvane: a query record was not written to the telemetry file "{tmp_path}/telemetry.jsonl": it is now '
        f'{what} of the database this engine holds ("{target}"), which the engine never writes telemetry to\n')
    with pytest.raises(k.StorageError, match="which the engine never writes telemetry to$"):
        engine.record_feedback(engine.last_telemetry_query_id(), [1], [], "user")
    with pytest.raises(k.ErasureIncompleteError) as incomplete:
        k.erase_source(engine, "B")
    assert incomplete.value.stage == "telemetry_redaction"
    assert (f"from the telemetry sink {tmp_path}/telemetry.jsonl: it is now {what} of the database this engine "
            f'holds ("{target}"), which the engine never writes telemetry to, so it was left as it is; a telemetry '
            "file of its own at this path settles what is owed.") in incomplete.value.detail
    assert b"query_id" not in open(target, "rb").read()
    engine.close()
    assert db_rows(db_path, "PRAGMA integrity_check") == [("ok",)]
    # A file of its own back at the path settles what is owed.
    sink.unlink()
    sink.write_text("")
    engine = session(k, db_path)
    k.erase_source(engine, "nobody")
    assert len(engine.search("words").results) == 1  # the file reads as before
    engine.close()
    assert db_rows(db_path, PENDING) == [(0,)]


def test_query_ids_never_repeat_in_a_file_several_sessions_write(k, db_path, tmp_path):
    sink = tmp_path / "telemetry.jsonl"
    issued = []
    for _ in range(3):
        engine = session(k, db_path, sink)
        engine.write([note(None, "xray words", "B")])
        for _ in range(3):
            engine.search("xray")
            issued.append(engine.last_telemetry_query_id())
        engine.record_feedback(issued[-1], [1], [], "user")
        with pytest.raises(k.InvalidArgumentError, match="^unknown query_id$"):
            engine.record_feedback(issued[0] if len(issued) > 3 else "q0-0", [1], [], "user")
        engine.close()
    recorded = [json.loads(line)["query_id"] for line in sink.read_text().splitlines()
                if json.loads(line)["type"] == "event"]
    assert recorded == issued
    assert len(set(recorded)) == 9


def test_an_erasure_that_no_telemetry_file_can_list_owes_nothing(k, engine, db_path, db_rows):
    engine.write([note("x", "xray words", "B")])
    engine.search("words")
    k.erase_source(engine, "B")
    engine.close()
    assert db_rows(db_path, PENDING) == [(0,)]
# ---- paths that are not regular files, full disks and folders the engine cannot write ----
#
# Each runs in a child process with a time-out: a telemetry path must never make the engine
# wait for a peer (a FIFO without a reader) or read without end (/dev/zero).

PACKAGE_PARENT = Path(korvane.__file__).resolve().parents[1]


def run_child(script, *args, cwd, timeout=120, preexec_fn=None):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=env, cwd=cwd,
                         capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


SPECIAL_FILES = """
    import json, os, sys, threading
    import korvane
    directory = sys.argv[1]
    db, fifo, sink = (os.path.join(directory, name) for name in ("m.db", "fifo.jsonl", "t.jsonl"))
    os.mkfifo(fifo)
    engine = korvane.Engine.open(db)
    engine.write([{"kind": "note", "logical_id": "x", "source_id": "B", "body": json.dumps({"text": "xray"})}])
    for path in (fifo, "/dev/zero", "/dev/null"):
        try:
            engine.enable_telemetry(path)
            print("accepted", path)
        except korvane.StorageError as error:
            print(error)
    # A FIFO with a reader is refused all the same.
    reader = threading.Thread(target=lambda: open(fifo, "rb").read())
    reader.start()
    try:
        engine.enable_telemetry(fifo)
        print("accepted with a reader")
    except korvane.StorageError as error:
        print("refused with a reader")
    with open(fifo, "wb"):
        pass
    reader.join()
    # A remembered file that becomes a FIFO or the endless device is skipped and forgotten.
    engine.enable_telemetry(sink)
    engine.search("xray")
    engine.close()
    for replacement in ("fifo", "device"):
        os.unlink(sink)
        os.mkfifo(sink) if replacement == "fifo" else os.symlink("/dev/zero", sink)
        engine = korvane.Engine.open(db)
        print(replacement, korvane.erase_source(engine, "B").nodes_excised)
        engine.write([{"kind": "note", "logical_id": "x", "source_id": "B", "body": json.dumps({"text": "xray"})}])
        engine.close()
        os.unlink(sink)
        engine = korvane.Engine.open(db)
        engine.enable_telemetry(sink)
        engine.search("xray")
        engine.close()
"""


def test_a_fifo_or_a_device_is_never_waited_for_nor_read(tmp_path, db_rows):
    reason = "not a regular file: telemetry goes only to a regular file (or to a path where one can be created)"
    assert run_child(SPECIAL_FILES, tmp_path, cwd=tmp_path, timeout=120) == [
        f'storage error: the telemetry sink "{tmp_path}/fifo.jsonl" cannot be opened for appending: it is a FIFO '
        f'(named pipe), {reason}',
        f'storage error: the telemetry sink "/dev/zero" cannot be opened for appending: it is a character device, '
        f'{reason}',
        f'storage error: the telemetry sink "/dev/null" cannot be opened for appending: it is a character device, '
        f'{reason}',
        "refused with a reader",
        "fifo 1",
        "device 1",
    ]
    assert db_rows(tmp_path / "m.db", "SELECT path FROM _korvane_telemetry_files") == [(str(tmp_path / "t.jsonl"),)]
    assert db_rows(tmp_path / "m.db", PENDING) == [(0,)]


# RLIMIT_FSIZE stands for a full disk: no file of the process may grow past the limit. The
# telemetry file is filled close to it, so the next record is cut short; the redaction then
# cannot write its copy either. With room again, every line is whole and the erased id gone.
FULL_DISK = """
    import json, os, resource, signal, sys
    import korvane
    directory = sys.argv[1]
    db, sink = os.path.join(directory, "m.db"), os.path.join(directory, "t.jsonl")
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = 8 << 20
    engine = korvane.Engine.open(db)
    engine.write([{"kind": "note", "logical_id": "x", "source_id": "B", "body": json.dumps({"text": "xray"})}])
    engine.enable_telemetry(sink)
    engine.search("xray")
    with open(sink, "a") as f:
        pad = limit - os.path.getsize(sink) - 2  # 3 bytes short of the limit: a redacted copy is longer
        f.write(json.dumps({"pad": "p" * (pad - 12)}, separators=(",", ":")) + "\\n")
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    size = os.path.getsize(sink)
    engine.search("xray")  # its record does not fit
    print("after the cut record", os.path.getsize(sink) - size)
    try:
        korvane.erase_source(engine, "B")
        print("erased")
    except korvane.ErasureIncompleteError as error:
        print(error.stage, os.path.exists(sink + ".redact.tmp"))
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    engine.search("xray")
    korvane.erase_source(engine, "nobody")
    engine.close()
    lines = open(sink, "rb").read().split(b"\\n")
    print("lines", all(json.loads(line) for line in lines if line), lines[-1] == b"")
    print("erased id left", b"l:x" in open(sink, "rb").read())
"""


def test_a_full_disk_leaves_neither_a_torn_record_nor_a_temporary_file(tmp_path):
    assert run_child(FULL_DISK, tmp_path, cwd=tmp_path) == [
        "after the cut record 0",
        "telemetry_redaction False",
        "lines True True",
        "erased id left False",
    ]


def _without_permission_override():
    """In the child, before it runs: the superuser's power to write into any folder leaves
    its capability bounding set, so folder modes bind it like anyone."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


READ_ONLY_FOLDER = """
    import json, os, sys
    import korvane
    directory, folder = sys.argv[1], sys.argv[2]
    sink = os.path.join(folder, "t.jsonl")
    engine = korvane.Engine.open(os.path.join(directory, "m.db"))
    engine.write([{"kind": "note", "logical_id": "x", "source_id": "B", "body": json.dumps({"text": "xray"})}])
    engine.enable_telemetry(sink)
    engine.search("xray")
    os.chmod(folder, 0o555)
    try:
        korvane.erase_source(engine, "B")
    except korvane.ErasureIncompleteError as error:
        print(error.detail)
    finally:
        os.chmod(folder, 0o755)
        engine.close()
"""


def test_a_folder_the_engine_cannot_write_is_named_with_what_it_needs_there(tmp_path):
    folder = tmp_path / "logs"
    folder.mkdir()
    sink = folder / "t.jsonl"
    assert run_child(READ_ONLY_FOLDER, tmp_path, folder, cwd=tmp_path,
                     preexec_fn=_without_permission_override if os.geteuid() == 0 else None) == [
        f"`erase_source` deleted its rows, but the erased stable ids could not be redacted from the telemetry sink "
        f"{sink}: the engine cannot create {sink}.redact.tmp in the folder {folder} (Permission denied): to redact a "
        "telemetry file it writes the redacted copy to that file beside it and renames it over the original, so it "
        "needs permission to create, rename and remove files in that folder. The write-ahead log was truncated."]


# ---- a memory file crafted elsewhere -------------------------------------------------
#
# A file someone gave the user, edited with sqlite3 in another process while no engine
# holds it: extra remembered telemetry files and a pending redaction whose ids it chose.

CRAFT = """
import json, sqlite3, sys
paths, ids, more = json.loads(sys.argv[2]), json.loads(sys.argv[3]), json.loads(sys.argv[4])
with sqlite3.connect(sys.argv[1]) as conn:
    epochs = [row[0] for row in conn.execute("SELECT epoch FROM _korvane_telemetry_sessions")] + [1] + more
    for path in paths:
        value = path.encode("utf-8", "surrogateescape") if isinstance(path, str) and path.startswith("blob:") else path
        if isinstance(value, bytes):
            value = value[len("blob:"):]
        conn.execute("INSERT OR IGNORE INTO _korvane_telemetry_files(path) VALUES(?)", (value,))
        for epoch in epochs:
            conn.execute("INSERT OR IGNORE INTO _korvane_telemetry_sessions(path, epoch) VALUES(?, ?)", (value, epoch))
    conn.execute("INSERT INTO operational_mutations(collection_name, record_key, op_kind, payload_json, schema_id, "
                 "write_cursor) VALUES('erasure_pending_redaction', 'erase_source', 'append', ?, NULL, "
                 "(SELECT COALESCE(MAX(write_cursor), 0) + 1000 FROM operational_mutations))",
                 (json.dumps({"erased_stable_ids": ids, "verb": "erase_source"}),))
"""


def craft(db_path, paths, ids, epochs=()):
    """Remembers `paths` with every session of the file, epoch 1 and `epochs`, and owes a
    redaction of `ids`."""
    subprocess.run([sys.executable, "-c", CRAFT, str(db_path), json.dumps(paths), json.dumps(ids),
                    json.dumps(list(epochs))], check=True)


def a_file_with_a_sink(k, db_path, sink):
    engine = session(k, db_path, sink)
    engine.write([note("x", "xray words", "B"), note("kept", "kept words", "A"), note("p", "purged words", "A")])
    engine.search("words")
    engine.close()


def test_a_crafted_file_rewrites_nothing_its_engines_never_wrote_to(k, db_path, tmp_path, tmp_path_factory,
                                                                     monkeypatch):
    sink = tmp_path / "telemetry.jsonl"
    a_file_with_a_sink(k, db_path, sink)
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    listed = '{"result_stable_ids":["l:x","l:kept"]}\nSQLite format 3 l:x precious\n'
    outside = elsewhere / "notes.txt"
    outside.write_text(listed)
    beside = elsewhere / "notes.txt.redact.tmp"
    beside.write_text("the user's own\n")
    other_db = str(elsewhere / "other.db")
    other = k.Engine.open(other_db)
    other.write([note("x", "SQLite format 3 l:x words", "B")])
    other.close()
    target = elsewhere / "target.txt"
    target.write_text(listed)
    link = elsewhere / "link.jsonl"
    link.symlink_to(target)
    cwd = tmp_path_factory.mktemp("cwd")
    (cwd / "relative.jsonl").write_text(listed)
    monkeypatch.chdir(cwd)
    # Another engine's telemetry file, given that engine's epoch (its query ids show it),
    # and a user's log that merely holds the text of a small epoch's query ids.
    theirs = elsewhere / "theirs.jsonl"
    other = k.Engine.open(str(elsewhere / "theirs.db"))
    other.enable_telemetry(str(theirs))
    other.write([note("x", "xray words", "B")])
    other.search("xray")
    their_epoch = int(other.last_telemetry_query_id()[1:].split("-")[0])
    other.close()
    log = elsewhere / "log.json"
    log.write_text(json.dumps({"query_id": "q7-1", "text": "see l:x here"}) + "\n")
    victims = [outside, beside, Path(other_db), target, cwd / "relative.jsonl", theirs, log]
    before = {path: (path.read_bytes(), path.stat().st_ino) for path in victims}
    craft(db_path, [str(outside), other_db, str(link), "relative.jsonl", str(elsewhere / "../elsewhere/notes.txt"),
                    str(theirs), str(log)],
          ["l:x", "SQLite format 3", "precious", "q"], epochs=[their_epoch, 7])

    engine = session(k, db_path)
    k.erase_source(engine, "nobody")
    k.erase_source(engine, "B")
    k.transition(engine, "p", "deleted")
    k.purge(engine, "p")
    engine.close()
    assert {path: (path.read_bytes(), path.stat().st_ino) for path in victims} == before
    assert link.is_symlink() and os.readlink(link) == str(target)
    other = k.Engine.open(other_db)
    assert len(other.search("words").results) == 1  # it opens and reads as before
    other.close()
    assert "l:x" not in listed_ids(sink) and "l:kept" in listed_ids(sink)  # its own file is redacted all the same


def test_a_remembered_path_no_file_can_have_is_dropped_once_and_erasures_go_on(k, db_path, tmp_path, capfd,
                                                                               db_rows):
    sink = tmp_path / "telemetry.jsonl"
    a_file_with_a_sink(k, db_path, sink)
    impossible = ["blob:" + str(tmp_path / "nul\0.jsonl"), str(tmp_path / "nul\0text.jsonl"),
                  "/" + "a" * 5000, str(db_path), str(tmp_path / "relative") + "/../" + Path(db_path).name + "-wal"]
    craft(db_path, impossible, ["l:x"])
    capfd.readouterr()
    for _ in range(3):  # across reopens
        engine = session(k, db_path)
        k.erase_source(engine, "nobody")
        k.erase_source(engine, "B")
        engine.close()
    warnings = [line for line in capfd.readouterr().err.splitlines() if line.startswith("korvane:")]
    assert len(warnings) == 1, warnings
    assert "remembered 5 telemetry file path(s) that name no file its engines wrote records to" in warnings[0]
    assert db_rows(db_path, "SELECT path FROM _korvane_telemetry_files") == [(str(sink),)]
    assert db_rows(db_path, PENDING) == [(0,)]
    assert "l:x" not in listed_ids(sink)


# ---- the database's mark ------------------------------------------------------------
#
# An erasure rewrites a file only when it carries the mark the database keeps (128 random
# bits, made when it first writes telemetry), which the engine writes into each file its
# telemetry goes to: when telemetry is enabled on it, and before a record whenever the file
# at the path is another one or was cut short.

def marks(path):
    return [json.loads(line)["database_mark"] for line in path.read_text().splitlines() if '"type":"mark"' in line]


def test_telemetry_writes_the_database_mark_into_its_file_first(k, db_path, tmp_path, db_rows):
    sink = tmp_path / "telemetry.jsonl"
    session(k, db_path, sink).close()
    record = json.loads(sink.read_text())  # written when telemetry was enabled, before any search
    assert list(record) == ["database_mark", "schema_version", "type"] and record["type"] == "mark"
    assert re.fullmatch("[0-9a-f]{32}", record["database_mark"])
    assert db_rows(db_path, "SELECT value FROM _korvane_open_state WHERE key = 'telemetry_mark'") == [
        (record["database_mark"],)]
    session(k, db_path, sink).close()  # a later session: the same mark
    other = tmp_path / "other.jsonl"
    session(k, str(tmp_path / "other.db"), other).close()
    assert marks(sink) == [record["database_mark"]] * 2 and marks(other) != marks(sink)[:1]


ROTATIONS = {
    "renamed away": lambda sink: sink.rename(sink.with_name("telemetry.jsonl.1")),
    "emptied": lambda sink: sink.write_text(""),
    "cut inside its mark": lambda sink: truncate_by(sink, sink.stat().st_size - 10),
}


@pytest.mark.parametrize("rotation", sorted(ROTATIONS))
def test_a_file_replaced_or_cut_under_the_sink_is_marked_again_before_its_next_record(k, db_path, tmp_path,
                                                                                      rotation):
    sink = tmp_path / "telemetry.jsonl"
    engine = searched(k, db_path, sink, "words")
    ROTATIONS[rotation](sink)
    engine.search("words")
    k.erase_source(engine, "B")
    engine.close()
    data = sink.read_bytes()
    assert b"l:x" not in data and b"l:kept" in data
    assert len(marks(sink)) == 1  # written again before the first record to the file now there


def test_a_file_an_older_build_wrote_is_left_as_it_is_until_telemetry_marks_it(k, db_path, tmp_path, capfd,
                                                                             db_rows):
    sink = tmp_path / "telemetry.jsonl"
    engine = searched(k, db_path, sink, "words")
    engine.write([note("y", "yak words", "C")])
    engine.search("words")
    engine.close()
    # As an older build left them: records known by their query ids alone, no mark anywhere.
    sink.write_text("".join(line + "\n" for line in sink.read_text().splitlines() if '"type":"mark"' not in line))
    _sqlite(db_path, "DELETE FROM _korvane_open_state WHERE key = 'telemetry_mark'")
    before = (sink.read_bytes(), sink.stat().st_ino)
    capfd.readouterr()
    engine = session(k, db_path)
    assert k.erase_source(engine, "B").nodes_excised == 1
    engine.close()
    assert (sink.read_bytes(), sink.stat().st_ino) == before
    warned = capfd.readouterr().err
    assert "left 1 remembered telemetry file(s) as they are, though they hold ids it erased" in warned
    assert f'"{sink}"' in warned
    assert db_rows(db_path, "SELECT COUNT(*) FROM _korvane_telemetry_files") == [(0,)]
    assert db_rows(db_path, PENDING) == [(0,)]
    # Telemetry enabled on it again marks it: later erasures redact its older records too;
    # what was erased while it was unmarked stays listed, as the warning said.
    engine = session(k, db_path, sink)
    k.erase_source(engine, "C")
    engine.close()
    assert listed_ids(sink) == {"l:x", "l:kept", "[erased]"}
