"""Errors that say what went wrong: a path that cannot hold a database names itself and
the reason and leaves nothing behind, a provider child that ends without answering is
described by how it ended and its last words, and an offline open of the default embedder
says where its files go."""

import ctypes
import os
import socket
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import korvane

PACKAGE_PARENT = Path(korvane.__file__).resolve().parents[1]


# ---- opening a path that cannot hold a database ---------------------------------------

def _symlink_loop(d):
    os.symlink("loop.db", d / "loop.db")
    return str(d / "loop.db"), "StorageError", (
        f'database I/O error: could not open database: "{d}/loop.db": Too many levels of symbolic links')


def _directory_loop(d):
    os.symlink("cycle", d / "cycle")
    return str(d / "cycle" / "x.db"), "StorageError", (
        f'database I/O error: database parent directory is not accessible: "{d}/cycle": '
        "Too many levels of symbolic links")


def _directory(d):
    (d / "dir.db").mkdir()
    return str(d / "dir.db"), "StorageError", (
        f'database I/O error: could not open database: "{d}/dir.db" is a directory, not a database file')


def _fifo_as(name, what, role):
    """A FIFO in the place of the database file or of one of its side files."""
    def setup(d):
        os.mkfifo(d / name)
        return str(d / "m.db"), "StorageError", (
            f'database I/O error: could not open {what}: "{d}/{name}" is a FIFO (named pipe), not {role}')
    setup.__name__ = f"_fifo_as_{name}"
    return setup


def _nul_byte(d):
    return str(d / "a\0b.db"), "InvalidArgumentError", (
        f'embedded NUL byte in FFI string: the database path "{d}/a\\0b.db" holds a NUL character, which '
        "no file name can contain")


def _text_file(d):
    (d / "notes.txt").write_text("shopping list: milk, eggs\n" * 100)
    return str(d / "notes.txt"), "CorruptionError", (
        f'corruption HeaderMalformed at stage HeaderProbe (E_CORRUPT_HEADER): "{d}/notes.txt" is not a database '
        "file, or its header is damaged")


def _unblock_fifos(d):
    """Opens every FIFO under d for writing and closes it: a reader blocked on one ends."""
    for path in d.iterdir():
        if path.is_fifo():
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass


@pytest.mark.parametrize("setup", [
    _symlink_loop, _directory_loop, _directory,
    _fifo_as("m.db", "database", "a database file"),
    _fifo_as("m.db-wal", "database", "an SQLite side file"),
    _fifo_as("m.db.lock", "database lock file", "a lock file"),
    _nul_byte, _text_file,
], ids=lambda setup: setup.__name__.lstrip("_"))
def test_an_unusable_database_path_is_refused_with_its_name_and_leaves_nothing_behind(k, tmp_path, setup):
    directory = tmp_path.resolve()
    path, cls, message = setup(directory)
    before = sorted(os.listdir(directory))
    outcome = {}

    def open_it():
        try:
            k.Engine.open(path).close()
            outcome["opened"] = True
        except BaseException as error:  # noqa: BLE001 - reported below
            outcome["error"] = error

    opener = threading.Thread(target=open_it)
    opener.start()
    opener.join(30)
    blocked = opener.is_alive()
    if blocked:
        _unblock_fifos(directory)
        opener.join(30)
    assert not blocked, "the open waited on the path"
    error = outcome.get("error")
    assert type(error) is getattr(k, cls), outcome
    assert str(error) == message
    assert sorted(os.listdir(directory)) == before


READ_ONLY_PROBE = textwrap.dedent(
    """
    import os, sys
    import korvane
    path = sys.argv[1]
    korvane.Engine.open(path).close()
    os.chmod(path, 0o444)
    before = sorted(os.listdir(os.path.dirname(path)))
    try:
        korvane.Engine.open(path)
    except korvane.StorageError as error:
        print(error)
    print(sorted(os.listdir(os.path.dirname(path))) == before)
    """
)


def _without_permission_override():
    """In the child, before it runs: the superuser's power to write any file (and read any
    directory) leaves its capability bounding set, so file modes bind it like anyone."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def test_a_read_only_database_file_is_refused_at_open(tmp_path):
    path = tmp_path / "ro.db"
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    out = subprocess.run([sys.executable, "-c", READ_ONLY_PROBE, str(path)], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=120,
                         preexec_fn=_without_permission_override if os.geteuid() == 0 else None)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f'database I/O error: could not open database: "{path}" is read-only: the engine writes to its '
        "database file, so it needs write permission on it (make the file writable, or open a writable copy)",
        "True",
    ]


# ---- a provider child that ends without answering -------------------------------------

def _child(body):
    return [sys.executable, "-c", textwrap.dedent(body)]


# A child that answers the handshake, then does what `after_ready` says.
def _ready_then(after_ready):
    return _child(textwrap.dedent(
        """
        import json, os, signal, sys
        hello = json.loads(sys.stdin.readline())
        sys.stdout.write(json.dumps({"type": "ready", "protocol": hello["protocol"], "schema_version": 1}) + "\\n")
        sys.stdout.flush()
        sys.stdin.readline()
        """) + textwrap.dedent(after_ready))


PROVIDER_EXITS = [
    (
        "exit status and the last lines of standard error, before the handshake",
        "extract",
        _child("""
            import sys
            sys.stderr.write("loading the model\\n\\n   \\nconfig.yaml: no such key 'model'\\n")
            sys.exit(3)
            """),
        "extractor error: the extractor exited with status 3 without answering; the last lines of its standard "
        "error:\n  loading the model\n  config.yaml: no such key 'model'",
    ),
    (
        "killed by a signal while a request waits",
        "extract",
        _ready_then("""
            sys.stderr.write("out of memory\\n")
            sys.stderr.flush()
            os.kill(os.getpid(), signal.SIGKILL)
            """),
        "extractor error: the extractor was killed by signal 9 (SIGKILL) without answering; the last lines of its "
        "standard error:\n  out of memory",
    ),
    (
        "a silent exit",
        "extract",
        _child("import sys; sys.exit(0)"),
        "extractor error: the extractor exited with status 0 without answering (it wrote nothing on its standard "
        "error)",
    ),
    (
        "only the end of a long standard error, in bounds",
        "extract",
        _child("""
            import sys
            for i in range(5000):
                sys.stderr.write(f"progress line {i} " + "x" * 40 + "\\n")
            sys.stderr.write("Traceback (most recent call last):\\n" + "y" * 3000 + "\\nRuntimeError: gave up\\n")
            sys.exit(1)
            """),
        "extractor error: the extractor exited with status 1 without answering; the last lines of its standard "
        "error:\n  " + "y" * 979 + "\n  RuntimeError: gave up",
    ),
    (
        "a consolidator",
        "consolidate",
        _child("""
            import sys
            sys.stdin.readline()
            sys.stderr.write("no verdicts today\\n")
            sys.exit(2)
            """),
        "consolidator error: the consolidator exited with status 2 without answering; the last lines of its "
        "standard error:\n  no verdicts today",
    ),
    (
        "a program that cannot be started",
        "extract",
        ["/nonexistent/extractor"],
        'extractor error: the program "/nonexistent/extractor" could not be started: No such file or directory',
    ),
]


@pytest.mark.parametrize("case, task, cmd, message", PROVIDER_EXITS, ids=[c[0] for c in PROVIDER_EXITS])
def test_a_provider_child_that_ends_without_answering_is_described(k, engine, capfd, case, task, cmd, message):
    if task == "extract":
        cls = k.ExtractorError
        call = lambda: engine.ingest_with_extractor(cmd, [{"source_doc_id": "d1", "body": "a b c"}])  # noqa: E731
    else:
        cls = k.ConsolidatorError
        call = lambda: engine.consolidate_with_provider(cmd, [{"subject_logical_id": "s", "relation": "r"}])  # noqa: E731
    with pytest.raises(cls) as info:
        call()
    assert str(info.value) == message
    # What the child wrote on its standard error still reaches the program's own.
    err = capfd.readouterr().err
    assert all(line.strip() in err for line in message.split("\n")[1:])




# ---- the default embedder offline ------------------------------------------------------

def test_an_offline_open_of_the_default_embedder_says_where_its_files_go(k, tmp_path, clean_env):
    with socket.socket() as s:  # a loopback port that nothing listens on: every fetch is refused
        s.bind(("127.0.0.1", 0))
        hub = f"http://127.0.0.1:{s.getsockname()[1]}"
    clean_env.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    clean_env.setenv("HF_HOME", str(tmp_path / "hf"))
    model, revision = "BAAI/bge-small-en-v1.5", "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"
    k._pin_default_embedder_for_test(model, revision, "0" * 64, "1" * 64, "2" * 64, "mean", hub)
    try:
        with pytest.raises(k.EmbedderError) as info:
            k.Engine.open(str(tmp_path / "m.db"), use_default_embedder=True)
    finally:
        k._pin_default_embedder_for_test()
    message = str(info.value)
    cause, _, help_text = message.partition(". The model files")
    assert cause.startswith("default embedder loader: network unavailable after 3 attempts: ")
    assert "Failed {" not in message
    directory = tmp_path / "cache" / "korvane" / "embedders" / "0b2926f8a9b1"
    assert help_text == (
        f' could not be fetched from {hub}; they are looked for in "{directory}": for offline use, place '
        f"config.json, tokenizer.json and model.safetensors of {model} at revision {revision} there (they are "
        "checked against pinned SHA-256 digests), or have the model hub's own cache under HF_HOME hold that "
        'revision (see "Model files" in korvane\'s README)')
