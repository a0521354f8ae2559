#!/usr/bin/env bash
# The library's faces, the Python module (python/) and the programs (tools/), reach it through
# <orvane/...> only, as any program using it does. What they share beyond it lives in internal/
# (the descriptor wrapper, JSON strings), which is no part of the library's API.
set -euo pipefail
root=$1
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([./]*/)?src/' \
            "$root/python" "$root/tools" || true)
if [ -n "$found" ]; then
    echo "python/ and tools/ include the library's internal headers; use <orvane/...>:"
    echo "$found"
    exit 1
fi
echo "python/ and tools/ include the library through <orvane/...> only"
