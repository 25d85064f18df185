"""Erased text is gone from every file after rounds of writes and erasures.

Rows of several sources over a few logical ids move between pages as the file grows and
shrinks; once erase_source returns, and after close, no file in the database's folder holds
an erased row's word. Histories whose moved rows once left copies behind are among the
seeds. More seeds by hand:

    KORVANE_RAW_BYTES_SEEDS=100:50 pytest -q tests/python/test_erasure_raw_bytes.py

(the C++ test erasure_raw_bytes_test runs longer histories, with edges, purges, vectors and
reopens).
"""

import json
import os
import random
import threading
import time

import pytest


def _seeds():
    first, _, count = os.environ.get("KORVANE_RAW_BYTES_SEEDS", "").partition(":")
    if first:
        return range(int(first), int(first) + int(count or 1))
    return [1, 4, 5]


def _leaks(folder, words):
    """The words found in any file of the folder."""
    found = set()
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        found |= {w for w in words if w.encode() in data}
    return found


@pytest.mark.parametrize("seed", _seeds())
def test_no_erased_word_in_any_file_after_rounds_of_erasures(k, tmp_path, seed):
    rng = random.Random(seed)
    engine = k.Engine.open(str(tmp_path / "m.db"))
    engine.enable_telemetry(str(tmp_path / "telemetry.jsonl"))
    alive, erased = [], set()
    for _ in range(8):
        for _ in range(15):
            items = []
            for _ in range(rng.randint(1, 4)):
                word = "zq" + "".join(rng.choice("bcfhjkmnpqrtvwxz") for _ in range(8))
                source = rng.choice(["s0", "s1", "s2", "s3"])
                text = word + " some words kvglobal" + (" filler" * 900 if rng.random() < 0.1 else "")
                items.append({"kind": "note", "logical_id": "L%d" % rng.randint(0, 5), "source_id": source,
                              "body": json.dumps({"text": text})})
                alive.append((word, source))
            engine.write(items)
        engine.search(" ".join(w for w, _ in rng.sample(alive, min(8, len(alive)))))
        victim = rng.choice(["s0", "s1", "s2", "s3"])
        k.erase_source(engine, victim)
        erased |= {w for w, s in alive if s == victim}
        alive = [(w, s) for w, s in alive if s != victim]
        assert _leaks(tmp_path, erased) == set()
    engine.close()
    assert _leaks(tmp_path, erased) == set()
    assert _leaks(tmp_path, {w for w, _ in alive}) == {w for w, _ in alive}


def test_erasures_beside_a_writer_and_searching_threads_all_complete(k, tmp_path):
    """One thread writes, two search, and the main thread erases small sources meanwhile:
    every erasure completes, and after close no file holds an erased word."""
    engine = k.Engine.open(str(tmp_path / "m.db"))
    engine.enable_telemetry(str(tmp_path / "telemetry.jsonl"))
    engine.write([{"kind": "note", "source_id": "keep", "body": json.dumps({"text": "kvglobal kept words %d" % i})}
                  for i in range(200)])
    stop = threading.Event()
    failures = []

    def keep_going(step):
        try:
            while not stop.is_set():
                step()
        except Exception as e:  # noqa: BLE001 - reported by the test
            failures.append(repr(e))

    def write_one():
        engine.write([{"kind": "note", "source_id": "w", "body": json.dumps({"text": "kvglobal written words"})}])
        time.sleep(0.02)

    threads = [threading.Thread(target=keep_going, args=(write_one,))]
    threads += [threading.Thread(target=keep_going, args=(lambda: engine.search("kvglobal words"),)) for _ in range(2)]
    for t in threads:
        t.start()
    rng = random.Random(39)
    erased, incomplete = set(), []
    try:
        for r in range(20):
            words = ["zq" + "".join(rng.choice("bcfhjkmnpqrtvwxz") for _ in range(8)) for _ in range(3)]
            engine.write([{"kind": "note", "source_id": "s%d" % r, "body": json.dumps({"text": w + " kvglobal words"})}
                          for w in words])
            erased |= set(words)
            try:
                k.erase_source(engine, "s%d" % r)
            except k.ErasureIncompleteError as e:
                incomplete.append(str(e))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []
    assert incomplete == []
    engine.close()
    assert _leaks(tmp_path, erased) == set()
