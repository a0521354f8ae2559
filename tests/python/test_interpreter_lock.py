"""Device calls that wait on the chip give the interpreter lock up while they wait: other Python
threads keep running through a bring-up, a configuration window or a reconnect."""

import threading
import time

import pytest

import orvane

WANTED_TICKS = 5


def ticks_while_running(call, chip):
    """Runs `call` on another thread and ticks here every 10 ms while it runs, up to
    WANTED_TICKS; then lets an absent chip answer again so the call can finish. Gives whether
    the call was still running after the last tick, and what it returned or raised. A call that
    kept the lock would let this thread run again only once it had returned."""
    entered = threading.Event()
    outcome = []

    def work():
        entered.set()
        try:
            outcome.append(call())
        except Exception as e:  # what a failed read raises is not what this test is about
            outcome.append(e)

    worker = threading.Thread(target=work)
    worker.start()
    assert entered.wait(10)
    ticks = 0
    while ticks < WANTED_TICKS and worker.is_alive():
        time.sleep(0.01)
        ticks += 1
    still_running = worker.is_alive()
    chip.set_absent(False)
    worker.join(60)
    assert not worker.is_alive()
    return still_running, outcome[0]


def test_begin_lets_other_threads_run_while_it_brings_the_chip_up(device, chip):
    # At least 0.73 s of the chip's own waits, on a chip that answers at once.
    still_running, result = ticks_while_running(device.begin, chip)
    assert still_running and result is True


def test_begin_on_an_absent_chip_lets_other_threads_run_and_finishes_once_it_answers(device, chip):
    # Without an answer, begin() polls for about two minutes.
    chip.set_absent(True)
    still_running, result = ticks_while_running(device.begin, chip)
    assert still_running and result is True
    assert chip.mode() == 12


OFFSETS = list(range(22))

# Each call, on a chip that does not answer, retries and then reconnects: over a second of
# waits, which no other Python thread should have to sit through.
WAITING_CALLS = {
    "reset": lambda d, path: d.reset(),
    "set_mode": lambda d, path: d.set_mode(orvane.OpMode.IMUPlus),
    "get_mode": lambda d, path: d.get_mode(),
    "set_ext_crystal_use": lambda d, path: d.set_ext_crystal_use(True),
    "set_axis_remap": lambda d, path: d.set_axis_remap(orvane.AxisMapConfig.P2),
    "set_axis_sign": lambda d, path: d.set_axis_sign(orvane.AxisMapSign.P2),
    "get_calibration_status": lambda d, path: d.get_calibration_status(),
    "get_sensor_offsets": lambda d, path: d.get_sensor_offsets(),
    "set_sensor_offsets": lambda d, path: d.set_sensor_offsets(OFFSETS),
    "save_calibration_file": lambda d, path: d.save_calibration_file(path),
    "load_calibration_file": lambda d, path: d.load_calibration_file(path),
    "enter_suspend_mode": lambda d, path: d.enter_suspend_mode(),
    "enter_normal_mode": lambda d, path: d.enter_normal_mode(),
    "set_interrupt_config": lambda d, path: d.set_interrupt_config(orvane.InterruptConfig()),
    "get_interrupt_config": lambda d, path: d.get_interrupt_config(),
    "read_interrupt_status": lambda d, path: d.read_interrupt_status(),
    "reset_interrupt": lambda d, path: d.reset_interrupt(),
}


@pytest.mark.parametrize("name", WAITING_CALLS)
def test_calls_that_wait_on_an_absent_chip_let_other_threads_run(device, chip, tmp_path, name):
    path = tmp_path / "cal.bin"
    path.write_bytes(bytes(OFFSETS))
    chip.set_absent(True)
    still_running, _ = ticks_while_running(lambda: WAITING_CALLS[name](device, str(path)), chip)
    assert still_running
