"""ReadView and ProjectionSpec (constructors, checks, round trip) and the open report records."""

import pytest

INVALID = "InvalidArgumentError"


def notes_of(error):
    return getattr(error, "__notes__", [])


# ---- ReadView --------------------------------------------------------------------


def test_constructor_signatures(k):
    assert k.ReadView.__text_signature__ == (
        "(include_superseded=False, include_inactive=False, include_out_of_window=False, valid_as_of=None)")
    assert k.ProjectionSpec.__text_signature__ == (
        "(name, roles, fts=False, fts_tokenizer=None, vector=False, vector_embedder=None, "
        "vector_dense_readiness=None, source=None)")


def test_read_view_defaults_are_the_strict_view(k):
    view = k.ReadView()
    assert (view.include_superseded, view.include_inactive, view.include_out_of_window, view.valid_as_of) == (
        False, False, False, None)
    assert k._convert_for_test("read_view", view) == (False, False, False, None)
    assert k._convert_for_test("read_view", None) == (False, False, False, None)


def test_read_view_takes_positional_keyword_and_index_values(k):
    class Instant:
        def __index__(self):
            return -86400

    view = k.ReadView(True, False, include_out_of_window=True, valid_as_of=Instant())
    assert k._convert_for_test("read_view", view) == (True, False, True, -86400)
    assert k.ReadView(valid_as_of=None).valid_as_of is None


@pytest.mark.parametrize(
    "kwargs, error, parameter",
    [
        ({"valid_as_of": 1.5}, TypeError, "valid_as_of"),
        ({"valid_as_of": "1"}, TypeError, "valid_as_of"),
        ({"include_superseded": 1}, TypeError, "include_superseded"),
        ({"include_inactive": None}, TypeError, "include_inactive"),
        ({"include_out_of_window": "yes"}, TypeError, "include_out_of_window"),
        ({"valid_as_of": 2**63}, OverflowError, "valid_as_of"),
        ({"valid_as_of": -(2**63) - 1}, OverflowError, "valid_as_of"),
    ],
)
def test_read_view_refuses_wrong_types(k, kwargs, error, parameter):
    with pytest.raises(error) as info:
        k.ReadView(**kwargs)
    assert type(info.value) is error
    assert f"while processing '{parameter}'" in notes_of(info.value)


def test_read_view_binding_errors(k):
    with pytest.raises(TypeError, match="unexpected keyword argument 'history_as_of'"):
        k.ReadView(history_as_of=1)
    with pytest.raises(TypeError, match="at most 4 positional"):
        k.ReadView(False, False, False, None, 1)


def test_read_view_takes_numpy_bools(k):
    numpy = pytest.importorskip("numpy")
    view = k.ReadView(include_inactive=numpy.bool_(True))
    assert view.include_inactive is True


def test_view_argument_refuses_other_objects(k):
    with pytest.raises(TypeError) as info:
        k._convert_for_test("read_view", {"include_inactive": True})
    assert str(info.value) == "'dict' object is not an instance of 'ReadView'"
    assert "while processing 'view'" in notes_of(info.value)


# ---- ProjectionSpec --------------------------------------------------------------


def test_projection_spec_defaults_and_attributes(k):
    spec = k.ProjectionSpec("status", ["filterable"])
    assert spec.name == "status"
    assert spec.roles == ["filterable"]
    assert (spec.fts, spec.fts_tokenizer, spec.vector, spec.vector_embedder) == (False, None, False, None)
    assert spec.vector_dense_readiness is None and spec.source is None
    assert spec.roles is not spec.roles


def test_projection_spec_accepts_any_sequence_of_text(k):
    spec = k.ProjectionSpec(name="t", roles=("searchable", "rankable"), fts=True, fts_tokenizer="porter",
                            source=("$", "title"))
    assert spec.roles == ["searchable", "rankable"]
    assert spec.source == ["$", "title"]


@pytest.mark.parametrize(
    "args, kwargs, parameter",
    [
        ((5, ["filterable"]), {}, "name"),
        (("n", "filterable"), {}, "roles"),
        (("n", [1]), {}, "roles"),
        (("n", None), {}, "roles"),
        (("n", []), {"fts": 1}, "fts"),
        (("n", []), {"vector": "yes"}, "vector"),
        (("n", []), {"fts_tokenizer": 3}, "fts_tokenizer"),
        (("n", []), {"vector_embedder": b"x"}, "vector_embedder"),
        (("n", []), {"vector_dense_readiness": 1}, "vector_dense_readiness"),
        (("n", []), {"source": "title"}, "source"),
        (("n", []), {"source": [None]}, "source"),
    ],
)
def test_projection_spec_refuses_wrong_types(k, args, kwargs, parameter):
    with pytest.raises(TypeError) as info:
        k.ProjectionSpec(*args, **kwargs)
    assert f"while processing '{parameter}'" in notes_of(info.value)


def test_projection_spec_requires_name_and_roles(k):
    with pytest.raises(TypeError, match="missing required argument 'roles'"):
        k.ProjectionSpec("n")


@pytest.mark.parametrize(
    "kwargs, cls, message",
    [
        ({"name": "a\0b", "roles": []}, "WriteValidationError", "embedded NUL byte in FFI string"),
        ({"name": "n", "roles": [], "source": ["a", "b\0"]}, "WriteValidationError",
         "embedded NUL byte in FFI string"),
        ({"name": "n", "roles": ["filter\0able"]}, "WriteValidationError", "embedded NUL byte in FFI string"),
        ({"name": "n", "roles": [], "fts_tokenizer": "porter"}, INVALID,
         'projection "n": fts_tokenizer is set but fts is false \u2014 the tokenizer would be silently dropped and '
         "cannot round-trip; set fts=true or omit fts_tokenizer"),
        ({"name": "n", "roles": [], "fts_tokenizer": ""}, INVALID,
         'projection "n": fts_tokenizer is set but fts is false \u2014 the tokenizer would be silently dropped and '
         "cannot round-trip; set fts=true or omit fts_tokenizer"),
        ({"name": "n", "roles": [], "fts": True, "fts_tokenizer": ""}, INVALID,
         'projection "n": fts_tokenizer is an empty string, which the engine normalizes to the default and cannot '
         "round-trip; omit fts_tokenizer for the engine default"),
        ({"name": "n", "roles": [], "vector_embedder": "e"}, INVALID,
         'projection "n": vector_embedder is set but vector is false \u2014 the embedder would be silently dropped '
         "and cannot round-trip; set vector=true or omit vector_embedder"),
        ({"name": "n", "roles": [], "vector": True, "vector_embedder": ""}, INVALID,
         'projection "n": vector_embedder is an empty string, which the engine normalizes to the default and cannot '
         "round-trip; omit vector_embedder for the engine default"),
        ({"name": "n", "roles": [], "vector_dense_readiness": "ready"}, INVALID,
         'projection "n": vector_dense_readiness is set but vector is false \u2014 readiness belongs to the vector '
         "sub-object and cannot round-trip without it; set vector=true or omit vector_dense_readiness"),
        ({"name": "n", "roles": [], "vector": True, "vector_dense_readiness": "pending"}, INVALID,
         'projection "n": unknown vector_dense_readiness "pending": expected "unavailable", "embedding", or "ready" '
         '("pending" is reserved for the admission axis and is never a readiness value). It is engine-set read '
         "metadata; omit it"),
        ({"name": "n", "roles": [], "vector": True, "vector_dense_readiness": "r\0"}, "WriteValidationError",
         "embedded NUL byte in FFI string"),
        ({"name": "n", "roles": ["Filterable"]}, INVALID,
         'unknown projection role "Filterable": expected filterable/rankable/searchable'),
        ({"name": 'q"t', "roles": ["rankable", "searchable", "rankable"]}, INVALID,
         'projection "q\\"t": role "rankable" is repeated; roles is a set and duplicates cannot round-trip'),
    ],
)
def test_projection_spec_checks_on_the_way_to_the_engine(k, kwargs, cls, message):
    spec = k.ProjectionSpec(**kwargs)  # built without error; refused only when used
    with pytest.raises(getattr(k, cls)) as info:
        k._convert_for_test("projection_spec", spec)
    assert info.value.args == (message,)


def test_projection_spec_declaration_and_round_trip(k):
    spec = k.ProjectionSpec("topic", ["searchable", "filterable"], fts=True, vector=True, vector_embedder="e",
                            vector_dense_readiness="embedding", source=["$.topic"])
    declaration = k._convert_for_test("projection_spec", spec)
    assert declaration == {
        "name": "topic",
        "roles": ["filterable", "searchable"],
        "fts": {"tokenizer": None},
        "vector": {"embedder": "e"},
        "vector_dense_readiness": "embedding",
        "source": ["$.topic"],
    }
    back = k._convert_for_test("projection_spec_round_trip", spec)
    assert type(back) is k.ProjectionSpec
    assert back.roles == ["filterable", "searchable"]
    assert (back.fts, back.fts_tokenizer, back.vector, back.vector_embedder) == (True, None, True, "e")
    assert back.vector_dense_readiness == "embedding"
    assert k._convert_for_test("projection_spec", back) == declaration


def test_projection_spec_argument_must_be_a_spec(k):
    with pytest.raises(TypeError) as info:
        k._convert_for_test("projection_spec", {"name": "n"})
    assert str(info.value) == "'dict' object is not an instance of 'ProjectionSpec'"


# ---- the open report -------------------------------------------------------------


def test_open_report_of_a_fresh_database(k, clean_env, db_path):
    engine = k.Engine.open(db_path)
    try:
        report = engine.open_report()
        assert report.schema_version_before == 0
        assert report.schema_version_after == 31
        steps = report.migration_steps
        assert [type(step) for step in steps] == [k.MigrationStepReport] * len(steps)
        assert [step.step_id for step in steps] == list(range(1, 32))
        assert all(step.failed is False and isinstance(step.duration_ms, int) for step in steps)
        assert report.query_backend == "korvane-query + sqlite-vec"
        identity = report.default_embedder
        assert type(identity) is k.EmbedderIdentity
        assert (identity.name, identity.dimension) == ("korvane-bge-small-en-v1.5", 384)
        assert identity.revision == "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"
        assert report.embedder_download_ms is None
        assert report.embedder_events == []
        assert isinstance(report.embedder_warmup_ms, int)
        assert report.embedder_mean_centering_required is True
        assert report.embedder_mean_vec_pinned is False
        assert report.dense_disabled is False and report.dense_disabled_reason is None
        assert report.embedder_device_resolution is None
        assert report.embedder_gpu_allocation_witness is None

        reranker = report.reranker_device_resolution
        assert type(reranker) is k.DeviceResolution
        assert reranker.requested_policy == "auto"
        assert isinstance(reranker.cuda_compiled, bool)
        device = reranker.effective_device
        assert type(device) is k.EffectiveEmbedDevice
        assert (device.kind, device.cuda_device) == ("cpu", None)
        assert reranker.reason in ("cuda_not_compiled", "no_visible_cuda_device")
        assert reranker.visible_cuda_devices == [] and reranker.selected_cuda_uuid is None
    finally:
        engine.close()

    reopened = k.Engine.open(db_path)
    try:
        again = reopened.open_report()
        assert (again.schema_version_before, again.schema_version_after, again.migration_steps) == (31, 31, [])
    finally:
        reopened.close()


def test_reranker_policy_text_reaches_the_report(k, clean_env, engine, db_path):
    engine.close()
    clean_env.setenv("KORVANE_RERANK_DEVICE", "cpu")
    eng = k.Engine.open(db_path)
    try:
        resolution = eng.open_report().reranker_device_resolution
        assert resolution.requested_policy == "cpu"
        assert resolution.effective_device.kind == "cpu"
        assert resolution.reason is None
    finally:
        eng.close()


def test_open_report_objects_are_fresh_on_each_read_and_call(engine):
    report = engine.open_report()
    assert report.default_embedder is not report.default_embedder
    assert report.default_embedder.name == report.default_embedder.name
    assert report.migration_steps is not report.migration_steps
    assert report.embedder_events is not report.embedder_events
    assert engine.open_report() is not report
    before_close = report.schema_version_after
    engine.close()
    assert engine.open_report().schema_version_after == before_close


def test_open_report_of_a_cuda_open_with_a_witness(k):
    report = k._sample_open_report_for_test()
    assert report.embedder_download_ms == 1500
    assert [step.step_id for step in report.migration_steps] == [26]
    assert report.dense_disabled is True and report.dense_disabled_reason == "probe diverged"

    download, hit, pinned, recomputed = report.embedder_events
    assert list(download) == ["kind", "file", "url", "bytes", "sha256", "cache_path", "duration_ms"]
    assert download["kind"] == "DefaultEmbedderDownload" and download["bytes"] == 133466304
    assert download["cache_path"] == "/cache/m\ufffd"  # bytes that are not UTF-8 show the replacement character
    assert hit == {"kind": "DefaultEmbedderCacheHit", "file": "config.json", "sha256": "cd34",
                   "cache_path": "/cache/config.json"}
    assert pinned == {"kind": "MeanVecPinned", "dim": 384, "doc_count": 256}
    assert recomputed == {"kind": "MeanVecRecomputed", "dim": 384, "doc_count": 300, "trigger": "manual"}

    embed = report.embedder_device_resolution
    assert (embed.requested_policy, embed.cuda_compiled, embed.reason) == ("cuda:1", True, None)
    assert embed.selected_cuda_uuid == "GPU-00000000-0000-0000-0000-000000000001"
    assert embed.effective_device.kind == "cuda"
    info = embed.effective_device.cuda_device
    assert type(info) is k.CudaDeviceInfo
    assert (info.ordinal, info.name, info.compute_capability) == (1, "Orin", "8.7")
    assert info.driver_version is None and info.cuda_toolkit_version is None
    first, second = embed.visible_cuda_devices
    assert type(first) is k.CudaVisibleDevice
    assert (first.visible_ordinal, first.uuid, first.name, first.compute_capability) == (0, "GPU-a", "A", None)
    assert second.compute_capability == "8.7"
    assert report.reranker_device_resolution.reason == "cuda_probe_failed"

    witness = report.embedder_gpu_allocation_witness
    assert type(witness) is k.GpuAllocationWitness
    assert witness.schema == "korvane.tegra-gpu-allocation-witness/v1"
    assert witness.sole_gpu_consumer_precondition.startswith("the witness run must be the sole GPU consumer")
    assert witness.delta_bytes == -2000
    assert witness.control_delta_bytes == 2**100
    assert witness.total_bytes == 2**40 and witness.embedded_vector_dim == 384


def test_event_dicts_are_shared_by_reads_of_one_report_only(k):
    report = k._sample_open_report_for_test()
    report.embedder_events[0]["seen"] = True
    assert report.embedder_events[0]["seen"] is True
    assert "seen" not in k._sample_open_report_for_test().embedder_events[0]


def test_a_report_kept_inside_its_own_event_dict_is_collected(k):
    import gc
    import weakref

    class Marker:
        pass

    report = k._sample_open_report_for_test()
    marker = Marker()
    events = report.embedder_events
    events[0]["self"] = report
    events[0]["marker"] = marker
    alive = weakref.ref(marker)
    del report, marker, events
    gc.collect()
    assert alive() is None
