"""A disk that fails under the engine: SQLite's system calls on one file (its database or
its write-ahead log) fail with EIO, ENOSPC or EDQUOT, at the Nth call or from then on,
through the test module's hook. Each failure is told as what it is: an I/O error with the
system's reason, never a damaged file; a close that cannot merge its log says what stays
in it (an erasure's pages among them), and the next open merges it; a drain whose commits
all fail says why and stops waiting."""

import errno
import json
import os
import re

import pytest

from test_models import digests, minilm_default, needs_minilm  # noqa: F401 (fixtures)

ERASED = "zebrasecret"


@pytest.fixture
def disk(k):
    """disk(path, call, nth, errno, persistent=False) arms a failure of SQLite's system
    calls (k._disk_fault_for_test); none is left armed after the test."""
    yield k._disk_fault_for_test
    k._disk_fault_for_test()


@pytest.fixture
def path(tmp_path):
    """The database's path as SQLite opens it (its folder's symbolic links resolved)."""
    return os.path.join(os.path.realpath(tmp_path), "memory.db")


def _notes(source, count, text="note"):
    return [{"kind": "note", "logical_id": f"{source}{i}", "source_id": source,
             "body": json.dumps({"text": f"{text} {i} " + "lorem ipsum " * 20})} for i in range(count)]


def _holds(file, text):
    return os.path.exists(file) and text.encode() in open(file, "rb").read()


def _calls(k, disk, file, call, work):
    """How many calls of `call` on `file` `work` makes."""
    disk(file, call, 0)
    work()
    return k._disk_calls_for_test()[0]


def _told_as_an_io_error(error, path):
    """An I/O error with the system's reason, that says the file was not found damaged."""
    text = str(error)
    assert f'"{path}"' in text, text
    assert "I/O error" in text and "(Input/output error)" in text, text
    assert "not found damaged" in text, text
    assert "is damaged" not in text and "restore it from a copy" not in text and "read-only" not in text, text


# ---- close: a log it cannot merge ------------------------------------------------------

def _merge_fails(disk, path, error):
    disk(path, "pwrite", 1, error, True)  # nothing reaches the database file


def _removal_fails(disk, path, error):
    disk(path + "-wal", "ftruncate,unlink", 1, error, True)  # copied back, but neither emptied nor removed


@pytest.mark.parametrize("erase", [True, False], ids=["after an erasure", "after writes"])
@pytest.mark.parametrize("fault, error, said", [
    (_merge_fails, errno.EIO, ["(Input/output error)", "The rows written since the last checkpoint are safe only in"]),
    (_merge_fails, errno.ENOSPC, ["is full", "The rows written since the last checkpoint are safe only in"]),
    (_removal_fails, errno.EIO, ["(Input/output error)", "Every row is in the database file, but"]),
], ids=["merge EIO", "merge ENOSPC", "removal EIO"])
def test_close_raises_when_its_log_stays_and_says_what_it_holds(k, disk, path, fault, error, said, erase):
    engine = k.Engine.open(path)
    engine.write(_notes("keep", 50))
    engine.write(_notes("gone", 50, ERASED))
    fault(disk, path, error)
    if erase:
        with pytest.raises(k.ErasureIncompleteError) as incomplete:
            k.erase_source(engine, "gone")
        assert incomplete.value.stage == "wal_checkpoint"
    with pytest.raises(k.StorageError) as info:
        engine.close()
    text = str(info.value)
    for fragment in said:
        assert fragment in text, text
    assert f'"{path}-wal"' in text and "The next open of the database merges the log into it" in text, text
    assert ("pages of an erasure" in text or "those of an erasure" in text) == erase, text
    if erase:
        assert _holds(path + "-wal", ERASED)
    with pytest.raises(k.ClosingError):
        engine.write(_notes("late", 1))
    engine.close()  # closed already: nothing more

    # The next open merges the log: the erased text is nowhere, the rows kept are all there.
    disk()
    with k.Engine.open(path) as engine:
        if erase:
            assert not _holds(path + "-wal", ERASED) and not _holds(path, ERASED)
        found = k.read_get_many(engine, [f"keep{i}" for i in range(50)] + [f"gone{i}" for i in range(50)])
        assert all(found[:50]) and (not any(found[50:]) if erase else all(found[50:]))
    assert not os.path.exists(path + "-wal")


def test_a_close_that_merges_its_log_raises_nothing_and_leaves_no_log(k, disk, path):
    engine = k.Engine.open(path)
    engine.write(_notes("gone", 50, ERASED))
    disk(path + "-wal", "ftruncate", 1, errno.EIO)  # the erasure's truncation fails once
    with pytest.raises(k.ErasureIncompleteError):
        k.erase_source(engine, "gone")
    disk()
    engine.close()
    assert not os.path.exists(path + "-wal") and not _holds(path, ERASED)


# ---- a read the disk fails ---------------------------------------------------------------

def test_a_log_read_that_fails_during_a_search_is_an_io_error_and_the_next_search_works(k, disk, path):
    with k.Engine.open(path) as engine:
        engine.write(_notes("n", 300, "deploy key"))
        reads = _calls(k, disk, path + "-wal", "pread", lambda: engine.search("deploy key", limit=10))
        assert reads > 10
        failed = 0
        for nth in range(1, reads + 1):
            disk(path + "-wal", "pread", nth, errno.EIO)
            try:
                engine.search("deploy key", limit=10)
            except k.EngineError as error:
                failed += 1
                assert type(error) is k.StorageError, error
                _told_as_an_io_error(error, path)
            disk()
            assert len(engine.search("deploy key", limit=10).results) == 10
        assert failed > 0
        disk(path + "-wal", "pread", 1, errno.EIO)
        with pytest.raises(k.StorageError) as info:
            k.read_get_many(engine, [f"n{i}" for i in range(300)])
        _told_as_an_io_error(info.value, path)


# ---- an open that meets a failing disk --------------------------------------------------

@pytest.fixture
def closed_file(k, path):
    with k.Engine.open(path) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("tag", ["filterable"])])
        engine.write(_notes("n", 300))
    return path


@pytest.mark.parametrize("suffix, call", [("", "pread"), ("", "open"), ("-wal", "open"), ("-shm", "open")],
                         ids=["database read", "database open", "log open", "log index open"])
def test_an_open_that_meets_an_io_error_says_so_whichever_call_fails(k, disk, closed_file, suffix, call):
    path = closed_file
    file = path + suffix
    calls = _calls(k, disk, file, call, lambda: k.Engine.open(path).close())
    assert calls > 0
    failed = 0
    for nth in range(1, calls + 1):
        disk(file, call, nth, errno.EIO)
        try:
            k.Engine.open(path).close()
        except k.EngineError as error:
            failed += 1
            assert type(error) is k.StorageError, f"call {nth}: {error!r}"
            text = str(error)
            assert f'"{path}"' in text and ("not found damaged" in text or "nothing was found damaged" in text), text
            assert "read-only" not in text and "is damaged" not in text, text
            if call == "pread":
                _told_as_an_io_error(error, path)
        disk()
        with k.Engine.open(path) as engine:
            assert len(engine.search_text_only("note", limit=50).results) == 50
    assert failed > 0


# ---- drain while every commit fails ------------------------------------------------------

@needs_minilm
def test_drain_and_readiness_say_why_no_vector_commits_and_drain_stops_waiting(k, disk, path, minilm_default):
    with k.Engine.open(path, use_default_embedder=True) as engine:
        k.configure_projections(engine, [k.ProjectionSpec("meaning", ["searchable"], vector=True)])
        engine.write(_notes("n", 40))
        disk(path + "-wal", "pwrite", 1, errno.EIO, True)
        with pytest.raises(k.StorageError) as info:
            engine.drain(timeout_s=300)
        text = str(info.value)
        assert re.match(r"storage error: drain stopped waiting with \d+ rows still pending: their vectors could "
                        r"not be committed \(I/O error on the database ", text), text
        assert f'"{path}"' in text and "(Input/output error)" in text, text
        readiness = k.read_embedding_readiness(engine)
        assert readiness.pending_count > 0
        assert "I/O error on the database" in readiness.last_commit_failure
        assert "(Input/output error)" in readiness.last_commit_failure

        # Once the disk works again, the next write's commit takes the rows set aside too.
        disk()
        engine.write(_notes("m", 2))
        engine.drain(timeout_s=300)
        readiness = k.read_embedding_readiness(engine)
        assert (readiness.state, readiness.pending_count, readiness.last_commit_failure) == ("ready", 0, None)
