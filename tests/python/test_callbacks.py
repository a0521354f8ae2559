"""Background readers delivering to Python callables from C++ threads."""

import gc
import sys
import threading
import time

import pytest

import orvane
import orvane_testsim
from waiting import wait_for


def test_each_reader_delivers_its_record_type(device):
    async_got, raw_got = [], []
    assert device.start_async_reading(100.0, async_got.append) is True
    assert device.start_raw_async_reading(rate_hz=100, callback=raw_got.append) is True
    assert wait_for(lambda: len(async_got) >= 3 and len(raw_got) >= 3)
    device.stop_async_reading()
    device.stop_raw_async_reading()
    assert all(type(r) is orvane.AllData for r in async_got)
    assert all(type(r) is orvane.RawSensorData for r in raw_got)
    # Stored records are copies that outlive the reader and later deliveries.
    first = repr(async_got[0])
    assert repr(async_got[0]) == first and async_got[0] is not async_got[1]


def test_a_reader_thread_keeps_one_thread_state_and_drops_it_when_stopped(device):
    # Delivering through one kept thread state avoids creating one per call; stopping a reader
    # must drop it again, or every start and stop would leak one.
    before = orvane_testsim.thread_states()
    for _ in range(3):
        async_got, raw_got = [], []
        assert device.start_async_reading(500.0, async_got.append)
        assert device.start_raw_async_reading(500.0, raw_got.append)
        assert wait_for(lambda: len(async_got) >= 5 and len(raw_got) >= 5)
        assert orvane_testsim.thread_states() == before + 2
        device.stop_async_reading()
        device.stop_raw_async_reading()
        assert orvane_testsim.thread_states() == before


def test_a_second_start_is_refused_and_its_callable_not_kept(device):
    got = []

    def second(record):
        raise AssertionError("never called")

    baseline = sys.getrefcount(second)
    assert device.start_async_reading(100.0, got.append)
    assert device.start_async_reading(100.0, second) is False
    assert sys.getrefcount(second) == baseline
    count = len(got)
    assert wait_for(lambda: len(got) > count + 2)  # the first callable keeps receiving
    device.stop_async_reading()


def test_the_callable_stays_referenced_until_replaced_or_destroyed(chip):
    dev = orvane.BNO055(0x28, chip.device_path)

    def first(record):
        pass

    def other(record):
        pass

    baseline = sys.getrefcount(first)
    assert dev.start_async_reading(100.0, first)
    dev.stop_async_reading()
    assert sys.getrefcount(first) == baseline + 1
    assert dev.start_async_reading(100.0, other)  # replaces it
    assert sys.getrefcount(first) == baseline
    dev.stop_async_reading()
    other_count = sys.getrefcount(other)
    del dev
    gc.collect()
    assert sys.getrefcount(other) == other_count - 1


def test_a_raising_callable_is_called_every_cycle_and_nothing_is_printed(device, capfd):
    calls = []

    def boom(record):
        calls.append(record)
        raise ZeroDivisionError("delivery failed")

    assert device.start_raw_async_reading(200.0, boom)
    assert wait_for(lambda: len(calls) >= 5)
    device.stop_raw_async_reading()
    err = capfd.readouterr().err
    assert "ZeroDivisionError" not in err and "Traceback" not in err


@pytest.mark.parametrize("callback", [None, 42, "not callable"])
def test_any_object_is_accepted_and_fails_silently(device, chip, callback, capfd):
    chip.clear_transactions()
    assert device.start_async_reading(200.0, callback) is True
    assert wait_for(lambda: chip.reads(0x08) >= 3)  # the reader keeps reading
    device.stop_async_reading()
    assert "Traceback" not in capfd.readouterr().err


def test_stop_returns_while_python_code_keeps_the_interpreter_busy(device):
    got = []
    assert device.start_async_reading(200.0, got.append)
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        pass  # deliveries have to wait for the interpreter lock
    device.stop_async_reading()
    assert got


def test_dropping_the_last_reference_stops_its_readers(chip):
    dev = orvane.BNO055(0x28, chip.device_path)
    got = []

    def record(data):
        got.append(data)

    baseline = sys.getrefcount(record)
    assert dev.start_async_reading(200.0, record)
    assert wait_for(lambda: len(got) >= 3)
    del dev
    gc.collect()
    count = len(got)
    time.sleep(0.1)
    assert len(got) == count
    assert sys.getrefcount(record) == baseline


def test_a_device_freed_inside_its_own_callback(chip):
    # A garbage collection during a delivery can free the device on its own reader thread.
    holder = {"device": orvane.BNO055(0x28, chip.device_path)}
    dropped = threading.Event()
    others = []

    def drop(record):
        if holder.pop("device", None) is not None:
            dropped.set()

    device = holder["device"]
    assert device.start_raw_async_reading(200.0, others.append)
    assert device.start_async_reading(200.0, drop)
    del device
    assert dropped.wait(5)
    count = len(others)
    time.sleep(0.1)
    assert len(others) == count  # the other reader was stopped with it
