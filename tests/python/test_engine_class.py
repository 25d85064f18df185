"""Engine.open, close, drain, open_report and the accessors."""

import json
import os
import pathlib
import re

import pytest


def notes_of(error):
    return getattr(error, "__notes__", [])


def test_open_returns_an_engine_describing_its_opening(k, engine):
    assert type(engine) is k.Engine
    report = engine.open_report()
    assert type(report) is k.OpenReport
    assert report.schema_version_after == 31


class BytesPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


def test_open_refuses_paths_that_are_not_text(k, tmp_path):
    for bad in (str(tmp_path / "a.db").encode(), BytesPath(tmp_path / "a.db"), None, 3):
        with pytest.raises(TypeError) as info:
            k.Engine.open(bad)
        assert "while processing 'path'" in notes_of(info.value)
    assert not (tmp_path / "a.db").exists()


def test_open_takes_a_path_like_and_a_with_block_closes_the_engine(k, tmp_path):
    path = tmp_path / "a.db"
    with k.Engine.open(path) as engine:
        assert type(engine) is k.Engine
        engine.write([{"kind": "note", "source_id": "s"}])
    with pytest.raises(k.ClosingError):
        engine.write([{"kind": "note", "source_id": "s"}])
    with pytest.raises(ZeroDivisionError):
        with k.Engine.open(path) as engine:
            1 / 0
    with pytest.raises(k.ClosingError):
        engine.search_text_only("x")
    k.Engine.open(str(path)).close()  # each block released the lock


def test_opening_memory_is_refused_and_creates_no_file(k, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(k.StorageError) as info:
        k.Engine.open(":memory:")
    assert '":memory:"' in str(info.value) and "file" in str(info.value)
    assert list(tmp_path.iterdir()) == []


def test_open_refuses_a_nul_in_the_path_and_opens_nothing(k, tmp_path):
    # An open is not a write: the path is a refused argument.
    with pytest.raises(k.InvalidArgumentError) as info:
        k.Engine.open(str(tmp_path / "a\0b.db"))
    assert str(info.value).startswith("embedded NUL byte in FFI string: the database path ")
    assert list(tmp_path.iterdir()) == []
    # Both arguments are bound and typed before the NUL check.
    with pytest.raises(TypeError):
        k.Engine.open(str(tmp_path / "a\0b.db"), 1)


def test_open_refuses_a_lone_surrogate_with_the_interpreters_error(k, tmp_path):
    with pytest.raises(UnicodeEncodeError) as info:
        k.Engine.open(str(tmp_path) + "/\udc80.db")
    assert "while processing 'path'" in notes_of(info.value)


@pytest.mark.parametrize("flag", [1, 0, "yes", None, 1.0])
def test_use_default_embedder_must_be_a_bool(k, db_path, flag):
    with pytest.raises(TypeError) as info:
        k.Engine.open(db_path, use_default_embedder=flag)
    assert "while processing 'use_default_embedder'" in notes_of(info.value)
    assert not os.path.exists(db_path)


def test_open_argument_binding(k, db_path):
    with pytest.raises(TypeError, match="missing required argument 'path'"):
        k.Engine.open()
    with pytest.raises(TypeError, match="at most 2 positional"):
        k.Engine.open(db_path, False, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'embedder'"):
        k.Engine.open(db_path, embedder=True)
    with pytest.raises(TypeError, match="multiple values for argument 'path'"):
        k.Engine.open(db_path, path=db_path)
    k.Engine.open(path=db_path, use_default_embedder=False).close()


def test_open_creates_the_database_and_its_lock_file(k, db_path):
    eng = k.Engine.open(db_path)
    eng.close()
    assert pathlib.Path(db_path).exists()
    assert pathlib.Path(db_path + ".lock").exists()


def test_close_twice_and_accessors_after_close(k, engine):
    assert engine.close() is None
    assert engine.close() is None
    assert type(engine.counters()) is k.CounterSnapshot
    assert engine.dense_disabled() is False
    assert engine.dense_disabled_reason() is None
    assert engine.vector_equivalence_refusal_count() == 0
    assert engine.open_report().schema_version_after == 31
    with pytest.raises(k.ClosingError):
        engine.drain()


def test_close_releases_the_lock_so_the_path_reopens(k, db_path):
    first = k.Engine.open(db_path)
    first.close()
    second = k.Engine.open(db_path)
    second.close()


def test_dropping_the_engine_object_closes_the_engine(k, db_path):
    eng = k.Engine.open(db_path)
    del eng
    k.Engine.open(db_path).close()


@pytest.mark.parametrize("move", ["rename", "unlink"])
def test_a_database_file_moved_or_deleted_while_open_refuses_writes_and_keeps_its_log(k, tmp_path, db_rows, move):
    path = os.path.realpath(tmp_path) + "/r.db"
    wal = pathlib.Path(path + "-wal")

    def note(i):
        return [{"kind": "note", "logical_id": f"n{i}", "source_id": "s", "body": json.dumps({"text": f"note {i}"})}]

    eng = k.Engine.open(path)
    for i in range(20):
        eng.write(note(i))
    if move == "rename":
        os.rename(path, tmp_path / "moved.db")
    else:
        os.unlink(path)
    with pytest.raises(k.StorageError, match=re.escape(f"database file was moved or deleted while open: {path};")):
        eng.write(note(20))
    log = wal.read_bytes()
    with pytest.raises(k.StorageError, match=re.escape(f"writes since the last checkpoint remain in {wal}")):
        eng.close()
    with pytest.raises(k.StorageError, match=re.escape(f"the write-ahead log {wal} beside it holds data")):
        k.Engine.open(path)
    assert not os.path.exists(path) and wal.read_bytes() == log
    if move == "rename":
        os.rename(tmp_path / "moved.db", path)
        k.Engine.open(path).close()
        assert db_rows(path, "SELECT COUNT(*) FROM canonical_nodes") == [(20,)]


@pytest.mark.parametrize("timeout", [(), (0,), (0.0,), (float("nan"),), (-1.0,), (float("-inf"),), (0.0004,), (2,)])
def test_drain_on_an_idle_engine_returns_none(engine, timeout):
    assert engine.drain(*timeout) is None


def test_drain_accepts_huge_and_float_convertible_time_outs(engine):
    class Seconds:
        def __float__(self):
            return 0.001

    assert engine.drain(1e300) is None
    assert engine.drain(float("inf")) is None
    assert engine.drain(Seconds()) is None
    assert engine.drain(timeout_s=True) is None


@pytest.mark.parametrize("bad", [None, "1", [1], b"1"])
def test_drain_refuses_time_outs_that_are_not_numbers(engine, bad):
    with pytest.raises(TypeError) as info:
        engine.drain(bad)
    assert "while processing 'timeout_s'" in notes_of(info.value)


def test_drain_refuses_an_int_too_large_for_a_float(engine):
    with pytest.raises(OverflowError) as info:
        engine.drain(10**400)
    assert "while processing 'timeout_s'" in notes_of(info.value)


def test_counters_follow_writes(engine):
    before = engine.counters()
    engine.write([{"kind": "note", "source_id": "s"}, {"kind": "note", "source_id": "s"}])
    after = engine.counters()
    assert after.writes == before.writes + 1
    assert after.write_rows == before.write_rows + 2
    for name in ("queries", "admin_ops", "cache_hit", "cache_miss"):
        assert isinstance(getattr(after, name), int)
    assert after is not engine.counters()


def test_set_profiling_and_slow_threshold(k, engine):
    assert engine.set_profiling(True) is None
    assert engine.set_profiling(False) is None
    assert engine.set_slow_threshold_ms(0) is None
    assert engine.set_slow_threshold_ms(True) is None
    assert engine.set_slow_threshold_ms(2**64 - 1) is None
    with pytest.raises(OverflowError):
        engine.set_slow_threshold_ms(-1)
    with pytest.raises(OverflowError):
        engine.set_slow_threshold_ms(2**64)
    with pytest.raises(TypeError) as info:
        engine.set_slow_threshold_ms(1.5)
    assert "while processing 'value'" in notes_of(info.value)
    with pytest.raises(TypeError) as info:
        engine.set_profiling(1)
    assert "while processing 'enabled'" in notes_of(info.value)
    with pytest.raises(TypeError, match="missing required argument 'enabled'"):
        engine.set_profiling()


def test_accessors_take_no_arguments(engine):
    for name in ("close", "open_report", "counters", "dense_disabled", "dense_disabled_reason",
                 "vector_equivalence_refusal_count"):
        with pytest.raises(TypeError, match="takes no arguments"):
            getattr(engine, name)(1)
        with pytest.raises(TypeError, match="unexpected keyword"):
            getattr(engine, name)(x=1)

