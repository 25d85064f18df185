"""Timing helpers shared by the search benchmarks and their peers (plain Python, no
korvane import, so that a peer's throw-away virtualenv can use them too)."""

import statistics
import threading
import time


def queries_per_second(run, queries, threads):
    """Every thread runs every query once, all starting together; queries per second."""
    barrier = threading.Barrier(threads + 1)

    def worker():
        barrier.wait()
        for query in queries:
            run(query)

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in pool:
        thread.start()
    barrier.wait()
    started = time.perf_counter()
    for thread in pool:
        thread.join()
    return threads * len(queries) / (time.perf_counter() - started)


def p50_p99(ms):
    ordered = sorted(ms)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
