"""The examples, run against orvane-sim so they never rot: C++ and C over the serial pty,
Python over the simulated /dev/i2c-1 (the only bus the Python class offers)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.environ.get("ORVANE_SIM", "build/tools/orvane-sim")
BIN = os.environ.get("ORVANE_EXAMPLES", "build/examples")
PYTHONPATH = os.path.abspath(os.environ.get("ORVANE_PYTHONPATH", "build/python"))
LIBRARY = os.path.abspath(os.environ.get("ORVANE_LIBRARY", "build/liborvane.so"))


class Sim:
    def __init__(self, *args, i2c=False):
        command = ["umockdev-wrapper", SIM, "--i2c", *args] if i2c else [SIM, *args]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.path = self.proc.stdout.readline().strip()
        self.env = dict(os.environ)
        if i2c:
            key, value = self.proc.stdout.readline().strip().split("=", 1)
            self.env[key] = value

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.communicate(timeout=5)


@pytest.fixture
def serial_sim():
    sims = []

    def start(*args):
        sims.append(Sim(*args))
        return sims[-1]

    yield start
    for sim in sims:
        sim.stop()


def run(command, env=None, timeout=60):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)


@pytest.mark.parametrize("lang", ["cpp", "c"])
def test_read_once(serial_sim, lang):
    sim = serial_sim()
    result = run([os.path.join(BIN, f"example_{lang}_read_once"), sim.path])
    assert result.returncode == 0, result.stderr
    assert "yaw" in result.stdout and "temperature 25 C" in result.stdout


def test_stream_with_a_callback(serial_sim):
    sim = serial_sim()
    result = run([os.path.join(BIN, "example_cpp_stream"), sim.path])
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("samples") == 4


def test_stream_pull_pops_two_seconds_of_samples_with_their_times(serial_sim):
    sim = serial_sim()
    result = run([os.path.join(BIN, "example_cpp_stream_pull"), sim.path])
    assert result.returncode == 0, result.stderr
    *shown, total = result.stdout.splitlines()
    samples, missed = map(int, re.fullmatch(r"(\d+) samples in 2 s, (\d+) missed", total).groups())
    assert 150 <= samples + missed <= 210  # 100 Hz for about two seconds
    assert [int(re.match(r"#(\d+) ", line).group(1)) for line in shown] == \
        list(range(0, samples, 50))
    for line in shown:
        number, t = re.fullmatch(r"#(\d+) at (\d+\.\d{3}) s: yaw +-?\d+\.\d\d deg, \d+ missed "
                                 r"before it", line).groups()
        # Seconds since the first sample, 10 ms apart: later when cycles were missed or a cycle
        # overran (the schedule starts again from the late one without counting a slot), and
        # within the example's two seconds. A sample is stamped when its read ends, anywhere in
        # its period on a loaded machine, so one stamped late makes the next look up to a
        # period early against it.
        assert int(number) / 100 - 0.010 <= float(t) <= 2.5


# Still, then shaken for a second, then still again: no-motion fires at 2 s before the shake (not
# yet woken: not reported) and 2 s after it.
WAKE_SCRIPT = ["--motion", "still", "--script", "shake@3s:1s"]


@pytest.mark.parametrize("lang", ["cpp", "c"])
def test_wake_on_motion_reports_the_shake_then_the_device_put_down(serial_sim, lang):
    sim = serial_sim(*WAKE_SCRIPT)
    result = run([os.path.join(BIN, f"example_{lang}_wake_on_motion"), sim.path])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["woke on motion", "put down"]


def test_the_interrupt_example_reads_on_each_edge_of_its_gpio_line(serial_sim, sysfs_gpio):
    sim = serial_sim()
    result = sysfs_gpio([os.path.join(BIN, "example_c_interrupt"), "3", sim.path], line=True)
    assert result.returncode == 0, result.stderr
    *samples, total = result.stdout.splitlines()
    edges = int(re.fullmatch(r"(\d+) edges", total).group(1))
    assert edges > 5 and len(samples) == edges
    assert all(re.fullmatch(r"accel -?\d+\.\d\d -?\d+\.\d\d -?\d+\.\d\d m/s\^2", s) for s in samples)


def test_the_interrupt_example_says_it_needs_a_gpio_line_and_fails_without_one(serial_sim,
                                                                             sysfs_gpio):
    sim = serial_sim()
    result = sysfs_gpio([os.path.join(BIN, "example_c_interrupt"), "1", sim.path], line=False)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(
        "interrupt: this example needs the chip's INT pin wired to GPIO 17 and the sysfs GPIO "
        "interface")


@pytest.mark.parametrize("program, with_file", [
    ("example_cpp_read_once", False), ("example_cpp_stream", False),
    ("example_cpp_stream_pull", False),
    ("example_cpp_calibration", True), ("example_c_read_once", False),
    ("example_c_calibration", True), ("example_cpp_wake_on_motion", False),
    ("example_c_wake_on_motion", False), ("wake_on_motion.py", False),
    ("read_once.py", False), ("stream.py", False), ("calibration.py", True),
    ("stream_orientation.py", False), ("stream_pull.py", False), ("stream_asyncio.py", False),
    ("record_numpy.py", True),
])
def test_examples_say_when_no_chip_answers_and_fail(tmp_path, program, with_file):
    calibration = tmp_path / ("plot.png" if program == "record_numpy.py" else "cal.bin")
    args = [str(calibration)] if with_file else []
    env = None
    if program.endswith(".py"):
        port = "/dev/i2c-97"  # no such bus
        command = [sys.executable, os.path.join(ROOT, "examples", "python", program), *args, port]
        env = dict(os.environ, PYTHONPATH=PYTHONPATH)
        result, elapsed = timed_run(command, env)
    else:
        master, silent = os.openpty()  # a serial line where nothing answers
        port = os.ttyname(silent)
        try:
            result, elapsed = timed_run([os.path.join(BIN, program), *args, port], env)
        finally:
            os.close(master)
            os.close(silent)
    assert result.returncode == 1
    assert f"no BNO055 answers on {port}: connect one" in result.stderr
    assert elapsed < 10  # about a second of asking, not a bring-up's retries
    assert not calibration.exists()


def timed_run(command, env):
    start = time.monotonic()
    result = run(command, env=env, timeout=60)
    return result, time.monotonic() - start


@pytest.fixture
def i2c_sim():
    sim = Sim("--calibration", "progress:1", i2c=True)
    sim.env["PYTHONPATH"] = PYTHONPATH
    yield sim
    sim.stop()


def test_the_readme_python_quick_start_receives_samples(i2c_sim, doc_block):
    code = doc_block("<!-- python quick start")
    result = run(["umockdev-wrapper", sys.executable, "-c", code], env=i2c_sim.env)
    assert result.returncode == 0, result.stderr
    samples = [line for line in result.stdout.splitlines() if line.startswith("<AllData ")]
    assert len(samples) >= 20, result.stdout


def test_the_readme_python_without_hardware_block_runs_as_written(tmp_path, doc_block,
                                                                   user_shell):
    os.symlink(os.path.join(ROOT, "examples"), tmp_path / "examples")
    script = doc_block("<!-- python without hardware")
    # The virtual environment the README installs the module into, holding the built one; the
    # system's python3 has no module.
    home = tmp_path / "home"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages",
                    str(home / "orvane-env")], check=True, timeout=60)
    site = subprocess.run([str(home / "orvane-env" / "bin" / "python"), "-c",
                           "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(site, "orvane-build.pth"), "w", encoding="utf-8") as pth:
        pth.write(PYTHONPATH + "\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["HOME"] = str(home)
    status, out, err = user_shell(script, tmp_path, env=env)
    assert status == 0, err
    assert "temperature 25 C" in out.splitlines()
    pid_file = tmp_path / re.search(r"--pidfile ([\w./-]+)", script).group(1)
    end = time.monotonic() + 5
    while pid_file.exists() and time.monotonic() < end:  # the simulator stops
        time.sleep(0.05)
    assert not pid_file.exists()


def python_example(sim, name, *args):
    script = os.path.join(ROOT, "examples", "python", name)
    return run(["umockdev-wrapper", sys.executable, script, *args], env=sim.env)


def test_python_examples(i2c_sim, tmp_path):
    result = python_example(i2c_sim, "read_once.py", i2c_sim.path)
    assert result.returncode == 0, result.stderr
    assert "temperature 25 C" in result.stdout

    result = python_example(i2c_sim, "stream.py", i2c_sim.path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("samples") == 4

    cal = str(tmp_path / "cal.bin")
    result = python_example(i2c_sim, "calibration.py", cal, i2c_sim.path)
    assert result.returncode == 0 and "saved calibration" in result.stdout, result.stderr
    result = python_example(i2c_sim, "calibration.py", cal, i2c_sim.path)
    assert result.returncode == 0 and "restored calibration" in result.stdout, result.stderr

    result = python_example(i2c_sim, "stream_pull.py", i2c_sim.path)
    assert result.returncode == 0, result.stderr
    *_, total = result.stdout.splitlines()
    count, missed = map(int, re.fullmatch(r"(\d+) samples, (\d+) missed", total).groups())
    # Two seconds at 100 Hz, a line every 50 samples: a loaded machine delivers fewer (an
    # overrun cycle restarts the schedule from the late one, counting only whole lost periods).
    assert 150 <= count + missed <= 210
    assert result.stdout.count(" yaw ") == count // 50

    result = python_example(i2c_sim, "stream_asyncio.py", i2c_sim.path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("heading") == 4


def test_python_numpy_recording_example(i2c_sim, tmp_path):
    plot = tmp_path / "plot.png"
    result = python_example(i2c_sim, "record_numpy.py", str(plot), i2c_sim.path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    samples, seconds = lines[0].split(" samples over ")
    assert 400 <= int(samples) <= 510 and 4.8 < float(seconds.split()[0]) < 5.1, lines
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert lines[-1] == "matplotlib is not installed (pip install matplotlib): no plot"
        assert not plot.exists()
    else:
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_python_wake_on_motion_example():
    sim = Sim(*WAKE_SCRIPT, i2c=True)
    sim.env["PYTHONPATH"] = PYTHONPATH
    try:
        result = python_example(sim, "wake_on_motion.py", sim.path)
    finally:
        sim.stop()
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["woke on motion", "put down"]


FIRST_RUN = ["no saved calibration yet: it will be saved once the chip is calibrated",
             "calibrating: keep still, then turn through six orientations and a figure eight, "
             "until every level (sys, gyro, accel, mag) reaches 3, for up to 60 s; orvane-sim "
             "calibrates only when started with --calibration progress:SECONDS or full"]
CALIBRATION_EXAMPLES = ["example_cpp_calibration", "example_c_calibration", "calibration.py"]


def calibration_command(program, sim, path):
    if program.endswith(".py"):
        return ["umockdev-wrapper", sys.executable,
                os.path.join(ROOT, "examples", "python", program), str(path), sim.path]
    return [os.path.join(BIN, program), str(path), sim.path]


@pytest.mark.parametrize("program", CALIBRATION_EXAMPLES)
def test_a_first_calibration_run_says_there_is_no_file_yet_without_an_error(tmp_path, program):
    sim = Sim("--calibration", "progress:1", i2c=program.endswith(".py"))
    sim.env["PYTHONPATH"] = PYTHONPATH
    path = tmp_path / "cal.bin"
    try:
        first = run(calibration_command(program, sim, path), env=sim.env)
        again = run(calibration_command(program, sim, path), env=sim.env)
    finally:
        sim.stop()
    assert first.returncode == 0, first.stderr
    assert first.stdout.splitlines() == [*FIRST_RUN, f"saved calibration to {path}"]
    assert "calibration file" not in first.stderr  # the library's message for a missing file
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines() == [f"restored calibration from {path}"]


@pytest.mark.parametrize("program", CALIBRATION_EXAMPLES)
def test_on_a_simulator_that_never_calibrates_the_example_says_what_it_waits_for(tmp_path,
                                                                                 program):
    sim = Sim(i2c=program.endswith(".py"))  # --calibration none
    sim.env["PYTHONPATH"] = PYTHONPATH
    process = subprocess.Popen(calibration_command(program, sim, tmp_path / "cal.bin"),
                               env=sim.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        assert [process.stdout.readline().rstrip("\n") for _ in FIRST_RUN] == FIRST_RUN
    finally:
        process.terminate()
        process.communicate(timeout=10)
        sim.stop()
    assert not (tmp_path / "cal.bin").exists()


@pytest.mark.parametrize("program, file_name", [
    ("example_cpp_calibration", None), ("example_c_calibration", None),
    ("calibration.py", None), ("record_numpy.py", None), ("record_numpy.py", "plot.pdf"),
])
def test_examples_refuse_a_device_node_where_their_file_goes(tmp_path, program, file_name):
    node = os.ttyname(os.openpty()[1]) if file_name is None else None
    args = [node] if node else [str(tmp_path / file_name)]
    if program.endswith(".py"):
        command = [sys.executable, os.path.join(ROOT, "examples", "python", program), *args]
    else:
        command = [os.path.join(BIN, program), *args]
    before = os.stat(node) if node else None
    result = run(command, env=dict(os.environ, PYTHONPATH=PYTHONPATH), timeout=30)
    assert result.returncode in (1, 2)
    usage = ("[PLOT [DEVICE]]" if program == "record_numpy.py"
             else "FILE [DEVICE]" if program.endswith(".py") else "FILE [PORT]")
    assert len(result.stderr.splitlines()) == 1 and usage in result.stderr, result.stderr
    if node:
        assert os.stat(node).st_mtime == before.st_mtime  # nothing written onto it
    assert list(tmp_path.iterdir()) == []


def test_record_numpy_without_numpy_gives_the_install_command(tmp_path):
    (tmp_path / "numpy.py").write_text("raise ImportError('No module named numpy')\n")
    script = os.path.join(ROOT, "examples", "python", "record_numpy.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), PYTHONPATH]))
    result = run([sys.executable, script, "plot.png", "/dev/i2c-97"], env=env)
    assert result.returncode == 1
    assert result.stderr == "record_numpy.py needs NumPy: pip install numpy\n"


def build_block(doc_block, marker, tmp_path):
    """The C or C++ block after `marker`, built as a program linked to the library."""
    lang = "cpp" if "c++" in marker else "c"
    source = tmp_path / f"block.{lang}"
    source.write_text(doc_block(marker))
    program = tmp_path / "block"
    compiler = ["c++", "-std=c++17"] if lang == "cpp" else ["cc", "-std=c11"]
    result = run([*compiler, "-Wall", "-Wextra", "-Werror", "-I", os.path.join(ROOT, "include"),
                  str(source), LIBRARY, f"-Wl,-rpath,{os.path.dirname(LIBRARY)}", "-o",
                  str(program)], timeout=120)
    assert result.returncode == 0, result.stderr
    return str(program)


def assert_advice_within_seconds(command, advice, env=None):
    result, elapsed = timed_run(command, env)
    assert result.returncode == 1
    # After the library's own line when the bus cannot be opened at all.
    assert result.stderr.splitlines()[-1].startswith(advice), result.stderr
    assert elapsed < 10  # probe()'s second, not begin()'s minutes


I2C_ADVICE = "no BNO055 answered at address 0x28 on /dev/i2c-1: check power"


def test_the_readme_cpp_quick_start_reads_the_chip_or_says_what_to_check(doc_block, tmp_path,
                                                                        i2c_sim):
    program = build_block(doc_block, "<!-- c++ quick start", tmp_path)
    result = run(["umockdev-wrapper", program], env=i2c_sim.env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert re.fullmatch(r"roll -?\d+\.\d pitch -?\d+\.\d yaw \d+\.\d deg", lines[0]), lines
    assert 5 <= lines.count("temperature 25 C") <= 12  # 10 Hz for a second
    assert not os.path.exists("/dev/i2c-1")  # outside the simulator: no bus at all
    assert_advice_within_seconds([program], I2C_ADVICE)


def test_the_readme_python_quick_start_says_what_to_check_when_no_chip_answers(doc_block):
    code = doc_block("<!-- python quick start")
    assert_advice_within_seconds([sys.executable, "-c", code], I2C_ADVICE,
                                 env=dict(os.environ, PYTHONPATH=PYTHONPATH))


@pytest.mark.parametrize("marker", ["<!-- c quick start", "<!-- c++ over serial"])
def test_the_readme_serial_programs_read_the_simulator_or_say_what_to_check(
        doc_block, tmp_path, serial_sim, marker):
    program = build_block(doc_block, marker, tmp_path)
    sim = serial_sim()
    result = run([program, sim.path])
    assert result.returncode == 0, result.stderr
    expected = r"9\.\d+" if "c quick" in marker else r"temperature 25 C"
    assert re.fullmatch(expected, result.stdout.strip()), result.stdout
    master, silent = os.openpty()  # a serial line where nothing answers
    try:
        port = os.ttyname(silent)
        assert_advice_within_seconds([program, port], f"no BNO055 answered on serial port {port}: "
                                     "check power, TX/RX (crossed)")
    finally:
        os.close(master)
        os.close(silent)
