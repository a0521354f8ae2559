#!/usr/bin/env bash
# A board with nothing but a compiler and CMake. Runs the README's board build exactly as written
# ("Installing on a board"), in a fresh copy of the tree, with the test stack hidden from CMake
# (GoogleTest, Google Benchmark, pkg-config and so umockdev and GLib, Python and pybind11) and
# `sudo cmake --install` staged under DESTDIR. Then: the optional parts that need that stack were
# left out by default, nothing installed links it, and the installed programs work: orvanectl
# reads the chip orvane-sim serves on a pseudo-terminal, orvane-sim says it has no i2c-dev bus, and
# the live view, which needs nothing more, is built with its page installed.
# On the same board: the install into a home prefix and the programs linked against it
# (docs/building.md, "Linking it"), and `make demo`, which builds the library and the two tools
# alone. Also checks that the development package list of docs/building.md is the one
# `make deps` installs.
# Usage: tests/lean_build.sh SOURCE_DIR CMAKE
set -euo pipefail
src=$1 real_cmake=$2
# A user's shell, not a make recipe (ctest may run under `make test`): the README's `make`
# commands run at top level.
unset MAKELEVEL MAKEFLAGS MFLAGS MAKEOVERRIDES
work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2> /dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
# A command that fails outside fail() still says where.
trap 'echo "lean_build: line $LINENO failed (status $?): $BASH_COMMAND" >&2' ERR
fail() {
    echo "lean_build: $*" >&2
    exit 1
}

# The fenced block after the one line of README.md or docs/*.md holding MARKER; a marker found
# nowhere, or twice, fails.
doc_block() {
    local pages=("$src/README.md" "$src"/docs/*.md) count
    count=$(grep -F -c -- "$1" "${pages[@]}" | awk -F: '{ n += $NF } END { print n + 0 }')
    [ "$count" -eq 1 ] || fail "'$1' marks $count blocks in README.md and docs/*.md, not one"
    awk -v marker="$1" 'index($0, marker) { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "${pages[@]}"
}

commands=$(doc_block "<!-- board build")
[ -n "$commands" ] || fail "no board build commands in README.md"

# The development packages docs/building.md lists are those `make deps` installs.
doc_packages=$(doc_block "<!-- development packages" | sed -n 's/^sudo apt install //p')
make_packages=$(make -s -C "$src" --no-print-directory \
    --eval 'lean-build-apt: ; @echo $(APT_PACKAGES)' lean-build-apt)
[ "$(tr ' ' '\n' <<< "$doc_packages" | sort)" = "$(tr ' ' '\n' <<< "$make_packages" | sort)" ] ||
    fail "docs/building.md development packages ($doc_packages) differ from the Makefile's" \
        "($make_packages)"

# A fresh copy of the tree: what git tracks (and new files not ignored), or all but build trees.
mkdir "$work/src"
if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard |
        tar -C "$src" --null -T - --ignore-failed-read -cf - 2> /dev/null |
        tar -C "$work/src" -xf -
else
    tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
fi

# What the board lacks, hidden from every configure step, make's included; the commands
# themselves run unchanged.
mkdir "$work/bin"
cat > "$work/bin/cmake" << END
#!/usr/bin/env bash
if [ "\${1:-}" = -S ]; then
    exec "$real_cmake" "\$@" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \\
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \\
        -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON
fi
exec "$real_cmake" "\$@"
END
chmod +x "$work/bin/cmake"
export PATH=$work/bin:$PATH
# Installs go to the staging root; ldconfig has nothing to do there (LD_LIBRARY_PATH below).
sudo() {
    case "$1" in
    ldconfig) ;;
    *) "$@" ;;
    esac
}
export PKG_CONFIG_LIBDIR=$work/no-pkg-config
# Runs COMMANDS in the copy of the tree, the output in LOG; WHAT names them on failure.
run_in_tree() {
    local what=$1 commands=$2 log=$3 status
    # Not in a `||` list, where the shell would ignore the failure of a command inside.
    set +e
    (
        set -ex
        cd "$work/src"
        eval "$commands"
    ) > "$log" 2>&1
    status=$?
    set -e
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log"
        fail "$what failed (commands above)"
    fi
}
export DESTDIR=$work/root
run_in_tree "the board build from README.md" "$commands" "$work/build.log"

cache=$work/src/build/CMakeCache.txt
for setting in ORVANE_BUILD_TESTS:BOOL=OFF ORVANE_BUILD_BENCH:BOOL=OFF ORVANE_BUILD_PYTHON:BOOL=OFF \
    ORVANE_SIM_I2C_DEV:BOOL=OFF ORVANE_BUILD_VIEW:BOOL=ON ORVANE_BUILD_TOOLS:BOOL=ON \
    ORVANE_BUILD_EXAMPLES:BOOL=ON; do
    grep -qx "$setting" "$cache" || fail "expected $setting by default, got: $(grep "^${setting%%:*}:" "$cache")"
done

prefix=$DESTDIR/usr/local
for file in bin/orvanectl bin/orvane-sim include/orvane/bno055.hpp include/orvane/bno055_c.h; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
done
library=$(find "$prefix" -name 'liborvane.so.*' -type f -print -quit)
[ -n "$library" ] || fail "liborvane.so not installed"
export LD_LIBRARY_PATH=${library%/*}

# Nothing installed links the test stack, directly or through another library.
forbidden='glib|gobject|gio-|umockdev|gtest|gmock|benchmark|python'
elves=0
while IFS= read -r -d '' file; do
    readelf -h "$file" > /dev/null 2>&1 || continue
    elves=$((elves + 1))
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if grep -Ei "$forbidden" <<< "$needed"; then fail "${file#"$DESTDIR"} needs the above"; fi
    if ldd "$file" | grep -Ei "$forbidden|not found"; then
        fail "${file#"$DESTDIR"} loads the above"
    fi
done < <(find "$DESTDIR" -type f -print0)
[ "$elves" -ge 3 ] || fail "only $elves ELF files installed"

"$prefix/bin/orvanectl" --help > /dev/null || fail "orvanectl --help failed"
# Whole outputs into variables: under pipefail, a reader that stops early (grep -q, head) makes
# the writer's SIGPIPE fail the pipeline.
help=$("$prefix/bin/orvane-sim" --help)
grep -q 'not in this build: this orvane-sim was built without umockdev, which serving /dev/i2c-N needs: install umockdev, libumockdev-dev' <<< "$help" ||
    fail "orvane-sim --help does not say that --i2c needs umockdev"
status=0
message=$("$prefix/bin/orvane-sim" --i2c 2>&1) || status=$?
[ "$status" -eq 2 ] && grep -q -- '--i2c is not available: this orvane-sim was built without umockdev, which' \
    <<< "$message" || fail "orvane-sim --i2c: exit $status, $message"
[ -e "$prefix/share/orvane/view/index.html" ] || fail "the live view's page is not installed"

# The serial simulator and orvanectl, as installed.
"$prefix/bin/orvane-sim" > "$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    port=$(head -n 1 "$work/sim.out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || fail "orvane-sim printed no port"
timeout 60 "$prefix/bin/orvanectl" --uart "$port" info > "$work/info.out" 2>&1 ||
    fail "orvanectl --uart $port info failed: $(cat "$work/info.out")"
kill "$sim_pid" 2> /dev/null || fail "orvane-sim ended before it was stopped: $(cat "$work/sim.out")"
sim_pid=
unset DESTDIR LD_LIBRARY_PATH PKG_CONFIG_LIBDIR

# docs/building.md, "Linking it": an install into a home directory, used as written, with a C program and a CMake
# project of the user's (the install test's consumers).
commands=$(doc_block "<!-- home prefix")
[ -n "$commands" ] || fail "no home prefix commands in docs/building.md"
cp "$src/tests/consumer/consumer.c" "$work/src/app.c"
cp -r "$src/tests/consumer/cpp" "$work/src/myapp"
mkdir "$work/home"
HOME=$work/home run_in_tree "the home prefix install from docs/building.md" "$commands" "$work/home.log"
grep -qx "C consumer: ok" "$work/home.log" || fail "the C program linked as docs/building.md says did not run"
"$work/src/myapp/build/cpp_consumer" > /dev/null ||
    fail "the CMake project built as docs/building.md says does not run"

# make demo on the board: the library and the two tools, with the live view, in a tree of their
# own; without umockdev no simulated i2c-dev, and nothing else.
run_in_tree "make demo" "make demo" "$work/demo.log"
first=$(grep -v -m 1 '^+' "$work/demo.log")
[ "$first" = "Building the library, orvanectl and orvane-sim in build-demo (the first time takes about a minute)..." ] ||
    fail "make demo began with: $first"
grep -q '^loaded: ' "$work/demo.log" || fail "the demo did not run to its end: $(tail -n 20 "$work/demo.log")"
for setting in ORVANE_BUILD_TOOLS:BOOL=ON ORVANE_BUILD_TESTS:BOOL=OFF ORVANE_BUILD_EXAMPLES:BOOL=OFF \
    ORVANE_BUILD_BENCH:BOOL=OFF ORVANE_BUILD_FUZZ:BOOL=OFF ORVANE_BUILD_PYTHON:BOOL=OFF \
    ORVANE_BUILD_VIEW:BOOL=ON ORVANE_SIM_I2C_DEV:BOOL=OFF; do
    grep -qx "$setting" "$work/src/build-demo/CMakeCache.txt" || fail "make demo: expected $setting"
done
echo "lean_build: built and installed with no test stack; $elves programs and libraries checked;" \
    "orvanectl info through orvane-sim passed; the home prefix install and make demo passed"
