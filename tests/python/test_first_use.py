"""What a first-time user reaches for: a quick check that a chip answers, the device as a
context manager, close(), and the module's version and description."""

import re
import time
from pathlib import Path

import orvane


def test_probe_answers_at_once_when_a_chip_is_there(device, chip):
    start = time.monotonic()
    assert device.probe() == 0xA0
    assert time.monotonic() - start < 1.0
    assert chip.reads(0x00) == 1
    assert device.get_diagnostics().read_failures == 0


def test_probe_gives_up_within_about_a_second_when_nothing_answers(chip):
    chip.set_absent(True)
    try:
        dev = orvane.BNO055(0x28, chip.device_path)
        start = time.monotonic()
        assert dev.probe() is None
        assert time.monotonic() - start < 3.0  # about one second, generously bounded
        diag = dev.get_diagnostics()
        assert (diag.read_failures, diag.reconnect_attempts) == (0, 0)
    finally:
        chip.set_absent(False)


def test_the_device_is_a_context_manager_that_closes_on_leaving(chip):
    got = []
    with orvane.BNO055(0x28, chip.device_path) as imu:
        assert isinstance(imu, orvane.BNO055)
        assert imu.start_async_reading(200.0, got.append)
        end = time.monotonic() + 5
        while len(got) < 3 and time.monotonic() < end:
            time.sleep(0.002)
    count = len(got)
    assert count >= 3
    time.sleep(0.05)
    assert len(got) == count  # the reader stopped on leaving the block
    # Closed, not destroyed: the next call opens the bus again.
    assert imu.probe() == 0xA0
    imu.close()
    imu.close()  # harmless


def test_the_module_knows_its_version():
    cmake = (Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    declared = re.search(r"project\(orvane VERSION ([0-9.]+)", cmake)
    assert declared and orvane.__version__ == declared.group(1)


def test_the_module_describes_itself_as_its_package_does():
    pyproject = (Path(__file__).parents[2] / "pyproject.toml").read_text()
    declared = re.search(r'^description = "(.+)"$', pyproject, re.MULTILINE)
    assert declared and orvane.__doc__ == declared.group(1)
