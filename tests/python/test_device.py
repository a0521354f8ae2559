"""The device class on the simulated chip: construction, bring-up, readouts, calibration and
what a failing bus looks like from Python."""

import logging

import pytest

import orvane
from waiting import wait_for


def test_construction_touches_no_device(chip):
    before = chip.transactions()
    dev = orvane.BNO055()  # 0x28 on /dev/i2c-1, which is the simulated bus
    assert dev.get_diagnostics().read_failures == 0
    orvane.BNO055(0x29)
    orvane.BNO055(address=0x29, device="/dev/i2c-7")
    assert chip.transactions() == before
    with pytest.raises(TypeError):
        orvane.BNO055(address=256)


def test_begin_defaults_to_nine_axis_fusion(device, chip):
    assert device.begin() is True
    assert chip.mode() == 12
    assert device.get_mode() == orvane.OpMode.NDOF
    with pytest.raises(TypeError):
        device.begin(12)  # plain integers are not modes
    assert device.begin(mode=orvane.OpMode.AMG)
    assert chip.mode() == 7


def test_readouts_return_records_of_their_kind(started):
    assert isinstance(started.get_accelerometer(), orvane.Vector3)
    assert isinstance(started.get_quaternion(), orvane.Quaternion)
    assert started.get_temperature() == 25
    data = started.get_all_data()
    assert isinstance(data, orvane.AllData)
    assert 9.0 < abs(data.gravity.z) < 10.0
    raw = started.get_raw_sensor_data()
    assert isinstance(raw, orvane.RawSensorData) and isinstance(raw.gyro, orvane.Vector3)
    assert "45-byte burst" in started.get_all_data.__doc__
    # Every method says its units and what a failure gives.
    assert "m/s²" in started.get_accelerometer.__doc__
    assert "None when the read failed" in started.get_quaternion.__doc__


def test_configuration_reaches_the_chip(started, sim):
    started.set_axis_remap(orvane.AxisMapConfig.P0)
    started.set_axis_sign(orvane.AxisMapSign.P0)
    started.set_ext_crystal_use(True)
    started.set_mode(orvane.OpMode.IMUPlus)
    assert sim.mode() == 8
    started.enter_suspend_mode()
    started.enter_normal_mode()
    assert started.get_mode() == orvane.OpMode.Config
    started.set_mode(orvane.OpMode.NDOF)
    # In low-power mode the chip takes writes 450 µs apart, and the device keeps that gap.
    started.enter_low_power_mode()
    assert sim.peek(0, 0x3E) == 1  # PWR_MODE
    failures = started.get_diagnostics().write_failures
    any_motion = orvane.AnyMotionConfig(enabled=True, threshold=1.0)
    assert started.set_interrupt_config(orvane.InterruptConfig(any_motion=any_motion))
    assert started.get_diagnostics().write_failures == failures
    started.enter_normal_mode()
    assert sim.peek(0, 0x3E) == 0
    assert sim.mode() == 12
    with pytest.raises(TypeError):
        started.set_axis_remap(orvane.AxisMapSign.P0)


WANTED_OFFSETS = [(7 * i + 3) % 256 for i in range(22)]


# Any sequence of 22 ints 0 to 255 will do: the bytes of a calibration file read back, too.
@pytest.mark.parametrize("form", [list, tuple, bytes, bytearray])
def test_sensor_offsets_round_trip(started, sim, form):
    offsets = started.get_sensor_offsets()
    assert isinstance(offsets, list) and len(offsets) == 22
    assert started.set_sensor_offsets(form(WANTED_OFFSETS)) is None
    assert sim.offsets() == WANTED_OFFSETS
    assert started.get_sensor_offsets() == WANTED_OFFSETS
    started.set_sensor_offsets(offsets)


@pytest.mark.parametrize(
    "data",
    [
        [0] * 21,
        [0] * 23,
        [0] * 21 + [256],
        [0] * 21 + [-1],
        [0] * 21 + [1.0],
        bytes(21),
        bytearray(23),
        "x" * 22,
        {i: 0 for i in range(22)},
        None,
    ],
)
def test_bad_offsets_are_refused_before_any_bus_traffic(started, sim, data):
    sim.clear_transactions()
    with pytest.raises(TypeError):
        started.set_sensor_offsets(data)
    assert sim.transactions() == 0


def test_calibration_files_and_status(started, sim, tmp_path):
    path = str(tmp_path / "cal.bin")
    assert started.save_calibration_file(path) is True
    assert (tmp_path / "cal.bin").stat().st_size == 22
    assert started.load_calibration_file(path) is True
    assert started.load_calibration_file(str(tmp_path / "missing.bin")) is False
    sim.set_calibration_status(0xFF)
    assert started.get_calibration_status().is_fully_calibrated()
    started.enable_auto_calibration(path)
    started.disable_auto_calibration()
    sim.set_calibration_status(0)


def test_an_unreachable_chip(unreachable):
    assert unreachable.get_accelerometer() is None
    assert unreachable.get_all_data() is None
    assert unreachable.get_temperature() is None
    assert unreachable.get_calibration_status() is None
    with pytest.raises(RuntimeError, match="^Failed to get OPR_MODE$"):
        unreachable.get_mode()
    with pytest.raises(RuntimeError, match="^Failed to get sensor offsets$"):
        unreachable.get_sensor_offsets()
    assert unreachable.enter_suspend_mode() is None
    assert unreachable.enter_normal_mode() is None
    assert unreachable.begin() is False
    assert unreachable.get_diagnostics().read_failures > 0


def test_an_address_a_kernel_driver_holds_fails_at_once_saying_so(device, chip, caplog):
    held = ("Failed to set I2C slave address 0x28 on /dev/i2c-1: a kernel driver is bound to it "
            "(EBUSY); unbind that driver or remove the device tree overlay that declares the chip")
    chip.set_address_busy(True)
    orvane.set_log_destination("logging")
    caplog.set_level(logging.ERROR, logger="orvane")
    try:
        assert device.begin() is False
        assert device.probe() is None
        assert device.get_temperature() is None
    finally:
        orvane.set_log_destination("stderr")
        chip.set_address_busy(False)
    # One try each; the messages reach Python's logging on a thread of their own.
    assert wait_for(lambda: len(caplog.records) >= 3)
    assert [r.getMessage() for r in caplog.records] == [held] * 3
    diagnostics = device.get_diagnostics()
    assert (diagnostics.read_failures, diagnostics.reconnect_attempts) == (0, 0)
    assert device.probe() == 0xA0


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.start_async_reading("fast", print),
        lambda d: d.start_raw_async_reading(None, print),
        lambda d: d.start_interrupt_driven_reading(1.5, print),
        lambda d: d.set_mode(7),
        lambda d: d.set_axis_sign(orvane.AxisMapConfig.P0),
        lambda d: d.set_ext_crystal_use("yes"),
        lambda d: d.save_calibration_file(None),
        lambda d: d.begin(orvane.OpMode.NDOF, 1),
    ],
)
def test_wrong_argument_types_are_refused_before_the_driver_runs(device, chip, call):
    chip.clear_transactions()
    with pytest.raises(TypeError):
        call(device)
    assert chip.transactions() == 0


@pytest.mark.parametrize("address", [-1, 256, 1.5, "0x28"])
def test_addresses_outside_a_byte_are_refused(address):
    with pytest.raises(TypeError):
        orvane.BNO055(address)


def test_frames_garbled_on_both_reads_are_none_and_counted_as_inconsistent(started, sim):
    before = started.get_diagnostics()
    sim.set_corruption("ff-run", 1.0)  # every read garbled: only a run inside the gyroscope
    try:                               # or magnetometer goes unseen
        frames = [started.get_all_data() for _ in range(20)]
    finally:
        sim.set_corruption("bit7", 0.0)
    dropped = frames.count(None)
    assert dropped >= 10
    after = started.get_diagnostics()
    assert after.inconsistent_frames == before.inconsistent_frames + dropped
    assert after.read_failures == before.read_failures
    assert started.get_all_data() is not None
