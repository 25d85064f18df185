"""The README's first Python program runs as written, from outside the repository."""

import os
import pathlib
import re
import subprocess
import sys

import korvane

ROOT = pathlib.Path(__file__).resolve().parents[2]


def first_program():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## Use it from Python"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readmes_first_program_runs_as_written(tmp_path):
    program = tmp_path / "first.py"
    program.write_text(first_program(), encoding="utf-8")
    package_parent = pathlib.Path(korvane.__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(package_parent))
    env.pop("KORVANE_TEST_HOOKS", None)
    out = subprocess.run([sys.executable, str(program)], cwd=tmp_path, env=env, check=True, capture_output=True,
                         text=True, timeout=120)
    lines = out.stdout.splitlines()
    assert re.fullmatch(r"\d\.\d{3} deploy: .*the deploy key rotates every Monday.*", lines[0])
    assert lines[-1].startswith("NodeRecord(logical_id='lunch', kind='note', body=")
    assert (tmp_path / "memory.db").is_file()  # the program ran here, outside the repository
