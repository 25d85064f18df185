"""Read throughput from Python: one thread against eight threads reading at once.

The interpreter lock is released for every engine read, so eight Python threads keep
the engine's eight reader threads busy together. Prints calls/s of both and the ratio.

    PYTHONPATH=build/python python bench/reads/bench_read_threads.py [seconds] [nodes]
"""

import random
import sys
import tempfile
import threading
import time

from korvane import _korvane as k

KINDS = ["note", "task", "doc", "email", "meeting"]


def fill(engine, nodes):
    rng = random.Random(7)
    for start in range(0, nodes, 5000):
        engine.write([
            {"kind": KINDS[i % 5], "logical_id": "n%d" % i, "source_id": "bench",
             "body": '{"status":"%s","priority":%d}' % (rng.choice(["open", "done"]), rng.randrange(10))}
            for i in range(start, min(nodes, start + 5000))
        ])


def work(engine, nodes, seed, deadline, counts, slot):
    rng = random.Random(seed)
    done = 0
    while time.perf_counter() < deadline:
        ids = ["n%d" % rng.randrange(nodes) for _ in range(100)]
        assert len(k.read_get_many(engine, ids)) == 100
        assert len(k.read_list(engine, KINDS[done % 5], [{"type": "eq", "path": "$.status", "value": "open"}],
                               100)) == 100
        done += 2
    counts[slot] = done


def rate(engine, nodes, threads, seconds):
    counts = [0] * threads
    deadline = time.perf_counter() + seconds
    workers = [threading.Thread(target=work, args=(engine, nodes, t, deadline, counts, t)) for t in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - start)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    nodes = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        engine = k.Engine.open(tmp + "/bench.db")
        fill(engine, nodes)
        rate(engine, nodes, 1, 0.5)  # warm-up
        single, eight = [], []
        for _ in range(2):  # alternate
            single.append(rate(engine, nodes, 1, seconds))
            eight.append(rate(engine, nodes, 8, seconds))
        engine.close()
    s, e = max(single), max(eight)
    print("1 thread : %8.0f reads/s" % s)
    print("8 threads: %8.0f reads/s" % e)
    print("ratio    : %.2fx (best of 2 alternating rounds each)" % (e / s))


if __name__ == "__main__":
    main()
