"""The module's registration: names and order, class behaviour, and type identity across imports."""

import importlib
import re
import sys

import pytest

import korvane

CLASSES = [
    "Engine",
    "WriteReceipt",
    "EraseReport",
    "IngestWithExtractorReceipt",
    "ConsolidateReceipt",
    "SoftFallback",
    "IdSpace",
    "SearchHit",
    "SearchResult",
    "QueryTrace",
    "PerHitExplain",
    "Explanation",
    "CounterSnapshot",
    "MigrationStepReport",
    "EmbedderIdentity",
    "CudaDeviceInfo",
    "CudaVisibleDevice",
    "EffectiveEmbedDevice",
    "DeviceResolution",
    "GpuAllocationWitness",
    "OpenReport",
    "NodeRecord",
    "OpStoreRow",
    "ExpandedNode",
    "SearchExpandResult",
    "admin_configure",
    "transition",
    "purge",
    "erase_source",
    "configure_projections",
    "read_projections",
    "read_projection_status",
    "read_embedding_readiness",
    "ProjectionSpec",
    "ProjectionDelta",
    "ProjectionRuntimeStatusEntry",
    "ProjectionRuntimeStatus",
    "EmbeddingReadiness",
    "read_get",
    "read_get_many",
    "read_collection",
    "read_mutations",
    "read_list",
    "read_list_filter",
    "graph_neighbors",
    "crossed_boundary_since",
    "ReadView",
    "BoundaryCrossing",
    "search_expand",
    "rerank",
    "embed_batch_cls",
]

# The module functions among the registered names (the others are classes).
FUNCTIONS = {name for name in CLASSES if name[0].islower()}

EXCEPTIONS = [
    "EngineError",
    "StorageError",
    "ProjectionError",
    "VectorError",
    "KindNotVectorIndexedError",
    "EmbedderError",
    "EmbedDevicePolicyError",
    "RerankerDevicePolicyError",
    "EmbedderNotConfiguredError",
    "EmbedderRequiredError",
    "SchedulerError",
    "OpStoreError",
    "WriteValidationError",
    "SchemaValidationError",
    "OverloadedError",
    "ClosingError",
    "DatabaseLockedError",
    "CorruptionError",
    "IncompatibleSchemaVersionError",
    "MigrationError",
    "EmbedderIdentityMismatchError",
    "EmbedderDimensionMismatchError",
    "ExtractorError",
    "ConsolidatorError",
    "InvalidFilterError",
    "InvalidArgumentError",
    "VectorEquivalenceMismatchError",
    "IllegalTransitionError",
    "NotLifecycleAddressableError",
    "ErasureIncompleteError",
    "ProjectionDestructiveError",
]


CONSTRUCTIBLE = {"ReadView", "ProjectionSpec"}


def test_all_lists_classes_then_exceptions_in_registration_order(k):
    assert k.__all__ == CLASSES + EXCEPTIONS
    public = [name for name in vars(k) if not name.startswith("_")]
    assert public == k.__all__
    # The package adds the write item types, which are pure Python.
    assert korvane.__all__ == k.__all__ + korvane.write_items.__all__
    for name in k.__all__:
        assert getattr(korvane, name) is getattr(k, name)


def test_module_identity_and_doc(k):
    assert k.__name__ == "korvane._korvane"
    assert k.__doc__ == ""


def test_test_hooks_stay_private(k):
    hooks = [name for name in vars(k) if name.startswith("_") and name.endswith("_for_test")]
    assert hooks  # this suite imports with KORVANE_TEST_HOOKS=1
    assert not set(hooks) & set(k.__all__)


@pytest.mark.parametrize("name", [name for name in CLASSES if name not in FUNCTIONS])
def test_classes_are_final_dictless_and_report_the_module_path(k, name):
    cls = getattr(k, name)
    assert cls.__module__ == "korvane._korvane"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)
    with pytest.raises(TypeError):
        cls.extra = 1  # immutable type


@pytest.mark.parametrize("name", sorted(set(CLASSES) - CONSTRUCTIBLE - FUNCTIONS))
def test_only_read_view_and_projection_spec_can_be_instantiated(k, name):
    with pytest.raises(TypeError):
        getattr(k, name)()


def test_instances_take_no_new_attributes_and_compare_by_their_fields(k):
    view = k.ReadView()
    with pytest.raises(AttributeError):
        view.extra = 1
    with pytest.raises(AttributeError):
        view.include_inactive = True
    assert view == k.ReadView() and hash(view) == hash(k.ReadView())
    assert view != k.ReadView(valid_as_of=0) and view != (False, False, False, None)
    assert len({view, k.ReadView(), k.ReadView(include_inactive=True)}) == 2
    assert repr(view) == (
        "ReadView(include_superseded=False, include_inactive=False, include_out_of_window=False, valid_as_of=None)")
    spec = k.ProjectionSpec("topic", ["searchable"], vector=True)
    assert spec == k.ProjectionSpec("topic", ["searchable"], vector=True)
    with pytest.raises(TypeError):
        hash(spec)  # it holds a list, like a tuple holding one


# The attributes each exception carries, which its doc names.
EXCEPTION_ATTRIBUTES = {
    "DatabaseLockedError": ["holder_pid"],
    "CorruptionError": ["kind", "stage", "recovery_hint_code", "doc_anchor"],
    "EmbedderIdentityMismatchError": ["stored_name", "stored_revision", "supplied_name", "supplied_revision"],
    "EmbedderDimensionMismatchError": ["stored", "supplied"],
    "EmbedDevicePolicyError": ["kind", "ordinal"],
    "RerankerDevicePolicyError": ["kind", "ordinal"],
    "EmbedderRequiredError": ["code", "operation", "state", "remediations", "documentation_url"],
    "VectorEquivalenceMismatchError": ["reason"],
    "IllegalTransitionError": ["from_state", "to_state", "legal"],
    "NotLifecycleAddressableError": ["id_space"],
    "ErasureIncompleteError": ["stage", "detail", "erasure_report"],
    "ProjectionDestructiveError": ["name", "delta"],
}


def public_classes():
    return [(name, getattr(korvane, name)) for name in korvane.__all__ if isinstance(getattr(korvane, name), type)]


def test_every_public_class_and_property_explains_itself(k):
    classes = public_classes()
    assert len(classes) == 71  # 32 classes, 31 exceptions, 8 write item shapes
    public_names = set(korvane.__all__)
    for name, cls in classes:
        doc = cls.__doc__
        assert doc is not None and len(doc.split()) >= 8, name  # says what it is, not only its name
        if name in CLASSES and name != "Engine":
            # Where its objects come from: the doc names the function, method or class that
            # gives them (or takes them, for the two classes a caller builds).
            others = set(re.findall(r"\w+", doc))
            assert others & (public_names - {name}), name
        for attribute, member in vars(cls).items():
            if attribute.startswith("_") or callable(member):
                continue
            assert member.__doc__ and len(member.__doc__.split()) >= 2, f"{name}.{attribute}"
    for name, attributes in EXCEPTION_ATTRIBUTES.items():
        for attribute in attributes:
            assert attribute in getattr(k, name).__doc__, (name, attribute)
    # The texts the module's own parts fix are kept, at the head of the class docs.
    assert "Engine.open(path)" in k.Engine.__doc__
    assert "re-derives the verdict" in k.GpuAllocationWitness.__doc__
    assert "strict view" in k.ReadView.__doc__
    assert k.ProjectionRuntimeStatus.__doc__.startswith(
        "The Python-native form of the pure projection-runtime status facade.")
    assert k.ProjectionRuntimeStatusEntry.__doc__.startswith(
        "The Python-native form of one entry in the pure projection-status facade.")
    assert "how far each declared projection is" in k.ProjectionRuntimeStatus.__doc__
    assert "best first" in k.SearchResult.results.__doc__
    help_text = pydoc_text(k.SearchHit)
    for field in ("id", "kind", "body", "score", "branch", "source_id", "ce_score"):
        assert f"{field}\n" in help_text  # help() lists every field with its meaning under it
    assert "cross-encoder" in help_text and "SearchResult.results" in help_text


def pydoc_text(thing):
    import pydoc

    return pydoc.render_doc(thing, renderer=pydoc.plaintext)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_functions_are_bound_to_the_module_and_show_their_signature(k, name):
    function = getattr(k, name)
    assert function.__name__ == name
    assert function.__module__ == "korvane._korvane"
    engine_free = {
        "rerank": "(query, passages, rerank_depth, alpha=None, pool_n=None)",
        "embed_batch_cls": "(texts)",
    }
    if name in engine_free:
        assert function.__text_signature__ == engine_free[name]
    else:
        assert function.__text_signature__.startswith("(engine")


def test_engine_entries_carry_text_signatures(k):
    expected = {
        "open": "(path, use_default_embedder=False)",
        "close": "($self)",
        "drain": "($self, timeout_s=0.0)",
        "open_report": "($self)",
        "write": "($self, batch)",
        "search": "($self, query, source_type=None, kind=None, created_after=None, status=None, rerank_depth=0, "
        "use_graph_arm=False, alpha=None, pool_n=None, explain=False, attributes=None, view=None, limit=10)",
        "search_projected_text": "($self, query, name, source_type=None, kind=None, created_after=None, "
        "status=None, attributes=None, view=None, limit=10)",
        "search_text_only": "($self, query, view=None, limit=10)",
        "embed": "($self, text)",
        "record_feedback": "($self, query_id, relevant_ids, irrelevant_ids, label_source)",
        "enable_telemetry": "($self, sink_path)",
        "counters": "($self)",
        "set_profiling": "($self, enabled)",
        "set_slow_threshold_ms": "($self, value)",
        "dense_disabled": "($self)",
        "dense_disabled_reason": "($self)",
        "vector_equivalence_refusal_count": "($self)",
        "last_telemetry_query_id": "($self)",
        "ingest_with_extractor": "($self, cmd, documents)",
        "consolidate_with_provider": "($self, cmd, axes)",
        "attach_logging_subscriber": "($self, logger, heartbeat_interval_ms=None)",
        "__enter__": "($self)",
        "__exit__": "($self, exc_type, exc_value, traceback)",
    }
    for name, signature in expected.items():
        assert getattr(k.Engine, name).__text_signature__ == signature, name
    public = sorted(n for n in dir(k.Engine) if not n.startswith("_"))
    assert public == sorted(n for n in expected if not n.startswith("_"))
    assert "opened degraded" in k.Engine.dense_disabled.__doc__


def test_every_engine_method_and_function_explains_itself(k):
    callables = [getattr(k.Engine, n) for n in dir(k.Engine) if not n.startswith("_")]
    callables += [getattr(k, n) for n in sorted(FUNCTIONS)]
    for entry in callables:
        # __doc__ is the text after the signature form, which __text_signature__ holds.
        assert entry.__text_signature__ is not None and len(entry.__doc__) > 25, entry.__name__
    for item_key in ('"edge"', '"op_store"', '"admin_schema"', "source_id", "json.dumps"):
        assert item_key in k.Engine.write.__doc__


def test_the_package_shows_only_its_modules(k):
    import pkgutil

    assert [m.name for m in pkgutil.iter_modules(korvane.__path__)] == ["_korvane", "write_items"]
    assert korvane.__version__ == "0.1.0"


def test_second_import_registers_the_same_type_objects(k):
    # Functions are bound to their module object; classes and exceptions are shared.
    first = {name: getattr(k, name) for name in k.__all__ if name not in FUNCTIONS}
    saved = sys.modules.pop("korvane._korvane")
    try:
        again = importlib.import_module("korvane._korvane")
        assert again is not saved
        for name, obj in first.items():
            assert getattr(again, name) is obj, name
        for name in FUNCTIONS:
            assert getattr(again, name).__self__ is again
        assert again.__all__ == saved.__all__
    finally:
        sys.modules["korvane._korvane"] = saved
