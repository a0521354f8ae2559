"""Paths holding a NUL character (a Python str may hold one): the library refuses them instead of
using the part before the NUL, so no other file or device is touched."""

import orvane


def test_a_device_path_with_a_nul_opens_nothing(chip, capfd):
    dev = orvane.BNO055(0x28, chip.device_path + "\0junk")
    assert dev.begin() is False
    assert chip.transactions() == 0
    assert "Failed to open I2C device: " + chip.device_path + "\0junk" in capfd.readouterr().err


def test_calibration_paths_with_a_nul_are_refused(started, sim, tmp_path, capfd):
    cut = tmp_path / "cal.bin"  # what the system would see of the paths below
    path = str(cut) + "\0.new"
    sim.clear_transactions()
    assert started.save_calibration_file(path) is False
    assert not cut.exists()
    assert sim.transactions() == 0  # refused before the offsets are read
    assert "Failed to open calibration file for writing: " + path in capfd.readouterr().err

    cut.write_bytes(bytes(range(22)))
    assert started.load_calibration_file(path) is False
    assert sim.transactions() == 0
    assert "Failed to open calibration file for reading: " + path in capfd.readouterr().err

    started.enable_auto_calibration(path)
    try:
        assert started.begin() is True  # its load of the file refuses the path
    finally:
        started.disable_auto_calibration()
    assert sim.offsets() != list(range(22))
    assert "Failed to open calibration file for reading: " + path in capfd.readouterr().err
