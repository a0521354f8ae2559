#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds two programs against the
# installation, as users do: one in C with pkg-config, one in C++ with find_package.
set -euo pipefail
cmake=$1 build=$2 here=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" > /dev/null
libdir=$(dirname "$(find "$prefix" -name 'liborvane.so' -print -quit)")
export LD_LIBRARY_PATH=$libdir

export PKG_CONFIG_PATH=$libdir/pkgconfig
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "$here/consumer.c" -o "$work/c_consumer" \
    $(pkg-config --cflags --libs orvane)
"$work/c_consumer"

"$cmake" -S "$here/cpp" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
"$cmake" --build "$work/cpp" > /dev/null
"$work/cpp/cpp_consumer"
