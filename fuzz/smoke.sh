#!/usr/bin/env bash
# Build the fuzz targets and run each once over its checked-in corpus: every input must keep
# the invariants. No fuzzing, a few seconds. Exits 77 (a skip for ctest) when clang or its
# libFuzzer runtime is missing; `make fuzz` installs them.
# Usage: fuzz/smoke.sh [BUILD]   (default: build-fuzz beside this directory)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-fuzz}

probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! command -v clang++ > /dev/null ||
    ! clang++ -x c++ -fsanitize=fuzzer -o /dev/null - <<< "$probe" 2> /dev/null; then
    echo "smoke: clang with libFuzzer is not installed (make fuzz installs it)"
    exit 77
fi

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja > /dev/null
cmake --build "$build" > /dev/null

for t in fuzz_serial_answers fuzz_calibration_file; do
    if ! "$build/$t" "$here/corpus/$t"/* > "$build/$t.smoke.log" 2>&1; then
        echo "smoke: $t failed on its corpus; see $build/$t.smoke.log"
        exit 1
    fi
    echo "smoke: $t: $(ls "$here/corpus/$t" | wc -l) inputs passed"
done
