"""Extra CPU per delivery when the async reader delivers to a Python callable rather than to a
C++ callback: same process, same i2c-dev bus, same rate, both callbacks only counting. The
Python side is the module `orvane` exactly as users get it; the C++ side is a handle from
`orvane_bench` on the same device path. Beside them, in the same rounds: a Python thread
consuming the same reader through a stream's iterator (stream_overhead_us, a wake-up per
sample; stream_batched_overhead_us, the iterator allowed 10 ms of latency), and a NumPy
recording of the raw reader (imu.record) against the C++ raw reader (numpy_us_per_sample).

Each round runs both setups for the same window (in alternating order) and takes the process
CPU time per delivery of each; the figure is the median over rounds of the difference, which
keeps the machine's slow swings (other work on a shared machine) out of it.

The bus (--bus):
  shim      (default) the zero-latency i2c-dev node of bench/i2c_shim.cpp, preloaded:
              LD_PRELOAD=.../liborvane_bench_i2c_shim.so python3 bench/python_delivery.py
            A transfer costs next to nothing, so the difference is not buried in the cost and
            the noise of the bus.
  umockdev  the simulated chip on a simulated /dev/i2c-1, as the Python tests use it:
              umockdev-wrapper python3 bench/python_delivery.py --bus umockdev
            Each transfer is a round trip to umockdev's thread (well over 100 us of CPU), whose
            run-to-run spread is larger than the figure.

Both need `orvane` and `orvane_bench` on PYTHONPATH. Prints one JSON line on standard output.
"""

import argparse
import ctypes
import json
import statistics
import sys
import threading
import time

import orvane
import orvane_bench

SHIM_DEVICE = "/dev/i2c-orvane-bench"
BATCH_LATENCY_S = 0.01


def shim_transfers():
    """Transfers the preloaded shim has served; None when it is not loaded."""
    try:
        fn = ctypes.CDLL(None).orvane_bench_i2c_shim_transfers
    except AttributeError:
        return None
    fn.restype = ctypes.c_ulong
    return fn()


def per_delivery(clear, start, stop, count, warmup, window):
    """Process CPU seconds per delivery over `window`, and the deliveries counted."""
    clear()
    if not start():
        raise RuntimeError("reader did not start")
    try:
        time.sleep(warmup)
        cpu0, n0 = time.process_time(), count()
        time.sleep(window)
        cpu1, n1 = time.process_time(), count()
    finally:
        stop()
    if n1 <= n0:
        raise RuntimeError("nothing delivered")
    return (cpu1 - cpu0) / (n1 - n0), n1 - n0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--bus", choices=("shim", "umockdev"), default="shim")
    parser.add_argument("--rate", type=float, default=1000.0)
    parser.add_argument("--window", type=float)
    parser.add_argument("--rounds", type=int)
    args = parser.parse_args()
    window = args.window or (0.2 if args.quick else 1.5)
    rounds = args.rounds or (1 if args.quick else 10)
    warmup = 0.05 if args.quick else 0.3

    if args.bus == "shim":
        if shim_transfers() is None:
            raise SystemExit("the i2c shim is not preloaded (LD_PRELOAD)")
        path, clear = SHIM_DEVICE, lambda: None
    else:
        sim = orvane_bench.SimBus()
        # The chip's and the bus's logs grow with every transfer; both setups start on empty ones.
        path, clear = sim.device_path, sim.clear_logs

    device = orvane.BNO055(0x28, path)
    # The shim needs no bring-up; the simulated chip does, to produce outputs.
    if args.bus == "umockdev" and not device.begin(orvane.OpMode.NDOF):
        raise SystemExit("bring-up on the simulated bus failed")
    cpp = orvane_bench.CppReader(path)
    delivered = [0]

    def count(record):
        delivered[0] += 1

    # The stream: a Python thread iterating, counting each sample it takes.
    consumer = {}
    streamed = [0]

    def start_stream(rate, max_latency=0.0):
        stream = device.stream(rate, max_latency=max_latency)

        def consume():
            for sample in stream:
                streamed[0] += 1

        consumer["stream"], consumer["thread"] = stream, threading.Thread(target=consume)
        consumer["thread"].start()
        return True

    def stop_stream():
        consumer["stream"].close()
        consumer["thread"].join()

    setups = {
        "cpp": (clear, lambda: cpp.start(args.rate), cpp.stop, lambda: cpp.deliveries),
        "stream": (clear, lambda: start_stream(args.rate), stop_stream, lambda: streamed[0]),
        # The same iterator allowed 10 ms of latency: one wake-up per 10 samples at 1 kHz.
        "batched": (
            clear,
            lambda: start_stream(args.rate, BATCH_LATENCY_S),
            stop_stream,
            lambda: streamed[0],
        ),
        "python": (
            clear,
            lambda: device.start_async_reading(args.rate, count),
            device.stop_async_reading,
            lambda: delivered[0],
        ),
    }
    results = {"cpp": [], "python": [], "stream": [], "batched": []}
    total = 0
    for r in range(rounds):
        order = ("cpp", "python", "stream", "batched")
        order = order if r % 2 == 0 else order[::-1]
        for name in order:
            seconds, n = per_delivery(*setups[name], warmup, window)
            results[name].append(seconds * 1e6)
            total += n
        print(
            f"round {r + 1}: C++ {results['cpp'][-1]:.2f} us, "
            f"Python {results['python'][-1]:.2f} us, stream {results['stream'][-1]:.2f} us, "
            f"batched stream {results['batched'][-1]:.2f} us per delivery",
            file=sys.stderr,
        )
    # The same with the readers going back to back (rate 0): no sleeping and waking, so the
    # delivery's own cost stands alone, with the caches warm.
    hot = {}
    for name in ("cpp", "python"):
        clear_, start, stop, counter = setups[name]
        back_to_back = {
            "cpp": lambda: cpp.start(0.0),
            "python": lambda: device.start_async_reading(0.0, count),
        }[name]
        seconds, n = per_delivery(clear_, back_to_back, stop, counter, warmup, min(window, 0.5))
        hot[name] = seconds * 1e6
        total += n

    # A NumPy recording of the raw reader against the C++ raw reader counting, same rate, same
    # length, paired and alternating: process CPU per sample.
    record_s = 0.3 if args.quick else 10.0
    numpy_rounds = 1 if args.quick else 3
    # The NumPy figure is taken against the same recording done in C++ (a raw stream drained
    # into a vector); the plain raw reader is in the detail.
    device.record(0.05, args.rate, kind="raw")  # NumPy imported and loaded before measuring
    recorded, raw_cpp, stream_cpp = [], [], []
    for r in range(numpy_rounds):
        for name in (("numpy", "stream", "cpp") if r % 2 == 0 else ("cpp", "stream", "numpy")):
            cpu0 = time.process_time()
            if name == "numpy":
                n = len(device.record(record_s, args.rate, kind="raw")["t"])
            elif name == "stream":
                n = cpp.record_raw(record_s, args.rate)
            else:
                n0 = cpp.deliveries
                cpp.start_raw(args.rate)
                time.sleep(record_s)
                cpp.stop_raw()
                n = cpp.deliveries - n0
            if n == 0:
                raise RuntimeError("nothing recorded")
            {"numpy": recorded, "stream": stream_cpp, "cpp": raw_cpp}[name].append(
                (time.process_time() - cpu0) / n * 1e6)
            total += n
    numpy_differences = [a - b for a, b in zip(recorded, stream_cpp)]

    if args.bus == "shim" and shim_transfers() < total:
        raise SystemExit("the readers did not go through the shim")

    differences = [p - c for p, c in zip(results["python"], results["cpp"])]
    stream_differences = [s - c for s, c in zip(results["stream"], results["cpp"])]
    batched_differences = [s - c for s, c in zip(results["batched"], results["cpp"])]
    print(
        json.dumps(
            {
                "overhead_us": statistics.median(differences),
                "cpp_us_per_delivery": statistics.median(results["cpp"]),
                "python_us_per_delivery": statistics.median(results["python"]),
                "overhead_min_us": min(differences),
                "stream_overhead_us": statistics.median(stream_differences),
                "stream_us_per_delivery": statistics.median(results["stream"]),
                "stream_batched_overhead_us": statistics.median(batched_differences),
                "stream_batched_us_per_delivery": statistics.median(results["batched"]),
                "stream_batched_latency_s": BATCH_LATENCY_S,
                "numpy_us_per_sample": statistics.median(numpy_differences),
                "numpy_record_us_per_sample": statistics.median(recorded),
                "numpy_cpp_stream_us_per_sample": statistics.median(stream_cpp),
                "numpy_cpp_raw_us_per_sample": statistics.median(raw_cpp),
                "numpy_record_s": record_s,
                "back_to_back_overhead_us": hot["python"] - hot["cpp"],
                "back_to_back_cpp_us": hot["cpp"],
                "back_to_back_python_us": hot["python"],
                "overhead_max_us": max(differences),
                "bus": args.bus,
                "rate_hz": args.rate,
                "rounds": rounds,
                "deliveries": total,
            }
        ),
        flush=True,
    )


if __name__ == "__main__":
    main()
