"""Every entry built so far, driven with bad input: each raises its exception, nothing
reaches the engine, nothing leaks and nothing crashes."""

import sys

import pytest

HUGE = 2**200


def deeply_nested(depth=100_000):
    nested = {"kind": "leaf", "source_id": "s"}
    for _ in range(depth):
        nested = {"node": nested, "body": nested}
    return nested


def cases(k):
    """(name, callable taking the engine, expected exception)."""
    E = k.Engine
    WVE = k.WriteValidationError
    deep = deeply_nested()
    return [
        ("open-no-args", lambda e: E.open(), TypeError),
        ("open-bytes", lambda e: E.open(b"/nonexistent-korvane-dir/x.db"), TypeError),
        ("open-none", lambda e: E.open(None), TypeError),
        ("open-huge", lambda e: E.open(HUGE), TypeError),
        ("open-surrogate", lambda e: E.open("/nonexistent-korvane-dir/\ud800.db"), UnicodeEncodeError),
        ("open-nul", lambda e: E.open("/nonexistent-korvane-dir/x\0.db"), k.InvalidArgumentError),
        ("open-flag-int", lambda e: E.open("/nonexistent-korvane-dir/x.db", 1), TypeError),
        ("open-flag-none", lambda e: E.open("/nonexistent-korvane-dir/x.db", None), TypeError),
        ("open-extra", lambda e: E.open("/nonexistent-korvane-dir/x.db", False, None), TypeError),
        ("close-extra", lambda e: e.close(1), TypeError),
        ("drain-none", lambda e: e.drain(None), TypeError),
        ("drain-text", lambda e: e.drain("1"), TypeError),
        ("drain-huge", lambda e: e.drain(10**400), OverflowError),
        ("drain-extra", lambda e: e.drain(1, 2), TypeError),
        ("drain-keyword", lambda e: e.drain(timeout=1), TypeError),
        ("open_report-extra", lambda e: e.open_report(None), TypeError),
        ("write-none", lambda e: e.write(None), TypeError),
        ("write-tuple", lambda e: e.write(({"kind": "n", "source_id": "s"},)), TypeError),
        ("write-dict", lambda e: e.write({"kind": "n", "source_id": "s"}), TypeError),
        ("write-no-args", lambda e: e.write(), TypeError),
        ("write-extra", lambda e: e.write([], []), TypeError),
        ("write-item-none", lambda e: e.write([None]), WVE),
        ("write-kind-huge", lambda e: e.write([{"kind": HUGE, "source_id": "s"}]), WVE),
        ("write-kind-surrogate", lambda e: e.write([{"kind": "\udfff", "source_id": "s"}]), WVE),
        ("write-kind-nul", lambda e: e.write([{"kind": "\0", "source_id": "s"}]), WVE),
        ("write-source-surrogate", lambda e: e.write([{"kind": "n", "source_id": "s\ud800"}]), WVE),
        ("write-epoch-huge", lambda e: e.write([{"kind": "n", "source_id": "s", "valid_from": HUGE}]), WVE),
        ("write-epoch-negative-huge", lambda e: e.write([{"kind": "n", "source_id": "s", "valid_until": -HUGE}]),
         WVE),
        ("write-deep-dict", lambda e: e.write([deep]), WVE),
        ("write-deep-body", lambda e: e.write([{"kind": "n", "source_id": "s", "body": deep}]), WVE),
        ("write-deep-edge", lambda e: e.write([{"edge": deep}]), WVE),
        ("write-admin-none", lambda e: e.write([{"admin_schema": None}]), TypeError),
        ("counters-extra", lambda e: e.counters(1), TypeError),
        ("set_profiling-none", lambda e: e.set_profiling(None), TypeError),
        ("set_profiling-int", lambda e: e.set_profiling(1), TypeError),
        ("set_profiling-missing", lambda e: e.set_profiling(), TypeError),
        ("slow-huge", lambda e: e.set_slow_threshold_ms(HUGE), OverflowError),
        ("slow-negative", lambda e: e.set_slow_threshold_ms(-1), OverflowError),
        ("slow-none", lambda e: e.set_slow_threshold_ms(None), TypeError),
        ("slow-text", lambda e: e.set_slow_threshold_ms("5"), TypeError),
        ("dense_disabled-extra", lambda e: e.dense_disabled(True), TypeError),
        ("dense_disabled_reason-extra", lambda e: e.dense_disabled_reason(x=1), TypeError),
        ("refusal_count-extra", lambda e: e.vector_equivalence_refusal_count(0), TypeError),
        ("readview-huge", lambda e: k.ReadView(valid_as_of=HUGE), OverflowError),
        ("readview-surrogate", lambda e: k.ReadView(valid_as_of="\ud800"), TypeError),
        ("readview-extra", lambda e: k.ReadView(False, False, False, None, None), TypeError),
        ("spec-surrogate", lambda e: k.ProjectionSpec("\ud800", []), UnicodeEncodeError),
        ("spec-none-roles", lambda e: k.ProjectionSpec("n", None), TypeError),
        ("spec-deep-roles", lambda e: k.ProjectionSpec("n", [deep]), TypeError),
    ]


def test_bad_input_raises_and_never_reaches_the_engine(k, engine):
    for name, call, expected in cases(k):
        with pytest.raises(BaseException) as info:
            call(engine)
        assert type(info.value) is expected, name
    assert engine.counters().writes == 0
    assert engine.write([{"kind": "note", "source_id": "s"}]).row_cursors == [1]


def test_failing_and_succeeding_calls_leak_no_references(k, engine):
    kind = "".join(["no", "te"])
    source = "".join(["sr", "c"])
    body = "".join(["{", "}"])
    good = {"kind": kind, "source_id": source, "body": body}
    bad = {"kind": kind, "source_id": source, "body": body, "valid_from": 1.5}
    batch_good = [good]
    batch_bad = [good, bad]
    tracked = [kind, source, body, good, bad, batch_good, batch_bad]
    before = [sys.getrefcount(obj) for obj in tracked]
    for _ in range(200):
        engine.write(batch_good)
        with pytest.raises(k.WriteValidationError):
            engine.write(batch_bad)
        with pytest.raises(TypeError):
            engine.write(tuple(batch_good))
        with pytest.raises(TypeError):
            k.ReadView(include_inactive=kind)
        engine.open_report()
        engine.counters()
    assert [sys.getrefcount(obj) for obj in tracked] == before
