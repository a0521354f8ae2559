#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds two programs against the
# installation, as users do: one in C with pkg-config, one in C++ with find_package. The
# installed tools run from the prefix as they are, and from wherever the prefix is moved, with
# no LD_LIBRARY_PATH; the installed orvanectl view serves the page installed beside it.
set -euo pipefail
cmake=$1 build=$2 here=$3 cc=$4
work=$(mktemp -d)
sim_pid=
view_pid=
cleanup() {
    if [ -n "$view_pid" ]; then kill "$view_pid" 2> /dev/null || true; fi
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
    page=$moved/share/orvane/view/index.html
    if [ -e "$page" ]; then
        # Marked, so that the copy in the source tree cannot pass for it.
        echo "<!-- the installed page -->" >> "$page"
        "$moved/bin/orvanectl" --uart "$port" --quiet view --listen 127.0.0.1:0 \
            > "$work/view.out" 2>&1 &
        view_pid=$!
        address=
        for _ in $(seq 300); do
            address=$(sed -n 's|^live view at http://\([^/]*\)/ (Ctrl-C to stop)$|\1|p' "$work/view.out")
            [ -n "$address" ] && break
            sleep 0.1
        done
        [ -n "$address" ] || fail "the installed orvanectl view printed no address: $(cat "$work/view.out")"
        exec 3<> "/dev/tcp/${address%:*}/${address##*:}"
        printf 'GET / HTTP/1.0\r\n\r\n' >&3
        served=$(sed '1,/^\r$/d' <&3)
        exec 3<&-
        kill -INT "$view_pid"
        wait "$view_pid" || fail "the installed orvanectl view did not stop cleanly: $(cat "$work/view.out")"
        view_pid=
        [ "$served" = "$(cat "$page")" ] ||
            fail "the installed orvanectl view does not serve the page installed beside it"
    fi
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
