"""Engine errors and open errors become their exceptions, with messages and attributes.

The table-driven cases build each C++ error through the private test hook and raise it
through the real mapping; the real triggers at the end open engines that fail.
"""

import os
import subprocess
import sys

import pytest

NO_ATTRIBUTES = object()

# How the errors of an engine without an embedder say to get one.
HOW_TO_EMBED = (
    "open the engine with korvane.Engine.open(path, use_default_embedder=True): its model files are fetched "
    'once from the model hub, or placed beforehand for offline use (see "Model files" in help(korvane) or in '
    "korvane's README)")

# (code name, payload, message, attributes)
ENGINE_ERRORS = [
    ("StorageError", (), "storage error", {}),
    ("ProjectionError", (), "projection error", {}),
    ("VectorError", (), "vector error", {}),
    ("EmbedderError", (), "embedder error", {}),
    ("EmbedderNotConfiguredError", (), "embedder is not configured: " + HOW_TO_EMBED, {}),
    (
        "RerankerDevicePolicyError",
        ("invalid_policy", "gpu"),
        'invalid KORVANE_RERANK_DEVICE="gpu"; expected auto, cpu, or cuda:N',
        {"kind": "invalid_policy", "ordinal": None},
    ),
    (
        "RerankerDevicePolicyError",
        ("cuda_not_compiled", 2),
        "cuda:2 requested for reranking but this artifact was built without CUDA",
        {"kind": "cuda_not_compiled", "ordinal": 2},
    ),
    (
        "RerankerDevicePolicyError",
        ("cuda_unavailable", 5, "cuda_incompatible"),
        "cuda:5 requested for reranking but unavailable: CudaIncompatible",
        {"kind": "cuda_incompatible", "ordinal": 5},
    ),
    (
        "EmbedderRequiredError",
        (
            ["configure_default_embedder", "configure_caller_embedder", "submit_non_embedding_input"],
            "KVN_EMBEDDER_REQUIRED",
            "vector_projection",
            "blocked",
            "https://docs.korvane.dev/errors/KVN_EMBEDDER_REQUIRED",
        ),
        "embedder is required for pending projection work: rows wait for a vector and this engine has no "
        "embedder; " + HOW_TO_EMBED,
        {
            "code": "KVN_EMBEDDER_REQUIRED",
            "operation": "vector_projection",
            "state": "blocked",
            "remediations": ["configure_default_embedder", "configure_caller_embedder", "submit_non_embedding_input"],
            "documentation_url": "https://docs.korvane.dev/errors/KVN_EMBEDDER_REQUIRED",
        },
    ),
    ("KindNotVectorIndexedError", (), "kind is not configured for vector indexing", {}),
    (
        "EmbedderDimensionMismatchError",
        (384, 768),
        "embedder vector dimension mismatch: stored 384, supplied 768",
        {"stored": 384, "supplied": 768},
    ),
    ("SchedulerError", (), "scheduler error", {}),
    (
        "SchedulerError",
        ("drain timed out after 1.5 s with 2 rows still pending",),
        "scheduler error: drain timed out after 1.5 s with 2 rows still pending",
        {},
    ),
    ("OpStoreError", (), "op-store error", {}),
    ("WriteValidationError", (), "write validation error", {}),
    ("SchemaValidationError", (), "schema validation error", {}),
    ("OverloadedError", (), "engine overloaded", {}),
    ("ClosingError", (), "engine is closing", {}),
    ("ExtractorError", (), "extractor error", {}),
    ("ConsolidatorError", (), "consolidator error", {}),
    ("InvalidFilterError", ("path $.x is not allowed",), "invalid filter: path $.x is not allowed", {}),
    ("InvalidArgumentError", ("limit must be between 1 and 100",), "limit must be between 1 and 100", {}),
    (
        "VectorEquivalenceMismatchError",
        ("probe diverged",),
        "vector-equivalence self-check failed; dense retrieval refused: probe diverged",
        {"reason": "probe diverged"},
    ),
    (
        "IllegalTransitionError",
        ("active", "pending"),
        'illegal lifecycle transition active -> pending; legal targets: ["deleted"]',
        {"from_state": "active", "to_state": "pending", "legal": ["deleted"]},
    ),
    (
        "IllegalTransitionError",
        ("pending", "purged"),
        'illegal lifecycle transition pending -> purged; legal targets: ["active", "deleted"]',
        {"from_state": "pending", "to_state": "purged", "legal": ["active", "deleted"]},
    ),
    (
        "IllegalTransitionError",
        ("purged", "active"),
        "illegal lifecycle transition purged -> active; legal targets: []",
        {"from_state": "purged", "to_state": "active", "legal": []},
    ),
    (
        "NotLifecycleAddressableError",
        ("content",),
        'id space "content" is not lifecycle-addressable; only the logical (l:) space is',
        {"id_space": "content"},
    ),
    (
        "ErasureIncompleteError",
        ("wal_checkpoint", "busy"),
        "erasure incomplete at stage 'wal_checkpoint': busy",
        {"stage": "wal_checkpoint", "detail": "busy", "erasure_report": None},
    ),
    (
        "ProjectionDestructiveError",
        ("notes", "fts tokenizer porter -> unicode61"),
        "configure_projections refused a destructive change to 'notes': fts tokenizer porter -> unicode61; "
        're-issue with drop: ["notes"]',
        {"name": "notes", "delta": "fts tokenizer porter -> unicode61"},
    ),
]

ENGINE_ERROR_NAMES = [
    "StorageError", "ProjectionError", "VectorError", "EmbedderError", "EmbedderNotConfiguredError",
    "RerankerDevicePolicyError", "EmbedderRequiredError", "KindNotVectorIndexedError",
    "EmbedderDimensionMismatchError", "SchedulerError", "OpStoreError", "WriteValidationError",
    "SchemaValidationError", "OverloadedError", "ClosingError", "ExtractorError", "ConsolidatorError",
    "InvalidFilterError", "InvalidArgumentError", "VectorEquivalenceMismatchError", "IllegalTransitionError",
    "NotLifecycleAddressableError", "ErasureIncompleteError", "ProjectionDestructiveError",
]

# (variant, payload, exception class, message, attributes)
OPEN_ERRORS = [
    ("DatabaseLocked", (4242,), "DatabaseLockedError", "database is locked by process 4242", {"holder_pid": 4242}),
    (
        "DatabaseLocked",
        (None,),
        "DatabaseLockedError",
        "database is locked by another engine instance",
        {"holder_pid": None},
    ),
    (
        "Corruption",
        ("WalReplay",),
        "CorruptionError",
        "corruption WalReplayFailure at stage WalReplay (E_CORRUPT_WAL_REPLAY)",
        {
            "kind": "WalReplayFailure",
            "stage": "WalReplay",
            "recovery_hint_code": "E_CORRUPT_WAL_REPLAY",
            "doc_anchor": "design/recovery.md#wal-replay-failures",
        },
    ),
    (
        "Corruption",
        ("HeaderProbe", "/data/notes.txt"),
        "CorruptionError",
        'corruption HeaderMalformed at stage HeaderProbe (E_CORRUPT_HEADER): "/data/notes.txt" is not a database '
        "file, or its header is damaged",
        {
            "kind": "HeaderMalformed",
            "stage": "HeaderProbe",
            "recovery_hint_code": "E_CORRUPT_HEADER",
            "doc_anchor": "design/recovery.md#header-malformed",
        },
    ),
    (
        "Corruption",
        ("EmbedderIdentity",),
        "CorruptionError",
        "corruption EmbedderIdentityDrift at stage EmbedderIdentity (E_CORRUPT_EMBEDDER_IDENTITY)",
        {
            "kind": "EmbedderIdentityDrift",
            "stage": "EmbedderIdentity",
            "recovery_hint_code": "E_CORRUPT_EMBEDDER_IDENTITY",
            "doc_anchor": "design/recovery.md#embedder-identity-drift",
        },
    ),
    (
        "IncompatibleSchemaVersion",
        (31, 26),
        "IncompatibleSchemaVersionError",
        "database schema version 31 is incompatible with supported version 26: the database file was written by a "
        "newer version of korvane (schema version 31; this version reads schema versions up to 26), and this "
        "version cannot open it. Upgrade korvane to open it.",
        {},
    ),
    (
        "IncompatibleSchemaVersion",
        (3, 28),
        "IncompatibleSchemaVersionError",
        "database schema version 3 is incompatible with supported version 28",
        {},
    ),
    (
        "MigrationFailed",
        (7, 6, 6),
        "MigrationError",
        "schema migration failed at step 7; schema version remained between 6 and 6",
        {},
    ),
    (
        "EmbedderIdentityMismatch",
        ("a", "r1", "b", "r2"),
        "EmbedderIdentityMismatchError",
        "embedder identity mismatch: stored a@r1, supplied b@r2",
        {"stored_name": "a", "stored_revision": "r1", "supplied_name": "b", "supplied_revision": "r2"},
    ),
    (
        "EmbedderDimensionMismatch",
        (384, 768),
        "EmbedderDimensionMismatchError",
        "embedder vector dimension mismatch: stored 384, supplied 768",
        {"stored": 384, "supplied": 768},
    ),
    (
        "EmbedderLoad",
        ('default embedder loader: no "model"',),
        "EmbedderError",
        'default embedder loader: no "model"',
        {},
    ),
    (
        "EmbedDevicePolicy",
        ("invalid_policy", "gpu"),
        "EmbedDevicePolicyError",
        'invalid KORVANE_EMBED_DEVICE="gpu"; expected auto, cpu, or cuda:N',
        {"kind": "invalid_policy", "ordinal": None},
    ),
    (
        "EmbedDevicePolicy",
        ("cuda_unavailable", 3, "no_visible_cuda_device"),
        "EmbedDevicePolicyError",
        "cuda:3 requested but unavailable: NoVisibleCudaDevice",
        {"kind": "no_visible_cuda_device", "ordinal": 3},
    ),
    (
        "EmbedDevicePolicy",
        ("cuda_unavailable", 0, "arm64_sbsa_unsupported"),
        "EmbedDevicePolicyError",
        "cuda:0 requested but unavailable: Arm64SbsaUnsupported",
        {"kind": "arm64_sbsa_unsupported", "ordinal": 0},
    ),
    (
        "RerankerDevicePolicy",
        ("cuda_not_compiled", 1),
        "RerankerDevicePolicyError",
        "cuda:1 requested for reranking but this artifact was built without CUDA",
        {"kind": "cuda_not_compiled", "ordinal": 1},
    ),
    ("Io", ("could not open database",), "StorageError", "database I/O error: could not open database", {}),
]


def attributes_of(error):
    return {name: value for name, value in vars(error).items() if not name.startswith("__")}


def test_the_table_covers_every_engine_error_variant():
    assert {case[0] for case in ENGINE_ERRORS} == set(ENGINE_ERROR_NAMES)
    assert len(ENGINE_ERROR_NAMES) == 24


def test_the_table_covers_every_open_error_variant():
    assert len({case[0] for case in OPEN_ERRORS}) == 10


@pytest.mark.parametrize("code, payload, message, attributes", ENGINE_ERRORS)
def test_engine_error_maps_to_its_exception(k, code, payload, message, attributes):
    with pytest.raises(getattr(k, code)) as info:
        k._raise_engine_error_for_test(code, *payload)
    error = info.value
    assert type(error) is getattr(k, code)
    assert error.args == (message,)
    assert str(error) == message
    assert attributes_of(error) == attributes
    assert error.__cause__ is None and error.__context__ is None


@pytest.mark.parametrize("variant, payload, cls, message, attributes", OPEN_ERRORS)
def test_open_error_maps_to_its_exception(k, variant, payload, cls, message, attributes):
    with pytest.raises(getattr(k, cls)) as info:
        k._raise_open_error_for_test(variant, *payload)
    assert type(info.value) is getattr(k, cls)
    assert info.value.args == (message,)
    assert attributes_of(info.value) == attributes


def test_embedder_required_gives_a_fresh_remediation_list_each_time(k):
    payload = (["a", "b"], "KVN_EMBEDDER_REQUIRED", "graph_edge_body_projection", "blocked", "https://x/errors/K")
    errors = []
    for _ in range(2):
        with pytest.raises(k.EmbedderError) as info:
            k._raise_engine_error_for_test("EmbedderRequiredError", *payload)
        errors.append(info.value)
    assert errors[0].remediations == errors[1].remediations == ["a", "b"]
    assert errors[0].remediations is not errors[1].remediations
    assert errors[0].operation == "graph_edge_body_projection"


def test_policy_errors_of_open_are_embedder_errors(k):
    for variant in ("EmbedDevicePolicy", "RerankerDevicePolicy"):
        with pytest.raises(k.EmbedderError):
            k._raise_open_error_for_test(variant, "invalid_policy", "x")


# ---- real triggers ---------------------------------------------------------------


def test_write_after_close_raises_closing_error_with_only_its_text(k, engine):
    engine.close()
    with pytest.raises(k.ClosingError) as info:
        engine.write([{"kind": "note", "source_id": "s"}])
    assert info.value.args == ("engine is closing",)
    assert attributes_of(info.value) == {}


def test_a_second_open_of_a_locked_database_names_the_holder(k, engine, db_path):
    # The holder is this very process: the message says so after the fixed text. (Another
    # process's hold keeps the fixed text alone; the fork tests see it.)
    with pytest.raises(k.DatabaseLockedError) as info:
        k.Engine.open(db_path)
    assert info.value.holder_pid == os.getpid()
    assert str(info.value) == (
        f'database is locked by process {os.getpid()}: that is this process, where another Engine holds "{db_path}" '
        "open; close it (engine.close(), or the end of its with block) before opening the file again")
    engine.close()
    k.Engine.open(db_path).close()


def test_a_database_from_the_future_is_refused(k, tmp_path, db_rows):
    path = str(tmp_path / "future.db")
    db_rows(path, "PRAGMA user_version = 99")
    with pytest.raises(k.IncompatibleSchemaVersionError) as info:
        k.Engine.open(path)
    assert str(info.value) == (
        f'database schema version 99 is incompatible with supported version 31: database file "{path}" was written by '
        "a newer version of korvane (schema version 99; this version reads schema versions up to 31), and this "
        "version cannot open it. Upgrade korvane to open it.")


# A program of the user's that writes with its own sqlite3 and ends without closing (the
# log and its index stay behind), run in a process of its own.
_WRITE_AND_VANISH = """
import os, sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.executescript(sys.argv[2])
os._exit(0)
"""


def _write_and_vanish(path, script):
    subprocess.run([sys.executable, "-c", _WRITE_AND_VANISH, str(path), script], check=True)


def _folder_bytes(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def _newer_file(k, folder, journal_mode):
    path = folder / "newer.db"
    with k.Engine.open(str(path)) as eng:
        newer = eng.open_report().schema_version_after + 1
    _write_and_vanish(path, f"PRAGMA journal_mode = {journal_mode}; PRAGMA wal_autocheckpoint = 0; "
                            "INSERT INTO canonical_nodes(write_cursor, kind, body, source_id) VALUES(1, 'n', '{}', 's'); "
                            f"PRAGMA user_version = {newer};")
    return path, newer


# Files this version must not open are refused as they are: nothing written to them or
# beside them, their write-ahead log included.
@pytest.mark.parametrize("journal_mode", ["WAL", "DELETE"])
def test_a_newer_file_is_refused_byte_identical(k, tmp_path, journal_mode):
    path, newer = _newer_file(k, tmp_path, journal_mode)
    assert (tmp_path / "newer.db-wal").exists() == (journal_mode == "WAL")
    before = _folder_bytes(tmp_path)
    for _ in range(2):
        with pytest.raises(k.IncompatibleSchemaVersionError) as info:
            k.Engine.open(str(path))
        assert f"schema version {newer}" in str(info.value)
        assert _folder_bytes(tmp_path) == before


@pytest.mark.parametrize("user_version", [0, 5])
def test_another_applications_database_is_refused_byte_identical(k, tmp_path, user_version):
    path = tmp_path / "shop.db"
    _write_and_vanish(path, "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT); "
                            "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER); "
                            f"INSERT INTO customers(name) VALUES ('Ada'); PRAGMA user_version = {user_version};")
    before = _folder_bytes(tmp_path)
    with pytest.raises(k.IncompatibleSchemaVersionError) as info:
        k.Engine.open(str(path))
    assert str(info.value) == (
        f"database schema version {user_version} is incompatible with supported version 31: "
        f'database file "{path}" is not a korvane database: none of its tables is korvane\'s (it holds "customers" '
        'and "orders"), so it was refused and left as it was. Check the path: korvane opens a database file it '
        "made, or makes a new one where no file exists.")
    assert _folder_bytes(tmp_path) == before


def test_a_file_that_is_not_a_database_is_corruption(k, tmp_path):
    path = tmp_path / "garbage.db"
    path.write_bytes(b"this is not an sqlite database at all" * 200)
    with pytest.raises(k.CorruptionError) as info:
        k.Engine.open(str(path))
    assert info.value.recovery_hint_code.startswith("E_CORRUPT_")
    assert info.value.doc_anchor.startswith("design/recovery.md#")
    assert str(info.value) == (
        f"corruption {info.value.kind} at stage {info.value.stage} ({info.value.recovery_hint_code}): "
        f'"{path}" is not a database file, or its header is damaged'
    )


def test_invalid_device_policies_fail_the_open(k, clean_env, db_path):
    clean_env.setenv("KORVANE_EMBED_DEVICE", "gpu")
    with pytest.raises(k.EmbedDevicePolicyError) as info:
        k.Engine.open(db_path, use_default_embedder=True)
    assert (info.value.kind, info.value.ordinal) == ("invalid_policy", None)
    assert str(info.value) == 'invalid KORVANE_EMBED_DEVICE="gpu"; expected auto, cpu, or cuda:N'

    clean_env.delenv("KORVANE_EMBED_DEVICE")
    clean_env.setenv("KORVANE_RERANK_DEVICE", "")
    with pytest.raises(k.RerankerDevicePolicyError) as info:
        k.Engine.open(db_path)
    assert (info.value.kind, info.value.ordinal) == ("invalid_policy", None)
    # Nothing was left open: the database opens once the policy is valid.
    clean_env.delenv("KORVANE_RERANK_DEVICE")
    k.Engine.open(db_path).close()


def test_a_cuda_policy_that_cannot_be_honoured_fails_the_open_with_its_ordinal(k, clean_env, db_path):
    clean_env.setenv("KORVANE_RERANK_DEVICE", "cuda:2")
    with pytest.raises(k.RerankerDevicePolicyError) as info:
        k.Engine.open(db_path)
    # Without CUDA support in the build the refusal is cuda_not_compiled; with it, the
    # missing device's reason word.
    assert info.value.ordinal == 2
    assert info.value.kind in ("cuda_not_compiled", "no_visible_cuda_device", "cuda_incompatible",
                               "cuda_probe_failed")
    assert str(info.value).startswith("cuda:2 requested for reranking but ")
