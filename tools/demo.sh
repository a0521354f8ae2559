#!/usr/bin/env bash
# The demo: a simulated BNO055 served by orvane-sim on a pseudo-terminal, driven by orvanectl
# exactly as a chip on a serial port would be. No hardware needed.
set -euo pipefail
build=${1:-build}
sim=$build/tools/orvane-sim
ctl=$build/tools/orvanectl

# The simulated chip calibrates itself over eight seconds, as a user moving it would.
coproc SIM { exec "$sim" --calibration progress:8; }
sim_pid=$SIM_PID
trap 'kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
read -r port <&"${SIM[0]}"
cal=$(mktemp /tmp/orvane-demo-cal.XXXXXX)

step() { printf '\n== %s\n' "$*"; }

step "a simulated BNO055 on $port"
"$ctl" --uart "$port" info

step "one sample"
"$ctl" --uart "$port" --quiet read

step "three seconds of orientation at 10 Hz"
"$ctl" --uart "$port" --quiet stream --rate 10 --count 30 --format table

step "calibration, saved to $cal"
"$ctl" --uart "$port" --quiet calibrate --save "$cal" --timeout 30
ls -l "$cal"
od -A d -t x1 "$cal"  # the 22 offset bytes, as the chip holds them

step "the calibration restored"
"$ctl" --uart "$port" --quiet load-cal "$cal"
rm -f "$cal"
