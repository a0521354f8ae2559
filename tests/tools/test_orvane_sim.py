"""orvane-sim as a user runs it: a simulated chip on a pseudo-terminal, spoken to here with the
chip's serial framing directly."""

import os
import select
import signal
import subprocess
import termios
import time

import pytest

SIM = os.environ.get("ORVANE_SIM", "build/tools/orvane-sim")


class Port:
    """The host end of the serial line: raw, one framed request at a time."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        attrs = termios.tcgetattr(self.fd)
        attrs[0] = attrs[1] = attrs[3] = 0  # no input, output or local processing
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def read_register(self, reg, timeout=0.5):
        termios.tcflush(self.fd, termios.TCIFLUSH)
        os.write(self.fd, bytes([0xAA, 0x01, reg, 0x01]))
        answer = b""
        end = time.monotonic() + timeout
        while len(answer) < 3 and time.monotonic() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                answer += os.read(self.fd, 16)
        return answer[2] if answer[:2] == b"\xbb\x01" and len(answer) >= 3 else None

    def write_register(self, reg, value, timeout=0.5):
        termios.tcflush(self.fd, termios.TCIFLUSH)
        os.write(self.fd, bytes([0xAA, 0x00, reg, 0x01, value]))
        answer = b""
        end = time.monotonic() + timeout
        while len(answer) < 2 and time.monotonic() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                answer += os.read(self.fd, 16)
        return answer == b"\xee\x01"

    def close(self):
        os.close(self.fd)


@pytest.fixture
def start_sim():
    procs = []

    def start(*args):
        proc = subprocess.Popen([SIM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        procs.append(proc)
        return proc, proc.stdout.readline().strip()

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=5)


def test_serves_a_chip_on_the_printed_port_until_told_to_stop(start_sim):
    proc, path = start_sim()
    assert path.startswith("/dev/pts/")
    port = Port(path)
    assert port.read_register(0x00) == 0xA0  # CHIP_ID
    assert port.read_register(0x35) == 0x00  # not calibrated
    port.close()
    proc.send_signal(signal.SIGINT)
    assert proc.wait(5) == 0


def test_calibration_rises_to_full_over_the_given_time(start_sim):
    _, path = start_sim("--calibration", "progress:1")
    port = Port(path)
    seen = []
    end = time.monotonic() + 3
    while time.monotonic() < end:
        value = port.read_register(0x35)
        if value is not None and (not seen or seen[-1] != value):
            seen.append(value)
        if value == 0xFF:
            break
        time.sleep(0.05)
    port.close()
    assert seen[-1] == 0xFF
    assert len(seen) >= 3  # passes through intermediate levels
    assert seen == sorted(seen, key=lambda v: bin(v).count("1"))


def test_outages_silence_the_chip_for_a_while(start_sim):
    _, path = start_sim("--outage", "0.5:300")
    port = Port(path)
    answers = []
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        answers.append(port.read_register(0x00, timeout=0.05))
        time.sleep(0.02)
    port.close()
    assert None in answers and 0xA0 in answers
    assert answers[0] == 0xA0  # the first outage starts after the first period


def test_corrupted_reads_look_like_a_bus_that_mishandles_clock_stretching(start_sim):
    _, path = start_sim("--corruption-rate", "0.5", "--seed", "3")
    port = Port(path)
    values = {port.read_register(0x00) for _ in range(40)}
    port.close()
    assert values == {0xA0, 0x20}


@pytest.mark.parametrize(
    "args, code",
    [(["--help"], 0), (["--bogus"], 2), (["--motion", "sideways"], 2),
     (["--failure-rate", "2"], 2), (["--outage", "5"], 2), (["--boot-ms"], 2)],
)
def test_command_line(args, code):
    result = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=10)
    assert result.returncode == code
    if code == 0:
        assert result.stdout.startswith("usage: orvane-sim")
    else:
        assert "orvane-sim:" in result.stderr


def test_a_scripted_shake_shows_in_int_sta_once(start_sim):
    _, path = start_sim("--motion", "still", "--script", "shake@300ms:1s")
    port = Port(path)
    # Page 1: slope on X, Y and Z (ACC_INT_Settings), any-motion enabled (INT_EN); then page 0
    # and the accelerometer-only mode.
    for reg, value in [(0x07, 1), (0x12, 0x1C), (0x10, 0x40), (0x07, 0), (0x3D, 0x01)]:
        assert port.write_register(reg, value)
    seen = []
    end = time.monotonic() + 5
    while time.monotonic() < end and 0x40 not in seen:
        seen.append(port.read_register(0x37))  # INT_STA
        time.sleep(0.02)
    assert seen[0] == 0x00  # nothing before the shake
    assert seen[-1] == 0x40  # any-motion
    assert port.read_register(0x37) == 0x00  # cleared by the read
    port.close()


@pytest.mark.parametrize("script", ["wobble@1s", "shake@2", "rest@1s:0s"])
def test_a_bad_script_is_a_usage_error(script):
    result = subprocess.run([SIM, "--script", script], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert "orvane-sim: bad --script: " in result.stderr
    assert f"'{script}'" in result.stderr
