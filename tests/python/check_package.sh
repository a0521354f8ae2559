#!/usr/bin/env bash
# `pip install .` into a fresh virtual environment gives a working module with its type
# information: import it, and type-check the typed example against the installed stubs.
set -euo pipefail
src=$1 python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
py=$work/venv/bin/python
"$py" -m pip install -q --disable-pip-version-check "$src" mypy
cd "$work"
"$py" - <<'PY'
import importlib.util, pathlib
import orvane
assert orvane.__doc__ == "Python bindings for orvane-linux C++ library"
assert repr(orvane.Vector3()) == "<Vector3 x=0.000000 y=0.000000 z=0.000000>"
spec = importlib.util.find_spec("orvane")
stubs = pathlib.Path(spec.origin).parent / "orvane-stubs" / "__init__.pyi"
assert stubs.is_file(), stubs
print("installed:", spec.origin)
PY
"$py" -m mypy --strict --no-incremental "$src/examples/python/stream_orientation.py"
