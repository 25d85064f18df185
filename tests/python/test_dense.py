"""The dense side from Python: Engine.embed, embedding readiness and projection status."""

import pytest


def test_embed_without_an_embedder_and_its_argument_checks(k, engine):
    with pytest.raises(k.EmbedderNotConfiguredError):
        engine.embed("hello")
    with pytest.raises(k.WriteValidationError, match="embedded NUL byte in FFI string"):
        engine.embed("a\0b")
    with pytest.raises(TypeError):
        engine.embed(3)
    engine.close()
    with pytest.raises(k.ClosingError):
        engine.embed("hello")


def test_readiness_ready_then_blocked_with_the_embedder_required_details(k, engine):
    ready = k.read_embedding_readiness(engine)
    assert (ready.state, ready.usable_embedder, ready.pending_count, ready.affected_kinds) == ("ready", False, 0, [])
    assert (ready.code, ready.operation, ready.remediations, ready.documentation_url) == (None, None, [], None)

    # An edge with a body owes a vector; without an embedder nobody can make it.
    engine.write([{"edge": {"kind": "knows", "from": "a", "to": "b", "body": "a knows b", "source_id": "s"}}])
    blocked = k.read_embedding_readiness(engine)
    assert (blocked.state, blocked.pending_count, blocked.affected_kinds) == ("blocked", 1, ["edge_fact"])
    assert blocked.code == "KVN_EMBEDDER_REQUIRED"
    assert blocked.operation == "graph_edge_body_projection"
    assert blocked.remediations == ["configure_default_embedder", "configure_caller_embedder",
                                    "submit_non_embedding_input"]
    assert blocked.documentation_url.endswith("/errors/KVN_EMBEDDER_REQUIRED")
    with pytest.raises(k.EmbedderRequiredError):
        engine.drain(1.0)


def test_projection_status_without_an_embedder(k, engine):
    k.configure_projections(engine, [k.ProjectionSpec("topic", ["searchable"], vector=True),
                                     k.ProjectionSpec("status", ["filterable"])])
    status = k.read_projection_status(engine)
    assert status.runtime_embedder_available is False
    assert status.runtime_unavailability_reason == "no_runtime"
    assert [(e.name, e.dense_readiness) for e in status.projections] == [
        ("status", "not_declared"), ("topic", "unavailable")]
    assert status.vector_unsupported_kinds == []
    assert type(status.projections[0]).__name__ == "ProjectionRuntimeStatusEntry"
    engine.close()
    with pytest.raises(k.ClosingError):
        k.read_projection_status(engine)
    with pytest.raises(k.ClosingError):
        k.read_embedding_readiness(engine)
