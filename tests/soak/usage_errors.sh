#!/usr/bin/env bash
# A mistyped soak command line is a usage error (status 2, the reason and the usage line on
# standard error) before anything runs, never a run with defaults or with 0 in place of a bad
# number.
# Usage: usage_errors.sh ORVANE_SOAK
set -u

soak=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/soak.json
failed=0

# expect REASON ARGS...: the soak refuses ARGS with REASON on standard error.
expect() {
    local reason=$1
    shift
    local status=0
    timeout 60 "$soak" "$@" > "$scratch/stdout" 2> "$scratch/stderr" || status=$?
    if [ "$status" != 2 ] || ! grep -qF -- "$reason" "$scratch/stderr" ||
        ! grep -qF "usage: orvane_soak" "$scratch/stderr" || [ -s "$scratch/stdout" ] ||
        [ -e "$out" ]; then
        echo "FAILED: orvane_soak $*: status $status (want 2 and '$reason')"
        sed 's/^/  stderr: /' "$scratch/stderr"
        sed 's/^/  stdout: /' "$scratch/stdout"
        failed=1
    fi
    rm -f "$out"
}

expect "unknown option: --frame" --frame 10 --reconnects 1 --out "$out"
expect "unexpected argument: 10" --frames 10 10 --reconnects 1 --out "$out"
expect "bad number for --frames: 'abc'" --frames abc --reconnects 1 --out "$out"
expect "bad number for --frames: '10x'" --frames 10x --reconnects 1 --out "$out"
expect "bad number for --frames: '2.5'" --frames 2.5 --reconnects 1 --out "$out"
expect "bad number for --reconnects: '0'" --frames 10 --reconnects 0 --out "$out"
expect "bad number for --reconnects: '-3'" --frames 10 --reconnects -3 --out "$out"
expect "bad number for --frames: '99999999999999999999'" --frames 99999999999999999999 \
    --reconnects 1 --out "$out"
expect "bad number for --frames: ''" --frames --reconnects 1 --out "$out"
expect "missing value for --out" --frames 10 --reconnects 1 --out

[ "$failed" = 0 ] && echo "usage errors: all refused"
exit "$failed"
