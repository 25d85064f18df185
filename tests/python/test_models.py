"""The model functions (rerank, embed_batch_cls) and an engine opened with the default
embedder, pointed by the test hook at the real all-MiniLM-L6-v2 files laid out as a hub
snapshot under a test HF_HOME."""

import hashlib
import json
import math
import os
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SHARED = Path(os.environ.get("KORVANE_SHARED_DIR", REPO.parent / "shared"))
MINILM = SHARED / "models" / "all-MiniLM-L6-v2"
MODEL_ID = "sentence-transformers/all-MiniLM-L6-v2"
REVISION = "0123456789abcdef0123456789abcdef01234567"
FILES = ("config.json", "tokenizer.json", "model.safetensors")

needs_minilm = pytest.mark.skipif(not (MINILM / "model.safetensors").exists(),
                                  reason="shared all-MiniLM-L6-v2 files absent")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


@pytest.fixture(scope="session")
def digests():
    return [sha256(MINILM / name) for name in FILES]


@pytest.fixture
def minilm_default(k, tmp_path, clean_env, digests):
    """The default embedder pinned at all-MiniLM-L6-v2, served from a hub snapshot (links to
    the shared files) under a fresh HF_HOME and a fresh model cache."""
    snapshot = tmp_path / "hf" / "hub" / ("models--" + MODEL_ID.replace("/", "--")) / "snapshots" / REVISION
    snapshot.mkdir(parents=True)
    for name in FILES:
        (snapshot / name).symlink_to(MINILM / name)
    clean_env.setenv("HF_HOME", str(tmp_path / "hf"))
    clean_env.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    k._pin_default_embedder_for_test(MODEL_ID, REVISION, *digests, "mean")
    yield tmp_path
    k._pin_default_embedder_for_test()


def test_the_hook_is_private(k):
    assert "_pin_default_embedder_for_test" not in k.__all__
    assert k.__all__.index("rerank") == k.__all__.index("search_expand") + 1
    assert k.__all__.index("embed_batch_cls") == k.__all__.index("rerank") + 1


# ---- embed_batch_cls --------------------------------------------------------------------

def test_embed_batch_cls_arguments(k, clean_env, tmp_path):
    # An empty list neither builds the embedder nor needs model files.
    clean_env.setenv("XDG_CACHE_HOME", str(tmp_path))
    assert k.embed_batch_cls([]) == []
    assert k.embed_batch_cls(texts=()) == []
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as err:
        k.embed_batch_cls("one text")
    assert "while processing 'texts'" in getattr(err.value, "__notes__", [])
    with pytest.raises(TypeError):
        k.embed_batch_cls([1])
    with pytest.raises(k.WriteValidationError):
        k.embed_batch_cls(["nul\x00inside"])
    with pytest.raises(k.WriteValidationError, match="lone surrogate"):
        k.embed_batch_cls(["ok", "bad\ud800"])


def test_embed_batch_cls_reports_a_refused_device_and_retries(k, clean_env):
    clean_env.setenv("KORVANE_EMBED_DEVICE", "cuda:0")
    for _ in range(2):  # the failed build leaves the cell empty: the next call tries again
        with pytest.raises(k.EmbedderNotConfiguredError) as err:
            k.embed_batch_cls(["x"])
        assert str(err.value) == ("default embedder weights unavailable: selected embedder device could not be "
                                  "initialized: cuda:0 requested but this artifact was built without CUDA")


def from_hex(text):
    raw = bytes.fromhex(text)
    return struct.unpack("<%df" % (len(raw) // 4), raw)


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


@needs_minilm
def test_embed_batch_cls_matches_the_reference_across_threads(k, minilm_default):
    golden = json.loads((REPO / "tests/data/embedder_golden_minilm.json").read_text(encoding="utf-8"))
    texts = golden["texts"][:24]
    results = [None] * 4

    def run(i):
        results[i] = k.embed_batch_cls(texts[i::4])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(4):
        for vector, want in zip(results[i], golden["cls"][i:24:4]):
            assert len(vector) == 384
            assert cosine(vector, from_hex(want)) >= 0.9999


# ---- rerank -------------------------------------------------------------------------------

def passages(*scores):
    return [{"id": i + 1, "body": f"passage {i}", "score": s} for i, s in enumerate(scores)]


def test_rerank_without_model_work(k, clean_env):
    assert k.rerank("q", [], 5) == []
    rows = k.rerank("q", passages(0.5, 0.25), 0)
    assert rows == [{"id": 1, "score": 0.5, "ce_score": None}, {"id": 2, "score": 0.25, "ce_score": None}]
    assert list(rows[0]) == ["id", "score", "ce_score"]
    with pytest.raises(k.WriteValidationError) as err:
        k.rerank("q", passages(0.5, float("inf")), 3, alpha=0.0, pool_n=0)
    assert str(err.value) == ("rerank: non-finite score for passage id=2: inf "
                              "(NaN/\u00b1inf must not reach the normalization/sort step)")
    with pytest.raises(k.WriteValidationError, match="id=1: NaN"):
        k.rerank("q", passages(float("nan")), 0)
    with pytest.raises(k.WriteValidationError, match="passage must be a dict"):
        k.rerank("q", [("x", 1, 0.5)], 1)
    with pytest.raises(TypeError):
        k.rerank("q", (), 1)
    with pytest.raises(k.WriteValidationError, match="lone surrogate"):
        k.rerank("q\udfff", passages(0.5), 0)


@pytest.mark.parametrize("value, message", [
    ("gpu", 'invalid KORVANE_RERANK_DEVICE="gpu"; expected auto, cpu, or cuda:N'),
    ("", 'invalid KORVANE_RERANK_DEVICE=""; expected auto, cpu, or cuda:N'),
    ("cuda:1", "cuda:1 requested for reranking but this artifact was built without CUDA"),
])
def test_rerank_checks_the_device_policy_on_every_call(k, clean_env, value, message):
    clean_env.setenv("KORVANE_RERANK_DEVICE", value)
    with pytest.raises(k.WriteValidationError) as err:
        k.rerank("q", passages(0.5), 1)
    assert str(err.value) == "reranker device policy: " + message
    assert k.rerank("q", passages(0.5), 0)[0]["ce_score"] is None  # depth 0 reads no policy


def refused_hub():
    """The URL of a port nothing listens on: the hub refuses, whatever the machine's network."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d" % probe.getsockname()[1]


def test_rerank_without_a_cross_encoder_keeps_the_input(tmp_path):
    # A process of its own: the cross-encoder cell is set once per process, and here its
    # files cannot be had (the hub refuses), so reranking is the identity.
    code = (
        "from korvane import _korvane as k\n"
        f"k._pin_reranker_hub_for_test({refused_hub()!r})\n"
        "rows = k.rerank('q', [{'id': 7, 'body': 'a', 'score': 0.1}, {'id': 3, 'body': 'b', 'score': 0.9}], 5)\n"
        "print(rows)\n"
    )
    env = dict(os.environ, KORVANE_RERANKER_CACHE=str(tmp_path), KORVANE_RERANK_DEVICE="auto")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ("[{'id': 7, 'score': 0.1, 'ce_score': None}, "
                                  "{'id': 3, 'score': 0.9, 'ce_score': None}]")


# The first reranking of a process without its files and without a reachable hub: first a
# hub that takes connections and never answers (each attempt would wait out its 60 s read
# time-out), with a SIGALRM handler that raises after 0.05 s; then a hub that refuses, to
# see the fallback and its reason.
OFFLINE_RERANK = r"""
import json, os, signal, socket, sys, time, warnings
from korvane import _korvane as k

class Alarm(Exception):
    pass

def on_alarm(*_):
    raise Alarm()

signal.signal(signal.SIGALRM, on_alarm)
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(16)
k._pin_reranker_hub_for_test("http://127.0.0.1:%d" % silent.getsockname()[1])
engine = k.Engine.open(sys.argv[1])
engine.write([{"kind": "note", "source_id": "s", "body": json.dumps({"text": "kestrel over the meadow"})}])
passages = [{"id": 7, "body": "a", "score": 0.1}, {"id": 3, "body": "b", "score": 0.9}]
calls = {"rerank": lambda: k.rerank("q", passages, 5),
         "search": lambda: engine.search("kestrel", rerank_depth=3)}
for name in ("rerank", "search", "rerank"):
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    began = time.monotonic()
    try:
        calls[name]()
        outcome = "returned"
    except Alarm:
        outcome = "alarm"
    print(json.dumps({"call": name, "outcome": outcome, "seconds": time.monotonic() - began}), flush=True)

refused = socket.socket()
refused.bind(("127.0.0.1", 0))
hub = "http://127.0.0.1:%d" % refused.getsockname()[1]
refused.close()
k._pin_reranker_hub_for_test(hub)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    rows = k.rerank("q", passages, 5)
    hits = engine.search("kestrel", rerank_depth=3).results
print(json.dumps({"hub": hub, "rows": rows, "hits": [h.ce_score for h in hits],
                  "warnings": [[w.category.__name__, str(w.message)] for w in caught]}), flush=True)
engine.close()
"""


def test_the_first_rerank_offline_answers_signals_and_says_why_it_keeps_the_order(tmp_path):
    cache = tmp_path / "reranker"
    env = dict(os.environ, KORVANE_RERANKER_CACHE=str(cache), KORVANE_RERANK_DEVICE="auto")
    out = subprocess.run([sys.executable, "-c", OFFLINE_RERANK, str(tmp_path / "m.db")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    *interrupted, fallback = map(json.loads, out.stdout.splitlines())
    # Each call waits on the silent hub until the handler raises, and raises it; the load
    # it cut short settles nothing, so the next call fetches again.
    assert [(c["call"], c["outcome"]) for c in interrupted] == [("rerank", "alarm"), ("search", "alarm"),
                                                                ("rerank", "alarm")]
    for call in interrupted:
        assert call["seconds"] < 30, call  # a read time-out alone is 60 s
    assert fallback["rows"] == [{"id": 7, "score": 0.1, "ce_score": None}, {"id": 3, "score": 0.9, "ce_score": None}]
    assert fallback["hits"] == [None]
    model_dir = cache / "korvane" / "reranker" / "0290849b0459"
    reason = (
        "the cross-encoder could not be loaded, so reranking keeps the given order: reranker download failed: "
        f"error sending request for url ({fallback['hub']}/cross-encoder/ms-marco-TinyBERT-L2-v2/resolve/"
        "81d1926f67cb8eee2c2be17ca9f793c7c3bd20cc/config.json)")
    help_text = (
        f"The model files could not be fetched from {fallback['hub']}; they are looked for in \"{model_dir}\": for "
        "offline use, place config.json, tokenizer.json and model.safetensors of cross-encoder/ms-marco-TinyBERT-L2-v2 "
        "at revision 81d1926f67cb8eee2c2be17ca9f793c7c3bd20cc there (they are checked against pinned SHA-256 "
        "digests; KORVANE_RERANKER_CACHE moves the cache root)")
    assert len(fallback["warnings"]) == 2  # rerank and search, each says why
    for category, message in fallback["warnings"]:
        assert category == "RuntimeWarning"
        assert message.startswith(reason) and message.endswith(help_text), message


# A hub that takes every connection and never answers (a captive portal, a stalled proxy),
# served by a thread of the process; `asked` is set once a request has come in.
SILENT_HUB = r"""
import socket, threading

hub = socket.socket()
hub.bind(("127.0.0.1", 0))
hub.listen(16)
held, asked = [], threading.Event()

def serve():
    while True:
        connection, _ = hub.accept()
        held.append(connection)
        asked.set()

threading.Thread(target=serve, daemon=True).start()
HUB = "http://127.0.0.1:%d" % hub.getsockname()[1]
"""

# close() on the main thread while a worker thread's search waits on the cross-encoder's
# first download from the silent hub, with a SIGINT sent 0.2 s into the close.
CLOSE_DURING_DOWNLOAD = SILENT_HUB + r"""
import json, os, signal, sys, time
from korvane import _korvane as k

k._pin_reranker_hub_for_test(HUB)
engine = k.Engine.open(sys.argv[1])
engine.write([{"kind": "note", "source_id": "s", "body": json.dumps({"text": "kestrel over the meadow"})}])
outcome = {}

def search():
    try:
        result = engine.search("kestrel", rerank_depth=5)
        outcome["search"] = ["returned", [hit.ce_score for hit in result.results]]
    except k.ClosingError:
        outcome["search"] = ["ClosingError"]
    except BaseException as error:
        outcome["search"] = [type(error).__name__, str(error)]

searcher = threading.Thread(target=search)
searcher.start()
assert asked.wait(60), "the search never asked the hub"
time.sleep(0.5)  # well inside the download's wait for an answer

sent = {}
def interrupt():
    time.sleep(0.2)
    sent["at"] = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
began = time.monotonic()
try:
    engine.close()
    outcome["closed_after"] = time.monotonic() - began
    time.sleep(30)  # the SIGINT raises here if the close returned first
except KeyboardInterrupt:
    outcome["interrupt_after"] = time.monotonic() - sent["at"]
    outcome.setdefault("closed_after", None)
searcher.join(60)
outcome["search_ended"] = not searcher.is_alive()
again = k.Engine.open(sys.argv[1])  # the close released the file
again.close()
print(json.dumps(outcome), flush=True)
"""


def test_close_ends_the_download_a_search_waits_on_and_answers_a_signal(tmp_path):
    env = dict(os.environ, KORVANE_RERANKER_CACHE=str(tmp_path / "reranker"), KORVANE_RERANK_DEVICE="auto")
    out = subprocess.run([sys.executable, "-c", CLOSE_DURING_DOWNLOAD, str(tmp_path / "m.db")], env=env,
                         capture_output=True, text=True, timeout=150)
    assert out.returncode == 0, out.stderr
    outcome = json.loads(out.stdout.splitlines()[-1])
    # Each of the download's three attempts would wait 60 s for an answer.
    if outcome["closed_after"] is not None:
        assert outcome["closed_after"] < 10, outcome
    assert outcome["interrupt_after"] < 10, outcome
    assert outcome["search_ended"], outcome
    assert outcome["search"] in (["returned", [None]], ["ClosingError"]), outcome


# ---- open with the default embedder ---------------------------------------------------------

# Engine.open(use_default_embedder=True) while the default embedder's files come from the
# silent hub, with a SIGINT sent 0.5 s after the hub was asked. Then: what the open left.
OPEN_DURING_DOWNLOAD = SILENT_HUB + r"""
import fcntl, hashlib, json, os, signal, sys, time
from korvane import _korvane as k

database, model_id, revision = sys.argv[1], sys.argv[2], sys.argv[3]
k._pin_default_embedder_for_test(model_id, revision, "1" * 64, "2" * 64, "3" * 64, "mean", HUB)
sent = {}

def interrupt():
    if asked.wait(60):
        time.sleep(0.5)
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
outcome = {}
try:
    k.Engine.open(database, use_default_embedder=True)
    outcome["open"] = "returned"
except KeyboardInterrupt:
    outcome["open"] = "KeyboardInterrupt"
    outcome["after"] = time.monotonic() - sent["at"]
except Exception as error:
    outcome["open"] = [type(error).__name__, str(error)]
prefix = hashlib.sha256(f"{model_id}@{revision}".encode()).hexdigest()[:12]
model_dir = os.path.join(os.environ["XDG_CACHE_HOME"], "korvane", "embedders", prefix)
outcome["model_dir"] = sorted(os.listdir(model_dir))
lock = os.open(os.path.join(model_dir, ".lock"), os.O_RDWR)
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    outcome["lock"] = "free"
except BlockingIOError:
    outcome["lock"] = "held"
print(json.dumps(outcome), flush=True)
"""


def test_ctrl_c_during_the_first_open_with_the_default_embedder_stops_its_download(tmp_path):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"), HF_HOME=str(tmp_path / "hf"))
    database = tmp_path / "m.db"
    out = subprocess.run([sys.executable, "-c", OPEN_DURING_DOWNLOAD, str(database), MODEL_ID, REVISION], env=env,
                         capture_output=True, text=True, timeout=150)
    assert out.returncode == 0, out.stderr
    outcome = json.loads(out.stdout.splitlines()[-1])
    # Answered at the download's next look at the handlers (every 50 ms); without it the
    # open would wait out three attempts of 60 s each.
    assert outcome["open"] == "KeyboardInterrupt", outcome
    assert outcome["after"] < 5, outcome
    # Nothing half-written: no database, no lock file beside it, nothing in the model
    # cache but its lock file, and that lock free.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache"], list(tmp_path.iterdir())
    assert outcome["model_dir"] == [".lock"] and outcome["lock"] == "free", outcome


@needs_minilm
def test_open_with_the_default_embedder_reports_its_files_and_device(k, minilm_default, db_path):
    eng = k.Engine.open(db_path, use_default_embedder=True)
    try:
        report = eng.open_report()
        assert report.default_embedder.name == "korvane-bge-small-en-v1.5"
        assert report.default_embedder.dimension == 384
        assert report.embedder_download_ms is None  # everything came from the hub snapshot
        assert [e["kind"] for e in report.embedder_events] == ["DefaultEmbedderCacheHit"] * 3
        assert [e["file"] for e in report.embedder_events] == list(FILES)
        device = report.embedder_device_resolution
        assert device.requested_policy == "auto"
        assert device.effective_device.kind == "cpu"
        assert device.effective_device.cuda_device is None
        assert device.reason == "cuda_not_compiled"
        assert report.embedder_gpu_allocation_witness is None
        assert report.reranker_device_resolution.reason == "cuda_not_compiled"
    finally:
        eng.close()
    # Reopening uses the model cache that the first open filled.
    eng = k.Engine.open(db_path, use_default_embedder=True)
    try:
        events = eng.open_report().embedder_events
        assert all(e["cache_path"].startswith(str(minilm_default / "cache")) for e in events)
    finally:
        eng.close()


@needs_minilm
@pytest.mark.parametrize("variable, value, error, message", [
    ("KORVANE_EMBED_DEVICE", "cpu ", "EmbedDevicePolicyError",
     'invalid KORVANE_EMBED_DEVICE="cpu "; expected auto, cpu, or cuda:N'),
    ("KORVANE_EMBED_DEVICE", "cuda:0", "EmbedDevicePolicyError",
     "cuda:0 requested but this artifact was built without CUDA"),
    ("KORVANE_RERANK_DEVICE", "cuda:2", "RerankerDevicePolicyError",
     "cuda:2 requested for reranking but this artifact was built without CUDA"),
    ("KORVANE_GPU_ALLOCATION_WITNESS", "1", "EmbedderError",
     "KORVANE_GPU_ALLOCATION_WITNESS was requested but no GPU allocation witness could be "
     "produced (cpu_fallback): the embedder device policy resolved to CPU, so there is no GPU allocation to "
     "witness"),
    ("KORVANE_GPU_ALLOCATION_WITNESS", "maybe", "EmbedderError",
     'KORVANE_GPU_ALLOCATION_WITNESS must be 1/true or 0/false, got "maybe"'),
])
def test_open_refusals_of_the_device_variables(k, minilm_default, db_path, variable, value, error, message):
    minilm_default  # noqa: B018 - the files could be had; the variable alone refuses
    os.environ[variable] = value
    try:
        with pytest.raises(getattr(k, error)) as err:
            k.Engine.open(db_path, use_default_embedder=True)
        assert str(err.value) == message
    finally:
        del os.environ[variable]
    assert not Path(db_path).exists()


@needs_minilm
def test_open_load_errors_reach_python(k, minilm_default, db_path, digests):
    # A pinned digest that the snapshot's file does not have: the fetch goes to the
    # (unreachable) hub and gives up.
    k._pin_default_embedder_for_test(MODEL_ID, REVISION, digests[0], "0" * 64, digests[2], "mean")
    os.environ["KORVANE_EMBEDDER_LOCK_TIMEOUT_S"] = "5"
    try:
        with pytest.raises(k.EmbedderError) as err:
            k.Engine.open(db_path, use_default_embedder=True)
    finally:
        del os.environ["KORVANE_EMBEDDER_LOCK_TIMEOUT_S"]
    assert str(err.value).startswith("default embedder loader: ")


@needs_minilm
def test_drain_returns_once_the_notes_are_embedded_in_every_round(k, minilm_default, db_path):
    eng = k.Engine.open(db_path, use_default_embedder=True)
    try:
        k.configure_projections(eng, [k.ProjectionSpec("meaning", ["searchable"], vector=True)])
        for round_ in range(20):
            eng.write([{"kind": "note", "source_id": "s", "body": json.dumps({"text": f"round {round_}, note {i}"})}
                       for i in range(10)])
            began = time.monotonic()
            eng.drain(timeout_s=60.0)
            took = time.monotonic() - began
            # A drain that misses the last wake-up lasts its whole time-out; the work takes
            # a fraction of a second.
            assert took < 30.0, f"round {round_}: drain took {took:.1f} s"
            assert k.read_embedding_readiness(eng).pending_count == 0
    finally:
        eng.close()


@needs_minilm
def test_hybrid_search_with_the_default_embedder(k, minilm_default, db_path, tmp_path):
    eng = k.Engine.open(db_path, use_default_embedder=True)
    try:
        eng.write([{"kind": "note", "source_id": "s", "logical_id": f"n{i}", "body": body} for i, body in enumerate([
            "a kestrel hovering over the meadow",
            "tax forms are due in april",
            "the barn owl hunts at dusk",
        ])])
        eng.drain(timeout_s=60.0)
        result = eng.search("kestrel meadow", limit=3)
        assert result.results[0].body == "a kestrel hovering over the meadow"
        # The rerank step runs; without a cross-encoder (the hub refuses) the fused order stands.
        os.environ["KORVANE_RERANKER_CACHE"] = str(tmp_path / "reranker")
        k._pin_reranker_hub_for_test(refused_hub())
        try:
            with pytest.warns(RuntimeWarning, match="the cross-encoder could not be loaded"):
                reranked = eng.search("kestrel meadow", limit=3, rerank_depth=2)
        finally:
            k._pin_reranker_hub_for_test(None)
            del os.environ["KORVANE_RERANKER_CACHE"]
        assert [h.body for h in reranked.results] == [h.body for h in result.results]
    finally:
        eng.close()
