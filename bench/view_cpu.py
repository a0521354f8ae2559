"""CPU of `orvanectl view` reading at 100 Hz while one browser-like client takes its event
stream (30 events a second, the default display rate), beside `orvanectl stream` reading at the
same rate into /dev/null: the cost of serving the live view over printing the samples.

Both run at once, each against an orvane-sim of its own on a pseudo-terminal, for the same
window, so that the machine's other work weighs on both alike. Each process's CPU (utime +
stime of every thread, from /proc/PID/stat) over the window is taken as a share of one core.
The client is this script's own thread: its CPU is not counted.

    python3 bench/view_cpu.py --orvanectl build/tools/orvanectl --sim build/tools/orvane-sim

Prints one JSON line on standard output.
"""

import argparse
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time


def cpu_seconds(pid):
    """utime + stime of the process so far (every thread, ended ones included)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_seconds(pid):
    """Time on a CPU of the process's live threads, in nanoseconds (schedstat): finer than the
    clock ticks above, for the detail."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # the thread ended meanwhile
    return total / 1e9


class Process:
    """A child whose first output line is read with a deadline; stopped with SIGINT."""

    def __init__(self, argv, stdout=subprocess.PIPE):
        self.process = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL)

    def first_line(self, timeout=30):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.process.stdout.readline()))
        reader.daemon = True
        reader.start()
        reader.join(timeout)
        if not result or not result[0]:
            raise RuntimeError(f"{self.process.args[0]} printed nothing within {timeout} s")
        return result[0].decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def consume(host, port, counter, stop):
    """Reads /events as a browser does, counting the events, until `stop` is set."""
    connection = http.client.HTTPConnection(host, port, timeout=10)
    connection.request("GET", "/events")
    response = connection.getresponse()
    while not stop.is_set():
        line = response.readline()
        if not line:
            break
        if line.startswith(b"data: "):
            counter[0] += 1
    connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvanectl", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--rate", type=float, default=100)
    parser.add_argument("--duration", type=float, default=None, help="window, s (default 10)")
    parser.add_argument("--quick", action="store_true", help="a moment only (smoke test)")
    args = parser.parse_args()
    window = args.duration or (1.0 if args.quick else 10.0)
    warmup = 0.5 if args.quick else 2.0

    started = []
    try:
        sims = []
        for _ in range(2):
            sim = Process([args.sim, "--seed", "1"])
            started.append(sim)
            sims.append((sim, sim.first_line()))
        rate = f"{args.rate:g}"
        view = Process([args.orvanectl, "--uart", sims[0][1], "view", "--rate", rate,
                        "--listen", "127.0.0.1:0"])
        started.append(view)
        stream = Process([args.orvanectl, "--uart", sims[1][1], "stream", "--rate", rate,
                          "--format", "jsonl"], stdout=subprocess.DEVNULL)
        started.append(stream)
        url = re.fullmatch(r"live view at http://(\S+):(\d+)/ \(Ctrl-C to stop\)",
                           view.first_line())
        if not url:
            raise RuntimeError("orvanectl view printed no URL line")
        events, stop = [0], threading.Event()
        client = threading.Thread(target=consume, args=(url[1], int(url[2]), events, stop))
        client.start()

        time.sleep(warmup)
        for p in (view, stream):
            if p.process.poll() is not None:
                raise RuntimeError(f"{' '.join(p.process.args[3:5])} ended early")
        pids = [view.process.pid, stream.process.pid] + [s.process.pid for s, _ in sims]
        run0 = [run_seconds(pid) for pid in pids[:2]]
        cpu0, events0, t0 = [cpu_seconds(pid) for pid in pids], events[0], time.monotonic()
        time.sleep(window)
        cpu1, events1, t1 = [cpu_seconds(pid) for pid in pids], events[0], time.monotonic()
        run1 = [run_seconds(pid) for pid in pids[:2]]
        stop.set()
        elapsed = t1 - t0
        pct = [100 * (b - a) / elapsed for a, b in zip(cpu0, cpu1)]
        fine = [100 * (b - a) / elapsed for a, b in zip(run0, run1)]
        view.stop()
        client.join(timeout=10)
    finally:
        for p in reversed(started):
            p.stop()

    view_pct, stream_pct = pct[0], pct[1]
    print(json.dumps({
        "view_cpu_pct": round(view_pct, 3),
        "stream_cpu_pct": round(stream_pct, 3),
        "ratio": round(view_pct / stream_pct, 3) if stream_pct > 0 else None,
        "view_cpu_pct_schedstat": round(fine[0], 3),
        "stream_cpu_pct_schedstat": round(fine[1], 3),
        "ratio_schedstat": round(fine[0] / fine[1], 3) if fine[1] > 0 else None,
        "view_events_hz": round((events1 - events0) / elapsed, 2),
        "rate_hz": args.rate,
        "sim_cpu_pct": round((pct[2] + pct[3]) / 2, 3),
        "clock_tick_s": 1 / os.sysconf("SC_CLK_TCK"),
        "window_s": round(elapsed, 3),
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
