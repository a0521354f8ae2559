"""The examples, run against orvane-sim so they never rot: C++ and C over the serial pty,
Python over the simulated /dev/i2c-1 (the only bus the Python class offers)."""

import os
import signal
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.environ.get("ORVANE_SIM", "build/tools/orvane-sim")
BIN = os.environ.get("ORVANE_EXAMPLES", "build/examples")
PYTHONPATH = os.environ.get("ORVANE_PYTHONPATH", "build/python")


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


def test_interrupt_reader_example_runs_without_a_gpio_line(serial_sim):
    sim = serial_sim()
    result = run([os.path.join(BIN, "example_c_interrupt"), sim.path, "1"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("0 edges")


@pytest.mark.parametrize("lang", ["cpp", "c"])
def test_calibration_is_saved_then_restored(serial_sim, tmp_path, lang):
    sim = serial_sim("--calibration", "progress:1")
    cal = str(tmp_path / "cal.bin")
    program = os.path.join(BIN, f"example_{lang}_calibration")
    first = run([program, cal, sim.path])
    assert first.returncode == 0, first.stderr
    assert "saved calibration" in first.stdout
    assert os.path.getsize(cal) == 22
    second = run([program, cal, sim.path])
    assert second.returncode == 0 and "restored calibration" in second.stdout


@pytest.fixture
def i2c_sim():
    sim = Sim("--calibration", "progress:1", i2c=True)
    sim.env["PYTHONPATH"] = PYTHONPATH
    yield sim
    sim.stop()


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
