"""Shared fixtures of the Python tests.

The private test hooks of the extension module exist only when KORVANE_TEST_HOOKS=1 was
set before the module was imported, so it is set here, before anything imports korvane.
"""

import os

os.environ["KORVANE_TEST_HOOKS"] = "1"

import pytest  # noqa: E402

from korvane import _korvane  # noqa: E402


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


@pytest.fixture
def clean_env(monkeypatch):
    """No device policy or witness variable leaks in from the caller's environment."""
    for name in ("KORVANE_EMBED_DEVICE", "KORVANE_RERANK_DEVICE", "KORVANE_GPU_ALLOCATION_WITNESS"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch

