#!/usr/bin/env bash
# Run every fuzz target, at the same time, for SECONDS seconds each on a corpus grown in BUILD
# from the checked-in one (what earlier runs found is kept there), then print one line per
# target. Exits non-zero when a target crashed; its reproducer stays in BUILD/artifacts/.
# Usage: fuzz/run.sh BUILD SECONDS   (the targets must already be built in BUILD)
set -u

build=${1:?usage: fuzz/run.sh BUILD SECONDS}
seconds=${2:?usage: fuzz/run.sh BUILD SECONDS}
here=$(cd "$(dirname "$0")" && pwd)

# The longest input each target is given: serial streams of a few dozen exchanges; calibration
# files of a few hundred bytes.
declare -A max_len=([fuzz_serial_answers]=1024 [fuzz_calibration_file]=512)

pids=()
for t in "${!max_len[@]}"; do
    corpus=$build/corpus/$t
    artifacts=$build/artifacts/$t
    mkdir -p "$corpus"
    rm -rf "$artifacts" && mkdir -p "$artifacts"
    cp -n "$here/corpus/$t"/* "$corpus"/
    "$build/$t" "$corpus" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" > "$build/$t.log" 2>&1 &
    pids+=("$t:$!")
done

status=0
for entry in "${pids[@]}"; do
    t=${entry%%:*}
    wait "${entry#*:}"
    rc=$?
    log=$build/$t.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -n 1)
    [ -n "$runs" ] || runs=$(sed -E 's/^#([0-9]+).*/\1/' <<< "$last")
    cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<< "$last")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<< "$last")
    corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<< "$last")
    crashes=$(find "$build/artifacts/$t" -type f | wc -l)
    line="$t: ${runs:-?} executions, coverage ${cov:-?} edges / ${ft:-?} features,"
    line="$line corpus ${corp:-?}"
    if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
        status=1
        found=$(find "$build/artifacts/$t" -type f | tr '\n' ' ')
        echo "$line, CRASHED (exit $rc): ${found}see $log"
    else
        echo "$line, 0 crashes"
    fi
done
exit $status
