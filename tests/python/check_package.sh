#!/usr/bin/env bash
# `pip install .` into a fresh virtual environment, as users do, with the test stack hidden: the
# wheel build configures the Python module alone (no simulator, tests or tools, and it looks for
# none of their dependencies) and takes its version from the CMake project. The installed module
# imports, its stub matches it (mypy.stubtest; a stub with a renamed method must fail), and the
# examples type-check against the installed stub (mypy --strict).
set -euo pipefail
src=$1 python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check_package: $*" >&2
    exit 1
}

# mypy comes from the interpreter's own packages (make deps installs it).
"$python" -m venv --system-site-packages "$work/venv"
py=$work/venv/bin/python
wheel_build=$work/wheel-build
PKG_CONFIG_LIBDIR=$work/no-pkg-config "$py" -m pip install -q --disable-pip-version-check \
    -C build-dir="$wheel_build" \
    -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
    "$src"

cache=$wheel_build/CMakeCache.txt
[ -f "$cache" ] || fail "no CMake cache in $wheel_build"
for setting in ORVANE_BUILD_PYTHON:BOOL=ON ORVANE_BUILD_TESTS:BOOL=OFF ORVANE_BUILD_TOOLS:BOOL=OFF \
    ORVANE_BUILD_BENCH:BOOL=OFF ORVANE_BUILD_EXAMPLES:BOOL=OFF ORVANE_BUILD_FUZZ:BOOL=OFF \
    ORVANE_SIM_I2C_DEV:BOOL=OFF; do
    grep -qx "$setting" "$cache" || fail "wheel build: expected $setting"
done
for dir in sim tests tools bench examples fuzz; do
    [ ! -e "$wheel_build/$dir" ] || fail "the wheel build configured $dir/"
done
if grep -E '^(GTest_DIR|benchmark_DIR|PKG_CONFIG_EXECUTABLE|UMOCKDEV_)' "$cache"; then
    fail "the wheel build looked for the above"
fi

version=$(sed -nE 's/^project\(orvane +VERSION +([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"

cd "$work"
"$py" - "$version" <<'PY'
import importlib.metadata, importlib.util, pathlib, sys
import orvane
assert orvane.__doc__ == importlib.metadata.metadata("orvane")["Summary"], orvane.__doc__
assert repr(orvane.Vector3()) == "<Vector3 x=0.000000 y=0.000000 z=0.000000>"
assert importlib.metadata.version("orvane") == sys.argv[1], importlib.metadata.version("orvane")
package = pathlib.Path(importlib.util.find_spec("orvane").origin).parent
stubs = package.parent / "orvane-stubs" / "__init__.pyi"
assert stubs.is_file(), stubs
# The extension runs on the library the wheel holds beside it, whatever else is installed.
maps = pathlib.Path("/proc/self/maps").read_text().split()
libraries = {pathlib.Path(p) for p in maps if "/liborvane.so" in p}
assert libraries == {package / "liborvane.so.0"}, libraries
print("installed:", package, "version", sys.argv[1])
PY

allowlist=$src/python/stubtest-allowlist.txt
"$py" -m mypy.stubtest --allowlist "$allowlist" orvane

# The check has teeth: a method renamed in the stub (taken first from MYPYPATH) fails it.
mkdir "$work/renamed"
sed 's/def get_all_data(/def get_all_data_renamed(/' "$src/python/orvane-stubs/__init__.pyi" \
    > "$work/renamed/orvane.pyi"
status=0
MYPYPATH=$work/renamed "$py" -m mypy.stubtest --allowlist "$allowlist" orvane \
    > "$work/renamed.log" 2>&1 || status=$?
[ "$status" -ne 0 ] && grep -q 'orvane.BNO055.get_all_data_renamed is not present at runtime' \
    "$work/renamed.log" || fail "stubtest passed a stub with a renamed method: $(cat "$work/renamed.log")"

# The examples, every one typed, against the installed stub.
"$py" -m mypy --strict --no-incremental "$src/examples/python"
