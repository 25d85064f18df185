"""Errors that say what went wrong: a provider child that ends without answering is
described by how it ended and its last words."""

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
