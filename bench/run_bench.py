#!/usr/bin/env python3
"""Runs the benchmark programs, prints a table of the figures against their goals and writes
them to a JSON file: one object, a key per figure, each {"value", "unit", "goal", "met", ...}.

    python3 bench/run_bench.py --paths build-bench/bench/bench_paths.json --out build/bench.json
    python3 bench/run_bench.py --quick ...     # every program for a moment (the smoke test)

The two 20-s pacing runs go in parallel, in their own processes; everything else runs alone so
it does not disturb them or each other. A figure that cannot be measured gets value null and
says why ("skipped" where the machine refuses what it needs, "error" where a program failed);
the exit status is non-zero only for errors.
"""

import argparse
import json
import os
import subprocess
import sys
import time


# The boards `orvane-sim --field` serves, each soaked for 100,000 samples (the serial one in real
# time over a pseudo-terminal, some two minutes).
FIELD_PROFILES = ("pi-i2c", "uart-115200")


def run(argv, env=None, timeout=600):
    """Runs one program; returns (result object, None) or (None, error text)."""
    started = time.monotonic()
    try:
        proc = subprocess.run(
            argv,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            timeout=timeout,
        )
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, f"{os.path.basename(argv[0])}: {e}"
    return finish(argv, proc.returncode, proc.stdout, proc.stderr, started)


def finish(argv, code, out, err, started):
    name = os.path.basename(argv[1] if argv[0] == sys.executable or "python" in argv[0] else argv[0])
    print(f"  {name}: {time.monotonic() - started:.1f} s", file=sys.stderr)
    lines = [line for line in out.splitlines() if line.startswith("{")]
    if code != 0 or not lines:
        tail = " | ".join(err.strip().splitlines()[-3:])
        return None, f"{name} exited with {code}: {tail}"
    return json.loads(lines[-1]), None


def start(argv):
    return argv, time.monotonic(), subprocess.Popen(
        argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def collect(started_run, timeout=600):
    argv, started, proc = started_run
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return finish(argv, proc.returncode, out, err, started)


class Figures:
    def __init__(self):
        self.figures = {}
        self.errors = 0

    def add(self, key, unit, goal, result, error, value_of, met_by, detail_keys=(), skip=None):
        entry = {"value": None, "unit": unit, "goal": goal, "met": None}
        if error is not None:
            entry["error"] = error
            self.errors += 1
        elif skip is not None and skip in result:
            entry["skipped"] = result[skip]
        else:
            entry["value"] = value_of(result)
            entry["met"] = bool(met_by(entry["value"], result))
            detail = {k: result[k] for k in detail_keys if k in result}
            if detail:
                entry["detail"] = detail
        self.figures[key] = entry

    def table(self):
        rows = [("figure", "value", "unit", "goal", "met")]
        for key, e in self.figures.items():
            if e["value"] is None:
                value = "-"
                met = "skipped" if "skipped" in e else "ERROR"
            else:
                value = f"{e['value']:.4g}" if isinstance(e["value"], float) else str(e["value"])
                met = "yes" if e["met"] else "NO"
            rows.append((key, value, e["unit"], e["goal"], met))
        widths = [max(len(r[i]) for r in rows) for i in range(5)]
        lines = []
        for n, r in enumerate(rows):
            lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
            if n == 0:
                lines.append("  ".join("-" * w for w in widths))
        for key, e in self.figures.items():
            why = e.get("skipped") or e.get("error")
            if why:
                lines.append(f"{key}: {why}")
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--paths", required=True, help="bench_paths.json from the build")
    parser.add_argument("--out", required=True, help="JSON file to write")
    parser.add_argument("--quick", action="store_true", help="every program for a moment")
    args = parser.parse_args()
    with open(args.paths) as f:
        paths = json.load(f)
    quick = ["--quick"] if args.quick else []
    figures = Figures()

    print("pacing, 100 Hz and 1 kHz in parallel ...", file=sys.stderr)
    pacing = {
        hz: start([paths["bench_pacing"], "--rate", str(hz)] + quick) for hz in (100, 1000)
    }
    pacing = {hz: collect(p) for hz, p in pacing.items()}

    print("bus traffic ...", file=sys.stderr)
    print("real-time reader, default reader and bare loop at 100 Hz ...", file=sys.stderr)
    rt, rt_error = run([paths["bench_rt"]] + quick)
    bus, bus_error = run([paths["bench_bus"]] + quick)
    print("all-data cost ...", file=sys.stderr)
    alldata, alldata_error = run([paths["bench_alldata"]] + quick)
    print("streaming CPU over the serial port ...", file=sys.stderr)
    stream, stream_error = run(
        [paths["bench_stream_cpu"], "--sim", paths["orvane_sim"]] + quick
    )

    print("C++ stream consumer, one pop per sample against batches ...", file=sys.stderr)
    batch, batch_error = run([paths["bench_stream_batch"]] + quick)

    print("Python delivery ...", file=sys.stderr)
    if "orvane_python_dir" not in paths:
        python, python_error = {"skipped": "built without the Python module"}, None
    else:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [paths["orvane_python_dir"], paths["orvane_bench_dir"]]
            + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])
        )
        env["LD_PRELOAD"] = paths["i2c_shim"]
        python, python_error = run(
            [paths["python"], paths["python_delivery"]] + quick, env=env
        )

    print("live view against stream, CPU over the serial port ...", file=sys.stderr)
    if "view_cpu" not in paths:
        view, view_error = {"skipped": "built without the live view"}, None
    else:
        view, view_error = run(
            [sys.executable, paths["view_cpu"], "--orvanectl", paths["orvanectl"], "--sim",
             paths["orvane_sim"]] + quick
        )

    print("live view, page request to first drawn model ...", file=sys.stderr)
    if "view_first_paint" not in paths:
        paint, paint_error = {"skipped": "built without the live view"}, None
    else:
        paint, paint_error = run(
            [sys.executable, paths["view_first_paint"], "--orvanectl", paths["orvanectl"],
             "--sim", paths["orvane_sim"]] + quick
        )

    print("interrupt latency ...", file=sys.stderr)
    irq, irq_error = run([paths["bench_irq"]] + quick)
    print("reconnect ...", file=sys.stderr)
    reconnect, reconnect_error = run([paths["bench_reconnect"]] + quick)
    field = {}
    for profile in FIELD_PROFILES:
        print(f"field soak on the {profile} profile ...", file=sys.stderr)
        field[profile] = run([paths["bench_field"], "--profile", profile] + quick)

    figures.add(
        "alldata_overhead_ns", "ns/sample", "<= 100", alldata, alldata_error,
        lambda r: r["overhead_ns"], lambda v, r: v <= 100,
        ("alldata_ns", "copy_ns", "alldata_real_ns", "copy_real_ns", "repetitions"),
    )
    figures.add(
        "alldata_vs_separate_transactions", "x fewer", "1 vs 8", bus, bus_error,
        lambda r: r["transactions_ratio"],
        lambda v, r: r["alldata_transactions"] == 1 and r["separate_transactions"] == 8,
        ("alldata_transactions", "separate_transactions"),
    )
    figures.add(
        "uart_wire_bytes_per_sample", "bytes", "51", bus, bus_error,
        lambda r: r["uart_wire_bytes_per_sample"], lambda v, r: v == 51,
        ("uart_request_bytes", "uart_answer_bytes", "uart_wire_bytes_separate"),
    )
    bare = ("bare_error_pct", "bare_jitter_p99_us", "bare_longest_period_us", "bare_overruns",
            "timer_slack_ns")
    pacing_detail = ("requested_hz", "achieved_hz", "time_lost_ms", "overruns",
                     "longest_period_us", "jitter_p50_us", "jitter_p99_us", "deliveries",
                     "window_s") + bare
    for hz, key in ((100, "pacing_error_pct_100hz"), (1000, "pacing_error_pct_1khz")):
        result, error = pacing[hz]
        figures.add(key, "%", "<= 0.05", result, error, lambda r: r["error_pct"],
                    lambda v, r: v <= 0.05, pacing_detail)
    figures.add(
        "period_jitter_p99_us_100hz", "us", "<= 200", *pacing[100],
        lambda r: r["jitter_p99_us"], lambda v, r: v <= 200,
        ("jitter_p50_us", "jitter_max_us", "deliveries") + bare,
    )
    rt_detail = ("rt_jitter_p50_us", "rt_jitter_max_us", "default_jitter_p50_us",
                 "default_jitter_p99_us", "default_jitter_max_us", "bare_jitter_p50_us",
                 "bare_jitter_p99_us", "bare_jitter_max_us", "fifo_priority", "rt_missed",
                 "default_missed",
                 "deliveries")
    figures.add(
        "rt_jitter_p99_us_100hz", "us", "<= 0.5 x default reader", rt, rt_error,
        lambda r: r["rt_jitter_p99_us"], lambda v, r: v <= 0.5 * r["default_jitter_p99_us"],
        rt_detail, skip="rt_skipped",
    )
    figures.add(
        "timestamp_error_us_p99", "us", "<= 50", rt, rt_error,
        lambda r: r["timestamp_error_p99_us"], lambda v, r: v <= 50,
        ("timestamp_error_p50_us", "timestamp_error_max_us", "deliveries"),
    )
    figures.add(
        "python_delivery_overhead_us", "us/delivery", "<= 5", python, python_error,
        lambda r: r["overhead_us"], lambda v, r: v <= 5,
        ("cpp_us_per_delivery", "python_us_per_delivery", "overhead_min_us", "overhead_max_us",
         "back_to_back_overhead_us", "back_to_back_cpp_us", "back_to_back_python_us", "bus",
         "rate_hz", "rounds", "deliveries"),
        skip="skipped",
    )
    figures.add(
        "python_stream_overhead_us", "us/sample", "<= 0.5 x callback", python, python_error,
        lambda r: r["stream_overhead_us"], lambda v, r: v <= 0.5 * r["overhead_us"],
        ("overhead_us", "stream_us_per_delivery", "cpp_us_per_delivery", "bus", "rate_hz",
         "rounds"),
        skip="skipped",
    )
    figures.add(
        "python_stream_batched_overhead_us", "us/sample", "<= 0.5 x callback", python,
        python_error, lambda r: r["stream_batched_overhead_us"],
        lambda v, r: v <= 0.5 * r["overhead_us"],
        ("overhead_us", "stream_batched_us_per_delivery", "stream_batched_latency_s",
         "cpp_us_per_delivery", "bus", "rate_hz", "rounds"),
        skip="skipped",
    )
    figures.add(
        "python_numpy_us_per_sample", "us/sample", "<= 1", python, python_error,
        lambda r: r["numpy_us_per_sample"], lambda v, r: v <= 1,
        ("numpy_record_us_per_sample", "numpy_cpp_stream_us_per_sample",
         "numpy_cpp_raw_us_per_sample", "numpy_record_s", "bus",
         "rate_hz"),
        skip="skipped",
    )
    figures.add(
        "stream_cpu_pct_100hz", "% of one core", "<= 0.5", stream, stream_error,
        lambda r: r["cpu_pct"], lambda v, r: v <= 0.5,
        ("cpu_us_per_sample", "bare_wake_cpu_pct", "bare_wake_cpu_us", "achieved_hz",
         "sim_cpu_pct", "read_failures", "window_s"),
    )
    figures.add(
        "stream_batch_us_per_sample", "us/sample", "<= half of one pop per sample", batch,
        batch_error, lambda r: r["batch_us_per_sample"],
        lambda v, r: v <= 0.5 * r["pop_us_per_sample"],
        ("pop_us_per_sample", "batch_wakes_per_sample", "pop_wakes_per_sample", "achieved_hz",
         "rate_hz", "latency_ms", "rounds"),
    )
    view_detail = ("stream_cpu_pct", "ratio", "view_cpu_pct_schedstat",
                   "stream_cpu_pct_schedstat", "ratio_schedstat", "view_events_hz", "rate_hz",
                   "sim_cpu_pct", "clock_tick_s", "window_s")
    figures.add(
        "view_cpu_pct", "% of one core", "<= 1.5 x stream", view, view_error,
        lambda r: r["view_cpu_pct"], lambda v, r: v <= 1.5 * r["stream_cpu_pct"], view_detail,
        skip="skipped",
    )
    figures.add(
        "stream_cpu_pct", "% of one core", "beside view_cpu_pct", view, view_error,
        lambda r: r["stream_cpu_pct"], lambda v, r: True, ("rate_hz", "window_s"),
        skip="skipped",
    )
    figures.add(
        "view_first_paint_ms", "ms", "<= 1000", paint, paint_error,
        lambda r: r["first_paint_ms"], lambda v, r: v <= 1000,
        ("cold_loads_ms", "reload_first_paint_ms", "three_js_bytes_cold",
         "three_js_bytes_reload", "renderer"),
        skip="skipped",
    )
    figures.add(
        "irq_latency_p99_us", "us", "<= 200", irq, irq_error,
        lambda r: r["latency_p99_us"], lambda v, r: v <= 200,
        ("latency_p50_us", "latency_max_us", "bare_latency_p50_us", "bare_latency_p99_us",
         "bare_latency_max_us", "edges", "foreign_edges"),
        skip="skipped",
    )
    figures.add(
        "motion_event_latency_p99_us", "us", "<= 200", irq, irq_error,
        lambda r: r["motion_event_latency_p99_us"], lambda v, r: v <= 200,
        ("motion_event_latency_p50_us", "motion_event_latency_max_us", "bare_latency_p50_us",
         "bare_latency_p99_us", "edges"),
        skip="skipped",
    )
    figures.add(
        "reconnect_ms", "ms", "<= 1.1 x reference", reconnect, reconnect_error,
        lambda r: r["reconnect_ms"], lambda v, r: v <= 1.1 * r["reference_ms"],
        ("reference_ms", "ratio", "fixed_waits_ms", "retry_pauses_ms", "boot_polls_ms",
         "chip_boot_ms", "min_ms", "max_ms", "repeat"),
    )

    field_detail = ("samples_delivered", "corrupted_before_garbling_seen", "reconnects", "overruns_retried", "dropped_inconsistent",
                    "configurations_restored", "resets", "missed", "read_failures",
                    "write_failures", "board_seconds")
    for profile, (result, error) in field.items():
        key = profile.replace("-", "_")
        figures.add(
            f"field_{key}_corrupted_delivered", "samples", "0", result, error,
            lambda r: r["corrupted_delivered"], lambda v, r: v == 0, field_detail,
        )
        figures.add(
            f"field_{key}_configuration_lost", "resets", "0", result, error,
            lambda r: r["configuration_lost"], lambda v, r: v == 0, ("resets",),
        )

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(figures.figures, f, indent=2)
        f.write("\n")
    print()
    print(figures.table())
    print(f"\nwritten to {args.out}")
    return 1 if figures.errors else 0


if __name__ == "__main__":
    sys.exit(main())
