"""orvane-sim as a user runs it: a simulated chip on a pseudo-terminal, spoken to here with the
chip's serial framing directly."""

import os
import re
import select
import signal
import struct
import subprocess
import termios
import time

import pytest
from waiting import wait_for

SIM = os.environ.get("ORVANE_SIM", "build/tools/orvane-sim")
ORVANECTL = os.environ.get("ORVANECTL", "build/tools/orvanectl")
OPR_MODE, SYS_TRIGGER, ACC_OFFSET_X_LSB = 0x3D, 0x3F, 0x55
ST_RESULT, SYS_STATUS, SYS_ERR = 0x36, 0x39, 0x3A


class Port:
    """The host end of the serial line: raw, one framed request at a time."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        attrs = termios.tcgetattr(self.fd)
        attrs[0] = attrs[1] = attrs[3] = 0  # no input, output or local processing
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def exchange(self, request, length, timeout):
        termios.tcflush(self.fd, termios.TCIFLUSH)
        os.write(self.fd, request)
        return self.collect(length, timeout)

    def collect(self, length, timeout):
        """What arrives until `length` bytes have or `timeout` seconds have passed."""
        answer = b""
        end = time.monotonic() + timeout
        while len(answer) < length and time.monotonic() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                answer += os.read(self.fd, 256)
        return answer

    def read_registers(self, reg, count, timeout=0.5):
        """The `count` bytes from `reg` on, or None when the chip did not answer with data."""
        answer = self.exchange(bytes([0xAA, 0x01, reg, count]), 2 + count, timeout)
        ok = answer[:2] == bytes([0xBB, count]) and len(answer) == 2 + count
        return answer[2:] if ok else None

    def read_register(self, reg, timeout=0.5):
        data = self.read_registers(reg, 1, timeout)
        return data[0] if data else None

    def write_register(self, reg, value, timeout=0.5):
        """True when the chip answered "write success"."""
        return self.exchange(bytes([0xAA, 0x00, reg, 0x01, value]), 2, timeout) == b"\xee\x01"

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


def test_calibration_steps_rise_one_at_each_sigusr1_and_no_sooner(start_sim):
    proc, path = start_sim("--calibration", "steps")
    port = Port(path)
    seen = [port.read_register(0x35)]
    assert seen == [0x00]
    while seen[-1] != 0xFF:
        assert len(seen) < 20, seen
        time.sleep(0.2)  # nothing changes without a signal
        assert port.read_register(0x35) == seen[-1]
        proc.send_signal(signal.SIGUSR1)
        assert wait_for(lambda: port.read_register(0x35) not in (None, seen[-1])), seen
        seen.append(port.read_register(0x35))
    # Through the levels of a chip that calibrates itself: gyroscope first, system last, each
    # sensor one level at a time.
    assert len(seen) >= 10
    for before, after in zip(seen, seen[1:]):
        levels = [(v >> shift) & 3 for v in (before, after) for shift in (6, 4, 2, 0)]
        assert all(b <= a <= b + 1 for b, a in zip(levels[:4], levels[4:])), seen
    proc.send_signal(signal.SIGUSR1)  # past the top it stays there
    time.sleep(0.2)
    assert port.read_register(0x35) == 0xFF
    port.close()


def test_a_reset_clears_the_calibration_and_it_rises_again(start_sim):
    _, path = start_sim("--calibration", "progress:2")
    port = Port(path)

    def calibrated():
        return port.read_register(0x35) == 0xFF

    assert wait_for(calibrated, timeout=10)
    calibrated_offsets = port.read_registers(ACC_OFFSET_X_LSB, 22)
    assert calibrated_offsets is not None and any(calibrated_offsets)
    assert port.write_register(SYS_TRIGGER, 0x20)  # answered before the chip goes silent
    assert wait_for(lambda: port.read_register(0x00, timeout=0.05) == 0xA0)
    # The levels start from 0 again and the offsets are back at their defaults until the
    # sensors reach level 3, 2 s after the chip answers.
    assert port.read_register(0x35) != 0xFF
    assert port.read_registers(ACC_OFFSET_X_LSB, 22) == bytes(22)
    assert wait_for(calibrated, timeout=10)
    assert port.read_registers(ACC_OFFSET_X_LSB, 22) == calibrated_offsets
    port.close()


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


def test_the_serial_line_faults_as_raw_frames_see_them(start_sim):
    read_chip_id, read_calib_stat = bytes([0xAA, 0x01, 0x00, 0x01]), bytes([0xAA, 0x01, 0x35, 0x01])
    _, path = start_sim("--overrun-rate", "1")
    port = Port(path)
    assert port.exchange(read_chip_id, 2, 0.5) == b"\xee\x07"
    assert port.exchange(bytes([0xAA, 0x00, OPR_MODE, 0x01, 0x0C]), 2, 0.5) == b"\xee\x07"
    port.close()

    # Each answer twice: the copy comes ahead of the next request's answer.
    _, path = start_sim("--doubled-rate", "1")
    port = Port(path)
    assert port.exchange(read_chip_id, 3, 0.5) == b"\xbb\x01\xa0"
    assert port.exchange(read_calib_stat, 6, 0.5) == b"\xbb\x01\xa0\xbb\x01\x00"
    port.close()

    _, path = start_sim("--late-rate", "1", "--late-ms", "300")
    port = Port(path)
    assert port.exchange(read_chip_id, 3, 0.2) == b""
    assert port.collect(3, 5) == b"\xbb\x01\xa0"
    port.close()


def test_a_field_profile_turns_on_its_faults_and_options_beside_it_win(start_sim):
    def answers(*args):
        """What 1,000 reads of CHIP_ID bring, as raw frames, one request at a time."""
        _, path = start_sim("--field", "uart-115200", "--seed", "9", *args)
        port = Port(path)
        got = [port.exchange(bytes([0xAA, 0x01, 0x00, 0x01]), 3, 0.3) for _ in range(1000)]
        port.close()
        return got

    profile = answers()
    over_runs = profile.count(b"\xee\x07")
    assert 3 <= over_runs <= 30  # 1 % of requests
    # The rest answer (a late or doubled answer shifts what the next request sees), or not at
    # all when the transaction failed.
    assert all(a in (b"\xbb\x01\xa0", b"\xee\x07", b"") or a.startswith(b"\xbb\x01\xa0")
               for a in profile)
    assert b"\xee\x07" not in answers("--overrun-rate", "0")


def test_a_corruption_pattern_garbles_whole_reads_in_its_shape(start_sim):
    def burst(*args):
        _, path = start_sim("--motion", "still", *args)
        port = Port(path)
        assert port.write_register(OPR_MODE, 0x0C)  # NDOF
        time.sleep(0.05)
        answers = [port.read_registers(0x08, 45) for _ in range(10)]
        port.close()
        return answers

    truth = burst()[0]
    runs = burst("--corruption-pattern", "ff-run", "--corruption-rate", "1", "--seed", "5")
    starts = set()
    for got in runs:
        start = next(i for i in range(45) if got[i] != truth[i])
        rest = got[start:]
        end = start + len(rest) - len(rest.lstrip(b"\xff"))
        assert end > start and got[:start] == truth[:start] and got[end:] == truth[end:]
        starts.add(start)
    assert len(starts) > 3  # runs start all over the burst


def test_self_test_failures_and_a_system_error_come_back_after_every_reset(start_sim):
    _, path = start_sim("--self-test-fail", "mag,gyro", "--system-error", "2")
    port = Port(path)
    for _ in range(2):
        assert port.read_register(ST_RESULT) == 0x09  # MCU and accelerometer passed
        assert port.read_register(SYS_STATUS) == 1
        assert port.read_register(SYS_ERR) == 2
        assert port.write_register(OPR_MODE, 0x0C)  # no mode change clears it
        time.sleep(0.05)
        assert port.read_register(SYS_STATUS) == 1
        assert port.write_register(SYS_TRIGGER, 0x20)
        assert wait_for(lambda: port.read_register(SYS_STATUS, timeout=0.05) == 1)
    port.close()


@pytest.mark.parametrize(
    "args, code",
    [(["--help"], 0), (["--bogus"], 2), (["--motion", "sideways"], 2),
     (["--failure-rate", "2"], 2), (["--outage", "5"], 2), (["--boot-ms"], 2),
     (["--pidfile"], 2), (["--overrun-rate", "1.5"], 2), (["--i2c", "--doubled-rate", "0.1"], 2),
     (["--address-busy"], 2), (["--corruption-pattern", "noise"], 2),
     (["--self-test-fail", "mag,compass"], 2), (["--system-error", "11"], 2),
     (["--field", "pi-uart"], 2), (["--field", "uart-115200", "--i2c"], 2), (["--field"], 2)],
)
def test_command_line(args, code):
    result = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=10)
    assert result.returncode == code
    if code == 0:
        assert result.stdout.startswith("usage: orvane-sim")
    else:
        assert "orvane-sim:" in result.stderr


def test_a_calibrated_chip_holds_offsets_and_a_saved_calibration_has_its_bytes(start_sim, tmp_path):
    _, path = start_sim("--calibration", "full")
    saved = tmp_path / "imu.cal"
    result = subprocess.run(
        [ORVANECTL, "--uart", path, "--quiet", "calibrate", "--save", str(saved),
         "--timeout", "10"],
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    # accelerometer, magnetometer and gyroscope x y z, then the two radii, little-endian
    expected = struct.pack("<11h", -18, 27, -9, -142, 88, 215, 2, -4, 1, 1000, 703)
    assert saved.read_bytes() == expected
    # The same bytes read with the chip's own serial frames, in configuration mode.
    port = Port(path)
    assert port.write_register(OPR_MODE, 0x00)
    time.sleep(0.05)
    assert port.read_registers(ACC_OFFSET_X_LSB, 22) == expected
    port.close()


def help_example():
    """The shell lines `orvane-sim --help` gives for serving in the background."""
    text = subprocess.run([SIM, "--help"], capture_output=True, text=True, timeout=10).stdout
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.endswith("from the same shell:"))
    example = []
    for line in lines[start + 1:]:
        if not line.startswith("  "):
            break
        example.append(line.strip())
    return example


def gone(pid, within=5.0):
    def dead():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False

    return wait_for(dead, within)


def test_the_help_example_serves_in_the_background_as_printed(tmp_path, user_shell):
    *serve_and_use, stop = help_example()
    pid_file = tmp_path / re.search(r"--pidfile ([\w./-]+)", " ".join(serve_and_use)).group(1)
    try:
        status, out, err = user_shell("\n".join(serve_and_use), tmp_path)
        assert status == 0, err
        assert "begin: ok" in out.splitlines()
        pid = int(pid_file.read_text())
        assert not gone(pid, within=0.5)  # still serving once the shell is done
        status, _, err = user_shell(stop, tmp_path)
        assert status == 0, err
        assert gone(pid)
        assert not pid_file.exists()
    finally:
        if pid_file.exists():
            os.kill(int(pid_file.read_text()), signal.SIGKILL)


def test_the_readme_without_hardware_block_runs_as_written(tmp_path, doc_block, user_shell):
    script = doc_block("<!-- without hardware:")
    pid_file = tmp_path / re.search(r"--pidfile ([\w./-]+)", script).group(1)
    try:
        status, out, err = user_shell(script, tmp_path)
        assert status == 0, err
        samples = [line for line in out.splitlines() if re.match(r"\d\d:\d\d:\d\d\.\d{3} ", line)]
        assert len(samples) == int(re.search(r"--count (\d+)", script).group(1)), out
        assert wait_for(lambda: not pid_file.exists())  # the simulator stopped
    finally:
        if pid_file.exists():
            os.kill(int(pid_file.read_text()), signal.SIGKILL)


def test_a_daemon_that_cannot_write_its_pid_file_says_why_and_fails(tmp_path):
    pid_file = tmp_path / "missing" / "sim.pid"
    result = subprocess.run([SIM, "--daemon", "--pidfile", str(pid_file)], capture_output=True,
                            text=True, timeout=10)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (f"orvane-sim: cannot write the pid file {pid_file}: "
                             "No such file or directory\n")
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


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_demo_build_enables_the_live_view_and_what_is_installed(tmp_path):
    tree = tmp_path / "demo"

    def configure(*extra):
        result = subprocess.run(["make", "-C", ROOT, "--no-print-directory", "demo-configure",
                                 f"DEMO_TREE={tree}", *extra],
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr
        return result.stdout

    # A tree an earlier demo configured with the live view and the simulated bus off.
    subprocess.run(["cmake", "-S", ROOT, "-B", str(tree), "-G", "Ninja",
                    "-DORVANE_BUILD_VIEW=OFF", "-DORVANE_SIM_I2C_DEV=OFF",
                    "-DORVANE_BUILD_TESTS=OFF", "-DORVANE_BUILD_BENCH=OFF"],
                   capture_output=True, check=True, timeout=300)
    umockdev = subprocess.run(["pkg-config", "--exists", "umockdev-1.0", "glib-2.0",
                               "gobject-2.0"]).returncode == 0
    summary = re.sub(r"^-- orvane \S+: ", "", configure().splitlines()[-1])
    assert summary == (
        "tests OFF, tools ON, live view ON, examples OFF, bench OFF, fuzz OFF, "
        f"python OFF, simulated i2c-dev {'ON' if umockdev else 'OFF'}")


def test_make_test_keeps_the_build_type_of_a_tree_built_by_hand_and_says_so(tmp_path):
    tree = tmp_path / "build"
    subprocess.run(["cmake", "-S", ROOT, "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release"],
                   capture_output=True, check=True, timeout=300)  # the board build's first line
    result = subprocess.run(["make", "-C", ROOT, "--no-print-directory", "configure",
                             f"BUILD={tree}"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == (
        f"{tree}/ is a Release tree: built and tested as Release (make test "
        "BUILD_TYPE=RelWithDebInfo changes it; BUILD=DIR uses another tree)")
    assert "CMAKE_BUILD_TYPE:STRING=Release" in (tree / "CMakeCache.txt").read_text()
