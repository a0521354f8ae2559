"""Pull-style streams: samples with time taken by the consumer, as records, through the
iterators, the descriptor and as NumPy columns."""

import asyncio
import gc
import os
import select
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import orvane

KINDS = [("all", orvane.AllDataSample, orvane.AllData), ("raw", orvane.RawSample, orvane.RawSensorData)]


def readable(fd, timeout=0.0):
    return bool(select.select([fd], [], [], timeout)[0])


@pytest.mark.parametrize("kind, sample_type, data_type", KINDS)
def test_iterating_gives_timed_samples_in_order_and_ends_with_the_stream(device, kind, sample_type, data_type):
    before = time.monotonic_ns()
    got = []
    with device.stream(500, kind=kind) as s:
        assert s.kind == kind
        for sample in s:
            got.append(sample)
            if len(got) == 10:
                break
    after = time.monotonic_ns()
    assert all(type(x) is sample_type and type(x.data) is data_type for x in got)
    assert [x.sequence for x in got] == list(range(10))
    stamps = [x.timestamp_ns for x in got]
    assert before < stamps[0] and stamps == sorted(set(stamps)) and stamps[-1] < after
    # Leaving the block closed it: what was queued is still taken, then iteration ends.
    assert s.ended
    rest = list(s)
    assert [x.sequence for x in rest] == list(range(10, 10 + len(rest)))
    assert s.pop() is None and s.pop(timeout=5) is None


def test_pop_waits_up_to_its_time_out(device):
    with device.stream(2.0) as s:  # one sample every half second
        assert s.pop(timeout=5) is not None
        assert s.pop(0) is None
        start = time.monotonic()
        assert s.pop(timeout=0.1) is None
        assert 0.1 <= time.monotonic() - start < 0.4
        assert s.pop(timeout=5).sequence == 1  # the next one comes


def test_fileno_is_readable_exactly_while_samples_wait_or_the_stream_ended(device):
    s = device.stream(5.0)
    fd = s.fileno()
    for _ in range(2):
        assert readable(fd, timeout=5)
        while s.pop(0) is not None:
            pass
        assert not readable(fd)
    s.close()
    assert readable(fd)  # ended: a waiter wakes and finds the end
    while s.pop(0) is not None:
        pass
    assert readable(fd) and s.pop(0) is None


def test_the_asynchronous_iterator_waits_in_the_loop_without_a_thread(device):
    threads = threading.active_count()

    async def main():
        ticks = []

        async def ticker():
            while True:
                ticks.append(1)
                await asyncio.sleep(0.001)

        tick_task = asyncio.create_task(ticker())
        got = []
        with device.stream(50) as s:
            async for sample in s:
                got.append(sample)
                assert threading.active_count() == threads
                if len(got) == 10:
                    device.stop_async_reading()  # ends the stream: the loop below finishes
        tick_task.cancel()
        return got, ticks

    got, ticks = asyncio.run(main())
    assert [x.sequence for x in got[:10]] == list(range(10))
    assert len(ticks) > 50  # the loop kept running while the iterator waited (about 200 ms)


def test_two_asynchronous_loops_over_one_stream_share_its_samples_and_both_end_with_it(device):
    async def consume(s, got):
        async for sample in s:
            got.append(sample.sequence)

    async def until(condition):
        while not condition():
            await asyncio.sleep(0.01)

    async def main():
        a, b = [], []
        with device.stream(100) as s:
            first = asyncio.create_task(consume(s, a))
            second = asyncio.create_task(consume(s, b))
            await asyncio.wait_for(until(lambda: len(a) >= 3 and len(b) >= 3), 10)
            # A loop that goes away leaves the other one served.
            second.cancel()
            count = len(a)
            await asyncio.wait_for(until(lambda: len(a) >= count + 3), 10)
            third = asyncio.create_task(consume(s, b))
            await asyncio.wait_for(until(lambda: len(b) >= 6), 10)
        # Leaving the block closed the stream: every loop still waiting ends.
        await asyncio.wait_for(asyncio.gather(first, third), 10)
        return a, b

    a, b = asyncio.run(main())
    assert sorted(a + b) == list(range(len(a) + len(b)))  # each sample to one loop, none lost


def test_a_full_queue_drops_the_oldest_and_counts_them_in_missed(device):
    s = device.stream(1000, capacity=8)
    time.sleep(0.3)
    s.close()
    left = list(s)
    assert len(left) == 8 and s.dropped > 0
    # Sequence numbers count the dropped ones too; the oldest left carries them in `missed`.
    assert [x.sequence for x in left] == list(range(s.dropped, s.dropped + 8))
    assert left[0].missed >= s.dropped


def test_max_latency_takes_the_samples_of_that_span_with_one_wake_up(device):
    def waiting_after_each_wake(s, rounds=5):
        """How many samples wait, ready, each time a blocking pop returns."""
        counts, sequences = [], []
        for _ in range(rounds):
            sequences.append(s.pop(timeout=5).sequence)
            n = 0
            while (x := s.pop(0)) is not None:
                sequences.append(x.sequence)
                n += 1
            counts.append(n)
        assert sequences == list(range(sequences[0], sequences[0] + len(sequences)))
        return counts

    # Counted over a few rounds: a loaded machine may stall the reader through one span, or
    # the consumer past one sample, but not through every round.
    with device.stream(200, max_latency=0.1) as s:
        assert s.max_latency == pytest.approx(0.1)
        # About twenty samples come in 100 ms; the woken consumer finds them waiting.
        assert max(waiting_after_each_wake(s)) >= 4
    with device.stream(100) as s:
        assert s.max_latency == 0
        assert min(waiting_after_each_wake(s)) <= 1  # woken for each sample

    async def first_async(s, n):
        got = []
        async for x in s:
            got.append(x.sequence)
            if len(got) == n:
                return got

    with device.stream(100, max_latency=0.05) as s:
        assert asyncio.run(first_async(s, 12)) == list(range(12))
    # Nonsense is no latency, and more than 0.1 s is 0.1 s (Ctrl-C and the end stay prompt).
    for asked, kept in ((-1.0, 0.0), (float("nan"), 0.0), (30.0, 0.1)):
        with device.stream(100, max_latency=asked) as s:
            assert s.max_latency == pytest.approx(kept)


def test_numpy_columns_hold_the_same_values_as_the_records(chip):
    # Two devices read the same simulated chip at once: the chip's outputs change every 10 ms,
    # so each output the NumPy batch saw was also seen by the other device as a record.
    a = orvane.BNO055(0x28, chip.device_path)
    b = orvane.BNO055(0x28, chip.device_path)
    records, stop = [], threading.Event()
    with b.stream(500) as rs:

        def collect():
            while not stop.is_set():
                sample = rs.pop(timeout=0.1)
                if sample is not None:
                    records.append(sample)

        collector = threading.Thread(target=collect)
        collector.start()
        time.sleep(0.05)
        with a.stream(300) as s:
            first = s.pop(timeout=5)
            cols = s.read_numpy(60, timeout=10)
        time.sleep(0.05)
        stop.set()
        collector.join()

    n = len(cols["t"])
    assert n == 60
    shapes = {"t": ((n,), np.float64), "timestamp_ns": ((n,), np.int64),
              "sequence": ((n,), np.uint64), "missed": ((n,), np.uint32),
              "quat": ((n, 4), np.float32), "temp": ((n,), np.int8)}
    for name in ("euler", "accel", "mag", "gyro", "linear_accel", "gravity"):
        shapes[name] = ((n, 3), np.float32)
    assert {k: (v.shape, v.dtype) for k, v in cols.items()} == shapes
    assert list(cols["sequence"]) == list(range(1, 61))
    assert np.all(np.diff(cols["timestamp_ns"]) > 0)
    # t counts from the first sample taken, which pop() took.
    assert np.allclose(cols["t"], (cols["timestamp_ns"] - first.timestamp_ns) / 1e9)

    def row(d):
        return (d.quat.w, d.quat.x, d.quat.y, d.quat.z,
                *(getattr(getattr(d, v), c) for v in ("euler", "accel", "mag", "gyro", "linear_accel", "gravity")
                  for c in "xyz"), d.temp)

    seen = {row(r.data) for r in records}
    as_rows = np.hstack([cols["quat"], cols["euler"], cols["accel"], cols["mag"], cols["gyro"],
                         cols["linear_accel"], cols["gravity"], cols["temp"][:, None]])
    rows = {tuple(np.float32(v).item() for v in r[:-1]) + (int(r[-1]),) for r in as_rows}
    assert len(rows) >= 3  # the chip moved during the batch
    assert rows <= {tuple(np.float32(v).item() for v in r[:-1]) + (r[-1],) for r in seen}


def test_raw_numpy_columns_and_a_recording(device):
    with device.stream(500, kind="raw") as s:
        cols = s.read_numpy(5)
    assert sorted(cols) == ["accel", "gyro", "mag", "missed", "sequence", "t", "timestamp_ns"]
    assert cols["accel"].shape == (5, 3) and list(cols["sequence"]) == [0, 1, 2, 3, 4]
    assert cols["t"][0] == 0.0
    # A batch ends early with the stream: what was queued, then nothing more.
    assert len(s.read_numpy(1000, timeout=5)) and s.read_numpy(10)["t"].shape == (0,)

    rec = device.record(0.3, 200, kind="raw")
    assert 20 <= len(rec["t"]) <= 80 and rec["t"][-1] < 0.5
    assert list(rec["sequence"]) == list(range(len(rec["t"])))
    with device.stream(100, kind="raw"):  # the recording let its reader go
        pass


def test_streams_refuse_a_busy_reader_and_bad_arguments(device):
    with device.stream(100) as s:
        with pytest.raises(RuntimeError, match="the async reader already runs"):
            device.stream(100)
        with pytest.raises(RuntimeError, match="already runs"):
            device.record(0.1, 100)
        assert device.start_async_reading(100, lambda r: None) is False
        assert device.stream(100, kind="raw").pop(timeout=5) is not None  # the other reader
    with pytest.raises(ValueError, match="kind must be 'all' or 'raw', not 'fused'"):
        device.stream(100, kind="fused")


def test_a_capacity_above_the_maximum_is_refused_before_the_reader_starts(device):
    for kind in ("all", "raw"):
        for capacity in (2**20 + 1, 10**8):
            message = f"^stream capacity {capacity} is above the maximum of 1048576 samples$"
            with pytest.raises(ValueError, match=message):
                device.stream(100, kind=kind, capacity=capacity)
    with device.stream(100, kind="raw", capacity=2**20) as s:  # the maximum itself
        assert s.pop(timeout=5).sequence == 0


def test_a_stream_outlives_its_device(chip):
    dev = orvane.BNO055(0x28, chip.device_path)
    s = dev.stream(200)
    assert s.pop(timeout=5) is not None
    del dev
    gc.collect()
    assert s.ended and readable(s.fileno())
    list(s)  # what was queued, then the end
    assert s.pop() is None
    s.close()


def test_reader_options_reach_the_stream_reader(device):
    tasks = set(os.listdir("/proc/self/task"))
    device.set_reader_options(cpu=0, timer_slack_ns=123457)
    with device.stream(100) as s:
        assert s.pop(timeout=5) is not None
        (reader,) = set(os.listdir("/proc/self/task")) - tasks
        with open(f"/proc/{reader}/timerslack_ns") as f:  # a thread id names it too
            assert int(f.read()) == 123457
        assert os.sched_getaffinity(int(reader)) == {0}
    device.set_reader_options()


WITHOUT_NUMPY = textwrap.dedent(
    """
    import sys
    sys.modules["numpy"] = None  # as if NumPy were not installed
    import orvane, orvane_testsim

    sim = orvane_testsim.SimBus()
    sim.set_mode(12)
    dev = orvane.BNO055(0x28, sim.device_path)
    with dev.stream(200) as s:
        for call in (lambda: s.read_numpy(5), lambda: dev.record(0.1, 100)):
            try:
                call()
                raise SystemExit("no error without NumPy")
            except ImportError as e:
                assert "install numpy (pip install numpy)" in str(e), e
        assert s.pop(timeout=5).sequence == 0  # nothing was taken by the refused batch
    """
)

# A stream open and waited on by a daemon thread, another filling up, a recording under way.
EXIT_WITH_STREAMS = textwrap.dedent(
    """
    import threading
    import orvane, orvane_testsim

    sim = orvane_testsim.SimBus()
    sim.set_mode(12)
    dev = orvane.BNO055(0x28, sim.device_path)
    other = orvane.BNO055(0x28, sim.device_path)
    waiting = dev.stream(500)
    filling = dev.stream(1000, kind="raw", capacity=4)
    started = threading.Event()

    def consume():
        for sample in waiting:
            started.set()

    threading.Thread(target=consume, daemon=True).start()
    threading.Thread(target=lambda: other.record(60, 500), daemon=True).start()
    assert started.wait(5)
    """
)


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_everything_but_numpy_works_without_numpy():
    result = run(WITHOUT_NUMPY)
    assert result.returncode == 0, result.stderr[-2000:]


def test_the_interpreter_exits_cleanly_with_streams_open():
    for attempt in range(15):
        result = run(EXIT_WITH_STREAMS)
        assert result.returncode == 0, (attempt, result.returncode, result.stderr[-2000:])
        for sign in ("Fatal", "terminate", "Segmentation"):
            assert sign not in result.stderr, (attempt, result.stderr[-2000:])


# Threads opening and closing streams of one device, and starting and stopping its callback
# readers, while another thread stops them under them; in a process of its own, so that a crash
# or a hang fails this test alone.
SEVERAL_THREADS = textwrap.dedent(
    """
    import threading
    import orvane, orvane_testsim

    sim = orvane_testsim.SimBus()
    sim.set_mode(12)  # sensing: configuration mode has no outputs to deliver
    dev = orvane.BNO055(0x28, sim.device_path)
    gate = threading.Barrier(5)
    opened, not_ended, started = [], [], []

    def streams(i):
        gate.wait()
        for n in range(300):
            try:
                s = dev.stream(0 if (n + i) % 2 else 500, kind="all" if i % 2 else "raw")
            except RuntimeError:  # that reader runs
                continue
            opened.append(1)
            s.pop(0)
            if n % 3:
                s.close()
                if not s.ended:
                    not_ended.append(n)
            del s  # the others close as they go

    def callbacks(i):
        gate.wait()
        for n in range(300):
            if (n + i) % 3 != 2 and dev.start_async_reading(500, lambda r: None):
                started.append(1)
            if n % 4 != 3:
                dev.stop_async_reading()
            dev.stop_raw_async_reading()

    threads = [threading.Thread(target=streams, args=(i,)) for i in range(2)]
    threads += [threading.Thread(target=callbacks, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    dev.stop_async_reading()
    assert opened and started and not not_ended, (len(opened), len(started), not_ended)
    for kind in ("all", "raw"):  # both readers start again
        with dev.stream(500, kind=kind) as s:
            assert s.pop(timeout=5) is not None
    print("done", len(opened), len(started))
    """
)


def test_streams_and_readers_may_be_opened_and_stopped_from_several_threads():
    for attempt in range(3):
        result = run(SEVERAL_THREADS)
        assert result.returncode == 0, (attempt, result.returncode, result.stderr[-2000:])
        assert result.stdout.startswith("done"), (attempt, result.stdout)
