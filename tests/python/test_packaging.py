"""The package as a user gets it: a source distribution that carries the pinned
third-party sources, a wheel built from it offline in a directory of its own, installed
into a fresh virtualenv and used from outside the repository; and `pip install` of a
read-only checkout, which writes nothing into it. An installed module carries none of
the test suite's private functions.

Each test builds the whole engine once more, so `make test` runs them once (they are
marked "packaging" and left out of the second pass on the engine's own page cache)."""

import ctypes
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = re.search(r'^__version__ = "(.+)"$', (ROOT / "py/korvane/__init__.py").read_text(), re.M).group(1)

THIRD_PARTY = [
    "third_party/node_modules/better-sqlite3/deps/sqlite3/sqlite3.c",
    "third_party/node_modules/better-sqlite3/deps/sqlite3/sqlite3.h",
    "third_party/crates/sqlite-vec-0.1.9/sqlite-vec.c",
    "third_party/crates/sqlite-vec-0.1.9/sqlite-vec.h",
]

USER_PROGRAM = """
import pathlib, pkgutil, sys
import korvane

print(korvane.__version__, korvane.__file__)
print([m.name for m in pkgutil.iter_modules(korvane.__path__)])
with korvane.Engine.open(pathlib.Path("memory.db")) as engine:
    engine.write([{"kind": "note", "source_id": "s", "body": '{"text": "installed and working"}'}])
    print(engine.search("working").results[0].body)
# Imported with KORVANE_TEST_HOOKS=1 set: still none of the suite's private functions.
print(sorted(name for name in dir(korvane._korvane) if name.endswith("_for_test")))
"""

# Names of the suite's private functions, which the installed module must not even hold.
HOOK_NAMES = [b"_pin_default_embedder_for_test", b"_engine_fault_for_test", b"_hold_engine_call_for_test",
              b"_raise_engine_error_for_test", b"_open_fault_for_test", b"_convert_for_test"]

TYPED_USE = """
import korvane

def count(path: str) -> int:
    with korvane.Engine.open(path) as engine:
        return len(engine.search_text_only("x").results)
"""


def run(args, **kwargs):
    out = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert out.returncode == 0, f"{args}\n{out.stdout[-4000:]}\n{out.stderr[-4000:]}"
    return out


pytestmark = pytest.mark.packaging


def test_sdist_then_wheel_offline_then_a_fresh_venv(tmp_path):
    dist = tmp_path / "dist"
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(dist), str(ROOT)], cwd=ROOT)
    (sdist,) = dist.glob("korvane-*.tar.gz")
    assert sdist.name == f"korvane-{VERSION}.tar.gz"
    top = f"korvane-{VERSION}"
    with tarfile.open(sdist) as archive:
        names = set(archive.getnames())
        assert {f"{top}/{name}" for name in THIRD_PARTY} <= names
        assert {f"{top}/py/korvane/__init__.pyi", f"{top}/py/korvane/py.typed"} <= names
        assert not [n for n in names if "/build/" in n or "node_modules/.bin" in n or "/.venv/" in n]
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        archive.extractall(tmp_path / "src", **safe)

    # From the unpacked sdist, with the registry unreachable: nothing is fetched.
    env = dict(os.environ, npm_config_registry="http://127.0.0.1:9/", KORVANE_CRATES_DOWNLOAD="http://127.0.0.1:9/",
               CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count()))
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q", "-w", str(dist),
         str(tmp_path / "src" / top)], cwd=tmp_path, env=env)
    (wheel,) = dist.glob("korvane-*.whl")
    assert wheel.name == f"korvane-{VERSION}-cp310-abi3-linux_x86_64.whl"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = archive.read(f"korvane-{VERSION}.dist-info/METADATA").decode()
    assert {"korvane/__init__.py", "korvane/__init__.pyi", "korvane/py.typed", "korvane/write_items.py",
            "korvane/_korvane.abi3.so", "korvane/sqlite-vec/vec0.so"} <= names
    assert f"Version: {VERSION}" in metadata
    assert "A local-first memory engine for software agents" in metadata
    assert "make demo" not in metadata  # the package's own description, not the repository's

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)])
    python = venv / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--no-index", "--no-deps", "-q", str(wheel)])
    workdir = tmp_path / "elsewhere"
    workdir.mkdir()
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KORVANE_TEST_HOOKS")}
    out = run([str(python), "-c", USER_PROGRAM], cwd=workdir, env=dict(clean, KORVANE_TEST_HOOKS="1"))
    version, location = out.stdout.splitlines()[0].split(" ", 1)
    assert version == VERSION and location.startswith(str(venv))
    assert out.stdout.splitlines()[1:] == ["['_korvane', 'write_items']", '{"text": "installed and working"}', "[]"]
    (module,) = (pathlib.Path(location).parent).glob("_korvane*.so")
    assert not [name for name in HOOK_NAMES if name in module.read_bytes()]
    # The pointer of the offline embedder error leads to the package's own docs.
    out = run([str(python), "-c", "import korvane; print(korvane.__doc__)"], cwd=workdir, env=clean)
    assert "\nModel files\n-----------\n" in out.stdout
    assert "\n## Model files\n" in metadata

    # mypy finds the installed package's types through its py.typed.
    (workdir / "typed_use.py").write_text(TYPED_USE)
    run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--config-file", os.devnull,
         "--python-executable", str(python), "typed_use.py"], cwd=workdir, env=clean)


def _without_permission_override():
    """In the child, before it runs: the superuser's power to write any file leaves its
    capability bounding set, so the checkout's file modes bind it like anyone."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def _tree(root):
    """Every path under root with its kind, size and modification time."""
    return {str(p.relative_to(root)): (p.is_dir(), p.lstat().st_size, p.lstat().st_mtime_ns)
            for p in sorted(root.rglob("*"))}


def _writable(root, on):
    for p in [root, *root.rglob("*")]:
        if p.is_symlink():
            continue
        mode = p.stat().st_mode
        p.chmod(mode | stat.S_IWUSR if on else mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))


def test_pip_install_of_a_read_only_checkout_writes_nothing_into_it(tmp_path):
    """A checkout without the fetched third-party sources (node_modules, crates) or build
    output, made read-only: pip installs it,
    fetching the pinned third-party sources into its own build directory, and the
    checkout is byte for byte what it was."""
    checkout = tmp_path / "korvane"
    ignore = shutil.ignore_patterns(".git", ".venv", "node_modules", "crates", "build", "build-*", "dist", "__pycache__",
                                    "*.egg-info", ".pytest_cache")
    shutil.copytree(ROOT, checkout, ignore=ignore, symlinks=True)
    _writable(checkout, False)
    before = _tree(checkout)
    try:
        venv = tmp_path / "venv"
        run([sys.executable, "-m", "venv", str(venv)])
        python = venv / "bin" / "python"
        pins = [line for line in (ROOT / "requirements.txt").read_text().splitlines()
                if line.startswith("scikit-build-core==")]
        run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", *pins])
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count()))
        env.pop("PYTHONPATH", None)
        out = run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-v",
                   "--disable-pip-version-check", str(checkout)], cwd=tmp_path, env=env,
                  preexec_fn=_without_permission_override if os.geteuid() == 0 else None)
        assert _tree(checkout) == before
        # The compiler has nothing to say about the engine's own code.
        warnings = [line for line in (out.stdout + out.stderr).splitlines()
                    if "warning:" in line and line.lstrip().startswith(str(checkout))]
        assert not warnings, "\n".join(warnings[:40])
        workdir = tmp_path / "elsewhere"
        workdir.mkdir()
        env.pop("KORVANE_TEST_HOOKS", None)
        out = run([str(python), "-c", USER_PROGRAM], cwd=workdir, env=dict(env, KORVANE_TEST_HOOKS="1"))
        assert out.stdout.splitlines()[2:] == ['{"text": "installed and working"}', "[]"]
    finally:
        _writable(checkout, True)
