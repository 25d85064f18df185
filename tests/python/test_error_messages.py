"""Errors that say what went wrong: a provider child that ends without answering is
described by how it ended and its last words, and an offline open of the default embedder
says where its files go."""

import socket
import sys
import textwrap

import pytest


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
