#!/usr/bin/env bash
# A throw-away virtualenv, outside the repository, with the reference libraries that
# benchmarks compare the engine against: torch and sentence-transformers, onnxruntime
# with onnx, sqlite-vec (with pysqlite3-binary for interpreters whose sqlite3 cannot load
# extensions). Nothing in the project imports them.
#
#   scripts/reference_venv.sh [DIR]     (default /work/venvs/korvane-ref)
#
# Used by bench/encoder/single_text.py and bench/projection/scifact_embedding_throughput.py.
set -euo pipefail
dir="${1:-/work/venvs/korvane-ref}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
case "$(realpath -m "$dir")/" in
  "$repo"/*) echo "refusing to create the reference virtualenv inside the repository" >&2; exit 2 ;;
esac
[ -x "$dir/bin/python" ] || python3 -m venv "$dir"
"$dir/bin/pip" install -q --disable-pip-version-check torch sentence-transformers onnxruntime onnx numpy \
  sqlite-vec pysqlite3-binary
echo "$dir/bin/python"
