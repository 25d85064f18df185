"""Errors that say what went wrong: a path that cannot hold a database names itself and
the reason and leaves nothing behind, a provider child that ends without answering is
described by how it ended and its last words, and an offline open of the default embedder
says where its files go."""

import ctypes
import hashlib
import json
import os
import shutil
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

@pytest.mark.parametrize("placed_in, placed", [(None, None), ("cache", b'{"architectures": ["BertModel"]'),
                                               ("hub_cache", b'{"architectures": ["BertModel"]')],
                         ids=["nothing_placed", "wrong_file_placed", "wrong_file_in_the_hub_cache"])
def test_an_offline_open_of_the_default_embedder_says_where_its_files_go(k, tmp_path, clean_env, placed_in, placed):
    with socket.socket() as s:  # a loopback port that nothing listens on: every fetch is refused
        s.bind(("127.0.0.1", 0))
        hub = f"http://127.0.0.1:{s.getsockname()[1]}"
    clean_env.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    clean_env.setenv("HF_HOME", str(tmp_path / "hf"))
    model, revision = "BAAI/bge-small-en-v1.5", "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"
    directory = tmp_path / "cache" / "korvane" / "embedders" / "0b2926f8a9b1"
    snapshot = tmp_path / "hf" / "hub" / "models--BAAI--bge-small-en-v1.5" / "snapshots" / revision
    placed_at = {"cache": directory, "hub_cache": snapshot}.get(placed_in)
    if placed_at is not None:  # a truncated copy placed for offline use
        placed_at.mkdir(parents=True)
        (placed_at / "config.json").write_bytes(placed)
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
    if placed is not None:
        cause, _, finding = cause.partition(". Found ")
        assert cause.startswith("default embedder loader: network unavailable after 3 attempts: ")
        assert finding == (
            f'"{placed_at}/config.json", but it does not match the pinned SHA-256 of config.json (expected '
            f"{'0' * 64}, found {hashlib.sha256(placed).hexdigest()}): it is another model's file or an "
            f"incomplete copy, and was not used. Replace it with config.json of {model} at revision {revision}")
        assert (placed_at / "config.json").read_bytes() == placed  # left where the user put it
    assert help_text == (
        f' could not be fetched from {hub}; they are looked for in "{directory}": for offline use, place '
        f"config.json, tokenizer.json and model.safetensors of {model} at revision {revision} there (they are "
        "checked against pinned SHA-256 digests), or have the model hub's own cache under HF_HOME hold that "
        'revision (see "Model files" in help(korvane) or in korvane\'s README)')


def test_the_model_files_pointer_leads_to_the_package_docs():
    """The offline error points at "Model files": the package's own README (its long
    description) and help(korvane) both carry that section."""
    readme = (Path(__file__).resolve().parents[2] / "py" / "README.md").read_text()
    assert "\n## Model files\n" in readme
    assert "\nModel files\n-----------\n" in korvane.__doc__
    for text in (readme, korvane.__doc__):
        assert "0b2926f8a9b1" in text and "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a" in text
        # What the offline error says of a file that fails its digest, in either place.
        words = " ".join(text.split())
        assert "A file in either place that does not match its digest" in words
        assert "says which file it is and both digests" in words


# ---- a database whose storage fails under an open engine -------------------------------

def _run_child(script, *args, tmp_path, wrap=(), preexec_fn=None):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    return subprocess.run([*wrap, sys.executable, "-c", textwrap.dedent(script), *args], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, preexec_fn=preexec_fn)


# In a mount namespace of its own (made by `unshare`, as the superuser or in a user
# namespace), the child mounts a small tmpfs, writes a source's notes, fills the file
# system, then tries a write and an erasure; after freeing the space both go through.
FULL_DISK_PROBE = """
    import json, os, subprocess, sys
    import korvane

    disk = sys.argv[1]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", disk], check=True)
    path = os.path.join(disk, "memory.db")

    def notes(source, n):
        return [{"kind": "note", "logical_id": f"{source}-{i}", "source_id": source,
                 "body": json.dumps({"text": f"{source} {i} " + "x" * 2000})} for i in range(n)]

    def attempt(call):
        try:
            call()
            return None
        except korvane.EngineError as error:
            return [type(error).__name__, str(error)]

    engine = korvane.Engine.open(path)
    engine.write(notes("kept", 40))
    with open(os.path.join(disk, "filler"), "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(b"\\0" * 4096)
        except OSError:
            pass
    refused_write = attempt(lambda: engine.write(notes("more", 200)))
    refused_erase = attempt(lambda: korvane.erase_source(engine, "kept"))
    kept_while_full = len(korvane.read_list(engine, "note", None, 100))
    os.unlink(os.path.join(disk, "filler"))
    later_write = attempt(lambda: engine.write(notes("more", 5)))
    later_erase = attempt(lambda: korvane.erase_source(engine, "kept"))
    left = len(korvane.read_list(engine, "note", None, 100))
    engine.close()
    print(json.dumps([refused_write, refused_erase, kept_while_full, later_write, later_erase, left]))
"""


def test_a_full_disk_says_so_and_names_the_database(tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare(1) to mount a small file system")
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this machine allows no mount namespace: " + probe.stderr.decode(errors="replace"))
    disk = tmp_path / "disk"
    disk.mkdir()
    out = _run_child(FULL_DISK_PROBE, str(disk), tmp_path=tmp_path, wrap=["unshare", "-rm"])
    assert out.returncode == 0, out.stderr
    refused_write, refused_erase, kept_while_full, later_write, later_erase, left = json.loads(out.stdout)
    for cls, message in (refused_write, refused_erase):
        assert cls == "StorageError"
        assert message.startswith(f'storage error: the disk (or file system) holding the database "{disk}/memory.db" '
                                  "is full")
        assert "free space there" in message
    # Nothing was lost or half-done, and once there is room again both calls go through.
    assert kept_while_full == 40
    assert later_write is None and later_erase is None
    assert left == 5


# With a file size limit the child's writes past it fail (EFBIG, SIGXFSZ ignored): SQLite
# reports an I/O error, which names the system's reason.
FILE_SIZE_LIMIT_PROBE = """
    import json, os, resource, signal, sys
    import korvane

    path = sys.argv[1]
    engine = korvane.Engine.open(path)
    engine.write([{"kind": "note", "logical_id": "first", "source_id": "s", "body": '{"text": "first"}'}])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    # A batch larger than the log has ever been must grow it past the limit.
    sizes = [os.path.getsize(path), os.path.getsize(path + "-wal")]
    resource.setrlimit(resource.RLIMIT_FSIZE, (max(sizes) + 8192, resource.RLIM_INFINITY))
    count = sizes[1] // 4000 + 100
    batch = [{"kind": "note", "logical_id": f"n{i}", "source_id": "s", "body": json.dumps({"text": "y" * 4000})}
             for i in range(count)]
    try:
        engine.write(batch)
        print(json.dumps(None))
    except korvane.EngineError as error:
        print(json.dumps([type(error).__name__, str(error)]))
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    engine.write(batch[:1])
    print(len(korvane.read_list(engine, "note", None, 100)))
    engine.close()
"""


def test_an_io_error_names_the_database_and_the_systems_reason(tmp_path):
    path = tmp_path / "memory.db"
    out = _run_child(FILE_SIZE_LIMIT_PROBE, str(path), tmp_path=tmp_path)
    assert out.returncode == 0, out.stderr
    refused, count = out.stdout.splitlines()
    cls, message = json.loads(refused)
    assert cls == "StorageError"
    assert message.startswith(f'storage error: I/O error on the database "{path}" (File too large)')
    assert count == "2"


# Another program holds a write transaction on the database file (an sqlite3 shell would).
HOLD_WRITE_LOCK = """
    import sqlite3, sys
    conn = sqlite3.connect(sys.argv[1], isolation_level=None)
    conn.execute("BEGIN IMMEDIATE")
    print("held", flush=True)
    sys.stdin.readline()
    conn.execute("ROLLBACK")
"""


def test_a_database_locked_by_another_program_says_so(k, engine, db_path):
    engine.write([{"kind": "note", "source_id": "s", "body": '{"text": "first"}'}])
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLD_WRITE_LOCK), db_path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        for call in (lambda: engine.write([{"kind": "note", "source_id": "s", "body": "{}"}]),
                     lambda: k.erase_source(engine, "s"),
                     lambda: k.configure_projections(engine, [k.ProjectionSpec("topic", ["filterable"])])):
            with pytest.raises(k.StorageError) as info:
                call()
            assert str(info.value).startswith(
                f'storage error: the database "{db_path}" is locked by another connection to it (another program')
    finally:
        holder.communicate("\n", timeout=60)
    assert holder.returncode == 0
    engine.write([{"kind": "note", "source_id": "s", "body": "{}"}])


# ---- refusals that say what is wrong with the call -------------------------------------

def test_a_transition_of_an_id_that_no_node_has_says_so(k, engine):
    engine.write([{"kind": "note", "logical_id": "gone", "source_id": "s", "body": "{}"},
                  {"kind": "note", "logical_id": "here", "source_id": "s", "body": "{}"}])
    k.transition(engine, "gone", "deleted")
    k.purge(engine, "gone")
    for logical_id in ("never-written", "gone"):
        with pytest.raises(k.IllegalTransitionError) as info:
            k.transition(engine, logical_id, "deleted")
        assert str(info.value) == (f'no node has the logical id "{logical_id}" (it was never written, or it was '
                                   'purged): there is nothing to move to "deleted"')
        error = info.value
        assert (error.from_state, error.to_state, error.legal, error.logical_id) == (
            "purged", "deleted", [], logical_id)
    # A node that exists keeps the message of the transition table.
    with pytest.raises(k.IllegalTransitionError, match=r'^illegal lifecycle transition active -> active; '
                                                        r'legal targets: \["deleted"\]$'):
        k.transition(engine, "here", "active")


@pytest.mark.parametrize("body, type_name", [(5, "int"), (b"text", "bytes"), (["a"], "list")])
def test_rerank_names_the_passage_whose_body_is_not_a_str(k, body, type_name):
    passages = [{"id": 1, "body": "fine", "score": 0.5}, {"id": 2, "body": body, "score": 0.1}]
    with pytest.raises(k.WriteValidationError) as info:
        k.rerank("query", passages, 0)
    assert str(info.value) == f'passages[1]["body"] must be a str, not {type_name}'


@pytest.mark.parametrize("arguments, name", [(("q", [], -1), "rerank_depth"), (("q", [], 1, None, -2), "pool_n")])
def test_rerank_refuses_a_negative_count_as_its_doc_says(k, arguments, name):
    with pytest.raises(OverflowError) as info:
        k.rerank(*arguments)
    assert name in " ".join(getattr(info.value, "__notes__", []))
    doc = " ".join(k.rerank.__doc__.split())
    assert "OverflowError for a negative rerank_depth or pool_n" in doc
    assert "WriteValidationError for a malformed passage" in doc


def test_an_engine_without_an_embedder_says_how_to_get_one(k, engine):
    # Nodes under a vector projection are not queued for a vector: drain returns at once,
    # as its doc says, and the embedder's absence is told where it matters.
    k.configure_projections(engine, [k.ProjectionSpec("meaning", ["searchable"], vector=True)])
    engine.write([{"kind": "note", "source_id": "s", "body": '{"text": "a note"}'}])
    assert engine.drain(timeout_s=120) is None
    assert k.read_embedding_readiness(engine).state == "ready"
    assert "queues none of the nodes it writes for a vector" in " ".join(engine.drain.__doc__.split())
    with pytest.raises(k.EmbedderNotConfiguredError) as not_configured:
        engine.embed("a note")
    engine.write([{"edge": {"kind": "knows", "from": "a", "to": "b", "body": "a knows b", "source_id": "s"}}])
    with pytest.raises(k.EmbedderRequiredError) as required:
        engine.drain(timeout_s=120)
    for error in (not_configured.value, required.value):
        assert "korvane.Engine.open(path, use_default_embedder=True)" in str(error)
        assert 'see "Model files" in help(korvane)' in str(error)


# ---- refusals that say what failed, after their fixed text -----------------------------

TASKS_SCHEMA = json.dumps({"type": "object", "required": ["title"], "properties": {"priority": {"type": "integer"}}})
NOTE = {"kind": "note", "source_id": "s", "body": "{}"}


def _record(collection, body, key="t1"):
    return {"op_store": {"collection": collection, "record_key": key, "schema_id": collection,
                         "body": json.dumps(body)}}


def _declaration(name, schema):
    return {"admin_schema": {"name": name, "kind": "latest_state", "schema_json": json.dumps(schema)}}


RECORD_T1 = 'op_store record "t1" of collection "tasks"'
REFUSALS = [
    ("a field of the wrong type", lambda k, e: e.write([NOTE, _record("tasks", {"title": "x", "priority": "high"})]),
     "SchemaValidationError",
     f'schema validation error: batch[1] ({RECORD_T1}): "body" does not match the collection\'s schema: at '
     "/priority: expected integer, found string (schema keyword /properties/priority/type)"),
    ("a missing field and another error", lambda k, e: e.write([_record("tasks", {"priority": 1.5})]),
     "SchemaValidationError",
     f'schema validation error: batch[0] ({RECORD_T1}): "body" does not match the collection\'s schema: at the top '
     'level: required property "title" is missing (schema keyword /required); and 1 other error'),
    ("a misspelt collection", lambda k, e: e.write([_record("taks", {"title": "x"})]), "OpStoreError",
     'op-store error: batch[0] (op_store record "t1" of collection "taks"): no collection "taks" is declared (a '
     "misspelt name? a collection is declared by an admin_schema item or admin_configure, in a batch before its "
     "records)"),
    ("an empty batch", lambda k, e: e.write([]), "WriteValidationError",
     "write validation error: the batch is empty: a write takes at least one item"),
    ("an empty source id", lambda k, e: k.erase_source(e, ""), "WriteValidationError",
     'write validation error: the source id "" is blank (empty or only white space)'),
    ("a reserved source id", lambda k, e: k.erase_source(e, "_x"), "WriteValidationError",
     'write validation error: the source id "_x" begins with "_", which is kept for the engine\'s own records'),
    ("a schema with an unknown type",
     lambda k, e: e.write([_declaration("blobs", {"properties": {"data": {"type": "blob"}}})]),
     "SchemaValidationError",
     'schema validation error: batch[0] (admin_schema "blobs"): "schema_json" is not a JSON Schema records can be '
     'checked against: at /properties/data/type: "blob" is not a type name; the types are null, boolean, object, '
     "array, number, string and integer"),
    ("a schema with a Python type name", lambda k, e: k.admin_configure(e, "blobs", json.dumps({"type": "str"})),
     "SchemaValidationError",
     'schema validation error: batch[0] (admin_schema "blobs"): "schema_json" is not a JSON Schema records can be '
     'checked against: at /type: "str" is not a type name; the types are null, boolean, object, array, number, '
     "string and integer"),
]


@pytest.mark.parametrize("call, cls, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_a_refusal_says_what_failed_after_its_fixed_text(k, engine, call, cls, message):
    engine.write([{"admin_schema": {"name": "tasks", "kind": "append_only_log", "schema_json": TASKS_SCHEMA}}])
    before = engine.counters().write_rows
    with pytest.raises(getattr(k, cls)) as info:
        call(k, engine)
    assert str(info.value) == message
    assert info.value.args == (message,)
    # Nothing of the refused call was kept: a refused declaration declares nothing.
    assert engine.counters().write_rows == before
    with pytest.raises(k.OpStoreError, match='no collection "blobs" is declared'):
        engine.write([{"op_store": {"collection": "blobs", "record_key": "r", "body": "{}"}}])


def test_enable_telemetry_takes_a_path_and_says_why_it_cannot_open_one(k, engine, tmp_path):
    sink = tmp_path / "telemetry.jsonl"
    engine.enable_telemetry(sink)  # a pathlib.Path, as Engine.open takes
    engine.search("anything")
    first = engine.last_telemetry_query_id()
    assert first.endswith("-0")
    for path, reason in ((tmp_path, "Is a directory"), (tmp_path / "missing" / "t.jsonl", "No such file or directory")):
        for given in (path, str(path)):
            with pytest.raises(k.StorageError) as info:
                engine.enable_telemetry(given)
            assert str(info.value) == (
                f'storage error: the telemetry sink "{path}" cannot be opened for appending: {reason}')
    # The sink enabled first is still in place.
    engine.search("anything")
    assert engine.last_telemetry_query_id() == first[:-1] + "1"
    records = [json.loads(line) for line in sink.read_text().splitlines()]
    assert [r["type"] for r in records] == ["mark", "event", "event"]
    with pytest.raises(TypeError) as info:
        engine.enable_telemetry(3)
    assert "while processing 'sink_path'" in getattr(info.value, "__notes__", [])


TELEMETRY_IN_READ_ONLY_DIRECTORY = """
    import os, sys
    import korvane
    directory = sys.argv[1]
    engine = korvane.Engine.open(os.path.join(directory, "m.db"))
    os.chmod(directory, 0o555)
    try:
        engine.enable_telemetry(os.path.join(directory, "t.jsonl"))
    except korvane.StorageError as error:
        print(error)
    finally:
        os.chmod(directory, 0o755)
        engine.close()
"""


def test_enable_telemetry_in_a_read_only_directory_says_so(tmp_path):
    out = _run_child(TELEMETRY_IN_READ_ONLY_DIRECTORY, str(tmp_path), tmp_path=tmp_path,
                     preexec_fn=_without_permission_override if os.geteuid() == 0 else None)
    assert out.returncode == 0, out.stderr
    assert out.stdout == (f'storage error: the telemetry sink "{tmp_path}/t.jsonl" cannot be opened for appending: '
                          "Permission denied\n")


def test_a_search_of_a_damaged_file_says_it_is_damaged_and_how_to_recover(k, db_path, db_rows):
    engine = k.Engine.open(db_path)
    engine.write([{"kind": "note", "source_id": "s", "logical_id": f"n{i}",
                   "body": json.dumps({"text": f"kestrel {i}"})} for i in range(50)])
    engine.close()
    # The full-text index's root page is overwritten; the header and the schema stay whole,
    # so the file still opens.
    ((root,),) = db_rows(db_path, "SELECT rootpage FROM sqlite_schema WHERE name = 'search_index_data'")
    ((page_size,),) = db_rows(db_path, "PRAGMA page_size")
    with open(db_path, "r+b") as f:
        f.seek((root - 1) * page_size)
        f.write(b"\xa5" * page_size)
    damaged = (f'storage error: the database "{os.path.realpath(db_path)}" is damaged (database disk image is '
               "malformed): restore it from a copy")
    with k.Engine.open(db_path) as engine:
        for call in (lambda: engine.search("kestrel"), lambda: engine.search_text_only("kestrel"),
                     lambda: k.erase_source(engine, "s")):
            with pytest.raises(k.StorageError) as info:
                call()
            assert str(info.value) == damaged


def test_read_collection_says_what_it_does_not_return(k, engine):
    engine.write([{"admin_schema": {"name": "log", "kind": "append_only_log", "schema_json": "{}"}},
                  {"admin_schema": {"name": "state", "kind": "latest_state", "schema_json": "{}"}}])
    engine.write([{"op_store": {"collection": name, "record_key": "k", "body": "{}"}} for name in ("log", "state")])
    assert [row.collection for row in k.read_collection(engine, "log", limit=10)] == ["log"]
    assert k.read_collection(engine, "log") == []
    assert k.read_collection(engine, "state", limit=10) == []
    for function in (k.read_collection, k.read_mutations):
        doc = " ".join(function.__doc__.split())
        assert "limit 0" in doc and "gives an empty list" in doc
        assert '"latest_state" collection' in doc
