#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds two programs against the
# installation, as users do: one in C with pkg-config, one in C++ with find_package. The
# installed tools run from the prefix as they are, and from wherever the prefix is moved, with
# no LD_LIBRARY_PATH.
set -euo pipefail
cmake=$1 build=$2 here=$3 cc=$4
work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2> /dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "install_consumers: $*" >&2
    exit 1
}

"$cmake" --install "$build" --prefix "$work/installed" > /dev/null
unset LD_LIBRARY_PATH
if [ -e "$build/tools/orvanectl" ]; then
    # Moved: a library path that names the install location would no longer hold.
    moved=$work/moved
    mv "$work/installed" "$moved"
    "$moved/bin/orvanectl" --help > /dev/null || fail "the installed orvanectl --help failed"
    port=$("$moved/bin/orvane-sim" --daemon --pidfile "$work/sim.pid") ||
        fail "the installed orvane-sim --daemon failed"
    sim_pid=$(cat "$work/sim.pid")
    "$moved/bin/orvanectl" --uart "$port" --quiet info > "$work/info.out" 2>&1 ||
        fail "the installed orvanectl info failed: $(cat "$work/info.out")"
    kill "$sim_pid"
    sim_pid=
    mv "$moved" "$work/installed"
fi
prefix=$work/installed
libdir=$(dirname "$(find "$prefix" -name 'liborvane.so' -print -quit)")
export LD_LIBRARY_PATH=$libdir

export PKG_CONFIG_PATH=$libdir/pkgconfig
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$here/consumer.c" -o "$work/c_consumer" \
    $(pkg-config --cflags --libs orvane)
"$work/c_consumer"

"$cmake" -S "$here/cpp" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
"$cmake" --build "$work/cpp" > /dev/null
"$work/cpp/cpp_consumer"
