"""`pip wheel .` builds one abi3 wheel holding the package, the extension and vec0.so."""

import os
import pathlib
import subprocess
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_pip_builds_an_importable_abi3_wheel(tmp_path):
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q", "-w", str(tmp_path), str(ROOT)],
        check=True,
        cwd=ROOT,
    )
    (wheel,) = tmp_path.glob("korvane-*.whl")
    assert "-cp310-abi3-" in wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        assert {"korvane/__init__.py", "korvane/_korvane.abi3.so", "korvane/vec0.so"} <= names
        archive.extractall(tmp_path / "site")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"))
    probe = "import korvane, korvane._korvane as m; print(m.__file__)"
    out = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True, text=True, env=env,
                         cwd=tmp_path)
    assert out.stdout.strip().startswith(str(tmp_path / "site"))
