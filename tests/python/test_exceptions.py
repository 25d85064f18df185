"""The exception hierarchy and the fault exception."""

import pickle
import re

import pytest

import korvane

from test_module_registration import EXCEPTIONS

PARENTS = {
    "EngineError": Exception,
    "KindNotVectorIndexedError": "VectorError",
    "EmbedDevicePolicyError": "EmbedderError",
    "RerankerDevicePolicyError": "EmbedderError",
    "EmbedderNotConfiguredError": "EmbedderError",
    "EmbedderRequiredError": "EmbedderError",
}


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_each_exception_has_its_parent_module_and_a_doc(k, name):
    cls = getattr(k, name)
    parent = PARENTS.get(name, "EngineError")
    expected = parent if isinstance(parent, type) else getattr(k, parent)
    assert cls.__bases__ == (expected,)
    assert issubclass(cls, k.EngineError) and issubclass(cls, Exception)
    assert cls.__module__ == "_korvane"
    assert cls.__name__ == cls.__qualname__ == name
    # Its doc says when it is raised: by which of the package's functions or methods.
    raisers = set(re.findall(r"\w+", cls.__doc__)) & set(korvane.__all__)
    reserved = "Reserved: this build does not raise it" in " ".join(cls.__doc__.split())
    assert raisers or reserved or name == "EngineError", name


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_each_exception_pickles_with_its_message_and_attributes(k, name):
    # A multiprocessing pool hands a worker's exception to its caller by pickling it.
    error = getattr(k, name)("a message")
    error.holder_pid = 42
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error)
    assert again.args == ("a message",) and again.holder_pid == 42


def test_identity_and_dimension_mismatches_are_not_embedder_errors(k):
    assert not issubclass(k.EmbedderIdentityMismatchError, k.EmbedderError)
    assert not issubclass(k.EmbedderDimensionMismatchError, k.EmbedderError)


def test_python_code_can_raise_and_derive_from_them(k):
    with pytest.raises(k.EngineError) as info:
        raise k.EngineError("x")
    assert info.value.args == ("x",)

    class Mine(k.ClosingError):
        pass

    error = Mine("y")
    error.anything = 1
    assert isinstance(error, k.EngineError)


def test_fault_escapes_except_exception_and_carries_one_message(k, engine):
    with pytest.raises(BaseException) as info:
        try:
            k._engine_fault_for_test(engine)
        except Exception:  # must not catch the fault
            pytest.fail("the fault exception was caught as an Exception")
    fault = info.value
    assert not isinstance(fault, Exception)
    assert type(fault).__bases__ == (BaseException,)
    assert fault.args == ("engine panic (see logs)",)
    assert type(fault).__name__ not in k.__all__
    # The engine object stays usable after a fault inside a call.
    assert engine.counters().writes >= 0
    assert engine.write([{"kind": "note", "source_id": "s"}]).cursor >= 1


def test_fault_during_open_has_its_own_message(k):
    with pytest.raises(BaseException) as info:
        k._open_fault_for_test()
    assert info.value.args == ("engine panic during open",)
    assert not isinstance(info.value, Exception)
