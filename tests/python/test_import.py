import korvane
from korvane import _korvane


def test_module_imports_from_the_package():
    assert _korvane.__name__ in ("_korvane", "korvane._korvane")
    assert isinstance(korvane.__all__, list)
