"""The interpreter lock is released around engine calls, and calls keep their engine alive."""

import gc
import os
import threading
import time

import pytest


def note(i):
    return {"kind": "note", "source_id": "s", "body": '{"n": %d}' % i}


def test_another_thread_runs_while_a_large_write_is_inside_the_engine(engine, counting_thread):
    batch = [note(i) for i in range(5000)]
    with counting_thread() as count:
        before = count()
        receipt = engine.write(batch)
        during = count() - before
    assert len(receipt.row_cursors) == len(batch)
    assert during > 0


def test_eight_threads_writing_at_once_all_succeed_with_distinct_cursors(engine):
    receipts = [[] for _ in range(8)]
    errors = []
    barrier = threading.Barrier(8)

    def writer(index):
        try:
            barrier.wait()
            for batch in range(20):
                receipts[index].append(engine.write([note(index * 1000 + batch * 10 + j) for j in range(10)]))
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    cursors = [c for per_thread in receipts for receipt in per_thread for c in receipt.row_cursors]
    assert len(cursors) == 8 * 20 * 10
    assert sorted(cursors) == list(range(1, len(cursors) + 1))
    for per_thread in receipts:
        for receipt in per_thread:
            assert receipt.row_cursors == list(range(receipt.cursor - 9, receipt.cursor + 1))


def held_call(k, box, results):
    """Starts an engine call on the engine popped from `box` that holds until released; returns
    once the call is inside the engine. The call's own argument is then its only reference."""
    entered_read, entered_write = os.pipe()
    release_read, release_write = os.pipe()
    thread = threading.Thread(
        target=lambda: results.append(k._hold_engine_call_for_test(box.pop(), entered_write, release_read))
    )
    thread.start()
    assert os.read(entered_read, 1) == b"x"

    def release():
        os.write(release_write, b"x")
        thread.join()
        for fd in (entered_read, entered_write, release_read, release_write):
            os.close(fd)

    return release


def test_dropping_the_engine_object_during_a_call_leaves_the_engine_alive_until_it_ends(k, db_path):
    results = []
    release = held_call(k, [k.Engine.open(db_path)], results)
    gc.collect()
    with pytest.raises(k.DatabaseLockedError):
        k.Engine.open(db_path)  # the engine still holds its lock
    release()
    assert results == [0]
    k.Engine.open(db_path).close()  # the call's end dropped and closed the engine


def test_closing_during_a_call_never_frees_the_engine_under_it(k, engine):
    results = []
    release = held_call(k, [engine], results)
    engine.close()
    release()
    assert results == [0]
    with pytest.raises(k.ClosingError):
        engine.write([note(0)])


def test_close_racing_writes_lets_each_write_finish_or_fail_with_closing_error(k, engine):
    outcomes = []

    def writer():
        for i in range(50):
            try:
                engine.write([note(i) for _ in range(20)])
                outcomes.append("ok")
            except k.ClosingError:
                outcomes.append("closing")

    threads = [threading.Thread(target=writer) for _ in range(3)]
    for thread in threads:
        thread.start()
    time.sleep(0.01)
    engine.close()
    for thread in threads:
        thread.join()
    assert len(outcomes) == 150
    assert set(outcomes) <= {"ok", "closing"}
    assert outcomes[-1] == "closing"
