"""Every example runs as written: the Python code blocks of README.md and py/README.md,
and the indented example programs in the package's docstrings (module, classes,
methods, functions, properties, write_items). Each runs as a program of its own, in an
empty directory, from outside the repository."""

import ast
import inspect
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import korvane
from korvane import write_items

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE_PARENT = pathlib.Path(korvane.__file__).resolve().parents[1]
SHARED = pathlib.Path(os.environ.get("KORVANE_SHARED_DIR", ROOT.parent / "shared"))
MINILM = SHARED / "models" / "all-MiniLM-L6-v2"

# An example that opens an engine with the default embedder runs with a stand-in for the
# pinned model, which the tests cannot download: this sitecustomize, run by the
# interpreter before the example, points the pinned default embedder (through the test
# hooks of the module) at the shared all-MiniLM-L6-v2 files laid out as a hub snapshot
# under a private HF_HOME. The example's own text is run unchanged.
STAND_IN = '''
import hashlib, os, pathlib

os.environ["KORVANE_TEST_HOOKS"] = "1"
from korvane import _korvane

model = pathlib.Path({model!r})
files = ("config.json", "tokenizer.json", "model.safetensors")
revision = "0123456789abcdef0123456789abcdef01234567"
snapshot = pathlib.Path.cwd() / ".hf" / "hub" / "models--sentence-transformers--all-MiniLM-L6-v2" / "snapshots" / revision
snapshot.mkdir(parents=True)
for name in files:
    (snapshot / name).symlink_to(model / name)
os.environ["HF_HOME"] = str(pathlib.Path.cwd() / ".hf")
os.environ["XDG_CACHE_HOME"] = str(pathlib.Path.cwd() / ".cache")
digests = [hashlib.sha256((model / name).read_bytes()).hexdigest() for name in files]
_korvane._pin_default_embedder_for_test("sentence-transformers/all-MiniLM-L6-v2", revision, *digests, "mean")
'''


def readme_blocks(path):
    text = path.read_text(encoding="utf-8")
    return [(f"{path.relative_to(ROOT)} block {i}", block)
            for i, block in enumerate(re.findall(r"```python\n(.*?)```", text, re.S), start=1)]


def indented_examples(doc):
    """The indented blocks of a docstring that follow a blank line: its example programs."""
    lines = inspect.cleandoc(doc).splitlines()
    blocks, current, previous_blank = [], None, True
    for line in lines + [""]:
        if current is not None:
            if not line.strip() or line.startswith("    "):
                current.append(line)
                continue
            blocks.append(textwrap.dedent("\n".join(current)).strip() + "\n")
            current = None
        if line.startswith("    ") and previous_blank:
            current = [line]
        previous_blank = not line.strip()
    if current is not None:
        blocks.append(textwrap.dedent("\n".join(current)).strip() + "\n")
    return blocks


def documented_objects():
    """(name, object) for the package, write_items and every public name, its methods and
    its properties."""
    yield "korvane", korvane
    yield "korvane.write_items", write_items
    for name in korvane.__all__:
        value = getattr(korvane, name)
        yield name, value
        if isinstance(value, type):
            for attribute in vars(value):
                if not attribute.startswith("_") or attribute in ("__enter__", "__exit__"):
                    yield f"{name}.{attribute}", getattr(value, attribute)


def docstring_examples():
    found = []
    for name, value in documented_objects():
        doc = getattr(value, "__doc__", None)
        if isinstance(doc, str):
            found += [(f"{name} example {i}", block)
                      for i, block in enumerate(indented_examples(doc), start=1)]
    return found


EXAMPLES = (readme_blocks(ROOT / "README.md") + readme_blocks(ROOT / "py" / "README.md")
            + docstring_examples())


def test_the_examples_are_found():
    names = [name for name, _ in EXAMPLES]
    for expected in ("README.md block 1", "README.md block 2", "py/README.md block 1", "korvane example 1",
                     "korvane.write_items example 1", "Engine example 1", "Engine.write example 1",
                     "ProjectionSpec example 1"):
        assert expected in names, names
    for name, code in EXAMPLES:
        ast.parse(code, filename=name)  # every indented block of a docstring is a program


def run_example(code, directory):
    program = directory / "example.py"
    program.write_text(code, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    env.pop("KORVANE_TEST_HOOKS", None)
    if "use_default_embedder=True" in code:
        if not (MINILM / "model.safetensors").exists():
            pytest.skip("shared all-MiniLM-L6-v2 files absent: no stand-in for the default embedder")
        site = directory / ".site"
        site.mkdir()
        (site / "sitecustomize.py").write_text(STAND_IN.format(model=str(MINILM)), encoding="utf-8")
        env["PYTHONPATH"] = os.pathsep.join([str(site), str(PACKAGE_PARENT)])
    return subprocess.run([sys.executable, str(program)], cwd=directory, env=env, capture_output=True, text=True,
                          timeout=600)


@pytest.mark.parametrize("name, code", EXAMPLES, ids=[name for name, _ in EXAMPLES])
def test_every_example_runs_as_written(tmp_path, name, code):
    out = run_example(code, tmp_path)
    assert out.returncode == 0, f"{name} failed:\n{code}\n{out.stdout}{out.stderr}"


def test_the_readmes_first_program_prints_what_it_says(tmp_path):
    (_, code), = [example for example in EXAMPLES if example[0] == "README.md block 1"]
    out = run_example(code, tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert re.fullmatch(r"\d\.\d{3} deploy: .*the deploy key rotates every Monday.*", lines[0])
    assert lines[-1].startswith("NodeRecord(logical_id='lunch', kind='note', body=")
    assert (tmp_path / "memory.db").is_file()  # the program ran here, outside the repository
