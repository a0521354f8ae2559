"""Where the library's messages go from Python: standard error (the default), Python's logging
(logger "orvane"), or nowhere; from the caller's thread and from reader threads alike."""

import logging
import time

import pytest

import orvane
from waiting import wait_for


@pytest.fixture
def destination():
    yield orvane.set_log_destination
    orvane.set_log_destination("stderr")


def run_a_reader(device):
    assert device.start_async_reading(200.0, lambda record: None)
    time.sleep(0.05)
    device.stop_async_reading()


def wait_for_records(caplog, count, timeout=5.0):
    wait_for(lambda: len(caplog.records) >= count, timeout)


def test_messages_go_to_standard_error_by_default(device, capfd):
    assert orvane.get_log_destination() == "stderr"
    run_a_reader(device)
    err = capfd.readouterr().err
    assert "[orvane::BNO055] [INFO] Starting background async reading thread...\n" in err
    assert "[orvane::BNO055] [INFO] Background async reading thread stopped.\n" in err


def test_messages_reach_python_logging_whole_with_their_levels(device, destination, caplog, capfd):
    destination("logging")
    assert orvane.get_log_destination() == "logging"
    caplog.set_level(logging.DEBUG, logger="orvane")
    run_a_reader(device)
    # A reader thread's message and an error from the caller's thread.
    assert device.load_calibration_file("/nonexistent/cal.bin") is False
    wait_for_records(caplog, 3)
    seen = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert seen == [
        ("orvane", logging.INFO, "Starting background async reading thread..."),
        ("orvane", logging.INFO, "Background async reading thread stopped."),
        ("orvane", logging.ERROR, "Failed to open calibration file for reading: /nonexistent/cal.bin"),
    ]
    assert capfd.readouterr().err == ""


def test_messages_can_be_silenced(device, destination, caplog, capfd):
    destination("none")
    caplog.set_level(logging.DEBUG, logger="orvane")
    run_a_reader(device)
    time.sleep(0.05)
    assert caplog.records == []
    assert capfd.readouterr().err == ""


def test_an_unknown_destination_is_refused():
    with pytest.raises(ValueError):
        orvane.set_log_destination("syslog")
    assert orvane.get_log_destination() == "stderr"


@pytest.mark.parametrize("fault, message", [
    ("set_self_test_failures", "self-test failed: magnetometer"),
    ("set_system_error", "BNO055 system error 2: system initialization error"),
])
def test_begin_names_a_failed_self_test_and_a_system_error(chip, destination, caplog, fault,
                                                           message):
    destination("logging")
    caplog.set_level(logging.ERROR, logger="orvane")
    getattr(chip, fault)(2)  # the magnetometer's ST_RESULT bit; SYS_ERR 2
    try:
        dev = orvane.BNO055(0x28, chip.device_path)
        assert dev.begin() is False
        wait_for_records(caplog, 1)
        del dev
    finally:
        getattr(chip, fault)(0)
    assert [r.getMessage() for r in caplog.records] == [message]
