"""Motion events from Python: the settings records, their refusals as ValueError, the status and
pin release, and the motion event reader's callbacks."""

import math
import time

import pytest

import orvane
from waiting import wait_for

G = 9.80665
ACC_STEP_4G = 4 / 512 * G  # m/s² per step of the any-motion threshold at 4 g
INT_STA = 0x37


def test_the_records_take_keywords_and_axes_as_letters():
    c = orvane.InterruptConfig(
        any_motion=orvane.AnyMotionConfig(enabled=True, threshold=0.5, axes="zx"),
        gyro_high_rate=orvane.GyroHighRateConfig(drives_pin=True, hysteresis=1.5, filtered=False),
    )
    assert c.any_motion.enabled and not c.any_motion.drives_pin
    assert c.any_motion.axes == "xz" and c.any_motion.samples == 1
    assert c.no_motion.duration == 5.0 and c.no_motion.axes == "xyz"
    assert c.high_g.duration == 32.0
    assert c.gyro_any_motion.samples == 4 and c.gyro_any_motion.awake_samples == 8
    assert c.gyro_high_rate.duration == 65.0 and not c.gyro_high_rate.filtered
    c.high_g.axes = ""
    assert c.high_g.axes == ""
    for bad in ("xx", "w", "X"):
        with pytest.raises(ValueError, match="axes must be letters of 'xyz'"):
            c.high_g.axes = bad
    with pytest.raises(TypeError):
        orvane.AnyMotionConfig(True)  # keywords only
    assert orvane.MotionSource.ANY_MOTION.value == 0x40 and orvane.NO_MOTION.value == 0x80


def test_settings_are_written_in_physical_units_and_read_back_rounded(started, sim):
    config = orvane.InterruptConfig(
        any_motion=orvane.AnyMotionConfig(enabled=True, drives_pin=True, threshold=1.0, axes="xz"),
        no_motion=orvane.NoMotionConfig(enabled=True, duration=30.5, axes="xz"),
        gyro_any_motion=orvane.GyroAnyMotionConfig(drives_pin=True, threshold=0.5, samples=8),
    )
    assert started.set_interrupt_config(config) is True
    assert sim.peek(1, 0x11) == 13  # ACC_AM_THRES: 1 m/s² in 7.81 mg steps (4 g in NDOF)
    assert sim.peek(1, 0x16) == (19 << 1 | 1)  # ACC_NM_SET: no-motion after 32 s
    assert sim.peek(1, 0x10) == 0x80 | 0x40  # INT_EN
    assert sim.peek(1, 0x0F) == 0x40 | 0x04  # INT_MSK

    back = started.get_interrupt_config()
    assert isinstance(back, orvane.InterruptConfig)
    assert back.any_motion.threshold == pytest.approx(13 * ACC_STEP_4G, rel=1e-6)
    assert back.any_motion.axes == "xz" and back.no_motion.axes == "xz"
    assert back.no_motion.duration == 32.0 and not back.no_motion.slow_motion
    assert back.gyro_any_motion.threshold == pytest.approx(29 * math.pi / 180, rel=1e-6)
    assert back.gyro_any_motion.samples == 8
    assert back.gyro_any_motion.drives_pin and not back.gyro_any_motion.enabled
    assert started.set_interrupt_config(back) is True  # what was read is accepted again


def test_a_refused_value_raises_value_error_and_nothing_reaches_the_bus(started, sim):
    config = orvane.InterruptConfig(high_g=orvane.HighGConfig(enabled=True, threshold=40.0))
    before = sim.transactions()
    with pytest.raises(ValueError) as refused:
        started.set_interrupt_config(config)
    assert str(refused.value) == (
        "highG.threshold: 40 m/s² is outside 0 to 39.07 m/s² at the 4 g range"
    )
    assert sim.transactions() == before  # NDOF: the ranges are not even read


def test_status_and_pin_release(started, sim):
    sim.poke(0, INT_STA, 0x20 | 0x40)
    assert started.read_interrupt_status() == [orvane.HIGH_G, orvane.ANY_MOTION]
    sim.poke(0, INT_STA, 0)
    assert started.read_interrupt_status() == []
    assert started.reset_interrupt() is True


def test_failures_on_an_unreachable_device(unreachable):
    with pytest.raises(RuntimeError, match="^Failed to read INT_STA$"):
        unreachable.read_interrupt_status()
    assert unreachable.get_interrupt_config() is None
    assert unreachable.reset_interrupt() is False
    # Configuration mode reads the chip's ranges first, which fails here.
    assert unreachable.set_interrupt_config(orvane.InterruptConfig()) is False


def test_the_polling_reader_calls_back_with_motion_events(started, sim):
    got = []

    def fired(event):
        got.append(event)
        sim.poke(0, INT_STA, 0x80)  # no-motion again before the next look

    sim.poke(0, INT_STA, 0x80)
    before = time.monotonic_ns()
    assert started.start_motion_event_polling(100.0, fired) is True
    assert started.start_motion_event_reading(17, got.append) is False  # already running
    assert wait_for(lambda: len(got) >= 3)
    started.stop_motion_event_reading()
    after = time.monotonic_ns()
    sim.poke(0, INT_STA, 0)
    count = len(got)
    time.sleep(0.05)
    assert len(got) == count
    assert all(type(e) is orvane.MotionEvent for e in got)
    assert all(e.sources == [orvane.NO_MOTION] for e in got)
    stamps = [e.timestamp_ns for e in got]
    assert before <= stamps[0] and stamps == sorted(stamps) and stamps[-1] <= after
    assert repr(got[0]) == "<MotionEvent sources=[no_motion] timestamp_ns=%d>" % stamps[0]


# A process of its own (umockdev serves one testbed per process, and this one's chip has no
# script): a chip whose body is shaken from 1.5 s of sensing on, any-motion set from Python, and
# the polling reader; it prints what it got, and when, counted from the settings' write.
SCRIPTED = r"""
import json, time
import orvane, orvane_testsim
sim = orvane_testsim.SimBus(script="shake@1500ms:1s")
imu = orvane.BNO055(0x28, sim.device_path)
assert imu.begin()
got = []
imu.set_interrupt_config(orvane.InterruptConfig(any_motion=orvane.AnyMotionConfig(
    enabled=True, drives_pin=True, threshold=1.53, samples=4)))  # 20 steps at 4 g, four points
start = time.monotonic_ns()
imu.start_motion_event_polling(50.0, got.append)
time.sleep(3.0)
imu.stop_motion_event_reading()
print(json.dumps([[[s.name for s in e.sources], (e.timestamp_ns - start) / 1e9] for e in got]))
"""


def test_the_polling_reader_delivers_what_a_scripted_shake_fires():
    import json
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "UMOCKDEV_DIR"}
    result = subprocess.run([sys.executable, "-c", SCRIPTED], capture_output=True, text=True,
                            timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    events = json.loads(result.stdout)
    assert [names for names, _ in events] == [["ANY_MOTION"]]
    assert 1.4 < events[0][1] < 2.5  # the shake's first slope points, not before
