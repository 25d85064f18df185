"""Shared fixtures of the Python tests.

The private test hooks of the extension module exist only when KORVANE_TEST_HOOKS=1 was
set before the module was imported, so it is set here, before anything imports korvane.
"""

import contextlib
import json
import os
import subprocess
import sys
import threading
import time

os.environ["KORVANE_TEST_HOOKS"] = "1"

import pytest  # noqa: E402

from korvane import _korvane  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "packaging: builds and installs the package (slow; run once per make test)")


@pytest.fixture(scope="session")
def k():
    """The extension module."""
    return _korvane


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def engine(k, db_path):
    """An engine opened without an embedder on a fresh database; closed afterwards."""
    eng = k.Engine.open(db_path)
    yield eng
    eng.close()


# Python's own sqlite3 is a second SQLite library: opened in this process on a database an
# engine holds, its close would drop the engine's file locks. Look inside from another
# process instead.
_QUERY = """
import json, sqlite3, sys
with sqlite3.connect(sys.argv[1]) as conn:
    print(json.dumps(conn.execute(sys.argv[2]).fetchall()))
"""


def _sqlite_rows(path, sql):
    out = subprocess.run([sys.executable, "-c", _QUERY, str(path), sql], check=True, capture_output=True, text=True)
    return [tuple(row) for row in json.loads(out.stdout)]


@pytest.fixture
def db_rows():
    """db_rows(path, sql): the rows of one statement, run by sqlite3 in another process."""
    return _sqlite_rows


@pytest.fixture
def clean_env(monkeypatch):
    """No device policy or witness variable leaks in from the caller's environment."""
    for name in ("KORVANE_EMBED_DEVICE", "KORVANE_RERANK_DEVICE", "KORVANE_GPU_ALLOCATION_WITNESS"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch



@contextlib.contextmanager
def _counting_thread():
    state = {"count": 0, "stop": False}
    started = threading.Event()

    def count():
        started.set()
        while not state["stop"]:
            state["count"] += 1
            if state["count"] % 64 == 0:
                time.sleep(0)  # hands the interpreter lock back voluntarily

    previous = sys.getswitchinterval()
    # No forced hand-over: the counting thread can run during an engine call only if the
    # call itself releases the interpreter lock.
    sys.setswitchinterval(60)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        started.wait()
        yield lambda: state["count"]
    finally:
        state["stop"] = True
        counter.join()
        sys.setswitchinterval(previous)


@pytest.fixture
def counting_thread():
    """A context manager running a thread that counts as fast as it can; it yields a
    function giving the count so far."""
    return _counting_thread
