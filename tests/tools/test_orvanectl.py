"""orvanectl as users drive it: output they parse, files it writes, exit codes and messages.

Every command that talks to the chip brings it up first (about 0.75 s), so each behaviour is
covered by a few invocations against a simulated chip on a pseudo-terminal.
"""

import csv
import errno
import io
import json
import math
import os
import pty
import re
import resource
import select
import shlex
import signal
import struct
import subprocess
import time

import pytest

COMMANDS = ["info", "read", "stream", "record", "events", "view", "calibrate", "load-cal", "save-cal",
            "doctor"]
STREAM_FIELDS = [
    "time", "roll", "pitch", "yaw",
    "accel_x", "accel_y", "accel_z",
    "gyro_x", "gyro_y", "gyro_z",
    "temp", "t",
]
JSON_FIELDS = STREAM_FIELDS + ["timestamp_ns"]
CALIBRATION_BYTES = 22


def key_values(text):
    """The "key: value" lines of a command's output, as a dict (later keys win)."""
    pairs = {}
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        assert sep, f"not a 'key: value' line: {line!r}"
        pairs[key] = value
    return pairs


def components(value):
    """{"x": 1.0, ...} from "x=1.000 y=2.000 z=3.000 unit"."""
    return {k: float(v) for k, v in re.findall(r"(\w+)=(\S+)", value)}


def offsets_from_bytes(data):
    words = struct.unpack("<11h", data)
    return {
        "accel_offset": f"x={words[0]} y={words[1]} z={words[2]}",
        "mag_offset": f"x={words[3]} y={words[4]} z={words[5]}",
        "gyro_offset": f"x={words[6]} y={words[7]} z={words[8]}",
        "accel_radius": str(words[9]),
        "mag_radius": str(words[10]),
    }


def printed_offsets(stdout):
    pairs = key_values(stdout)
    return {key: pairs[key] for key in offsets_from_bytes(bytes(CALIBRATION_BYTES))}


# --- help and usage errors: no chip needed -----------------------------------------------------


@pytest.mark.parametrize("args", [["--help"], ["-h"]] + [[c, "--help"] for c in COMMANDS])
def test_help_prints_usage_on_stdout_and_exits_0(run_ctl, args):
    result = run_ctl(*args)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: orvanectl")
    assert result.stderr == ""
    if len(args) == 2:
        assert args[0] in result.stdout.splitlines()[0]


def test_help_says_a_bare_address_is_hexadecimal(run_ctl):
    help_text = " ".join(run_ctl("--help").stdout.split())
    assert "hexadecimal with or without 0x, as i2cdetect shows it: 28 is 0x28" in help_text


def test_general_help_lists_exactly_the_commands_tested_here(run_ctl):
    text = run_ctl("--help").stdout
    section = text.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    assert [line.split()[0] for line in section.splitlines()] == COMMANDS


@pytest.mark.parametrize(
    "args, complaint",
    [
        ([], "no command"),
        (["frobnicate"], "unknown command 'frobnicate'"),
        (["info", "--bogus"], "unknown option '--bogus'"),
        (["stream", "--rate"], "--rate needs a value"),
        (["stream", "--rate", "0"], "--rate"),
        (["stream", "--rate", "fast"], "--rate"),
        (["stream", "--format", "xml"], "--format"),
        (["stream", "--count", "0"], "--count"),
        (["stream", "--count", "-3"], "--count"),
        (["calibrate", "--timeout", "never"], "--timeout"),
        (["info", "--count", "5"], "--count does not apply to info"),
        (["--mode", "warp", "info"], "unknown mode 'warp'"),
        (["--address", "0x80", "info"], "--address"),
        (["--address", "0x", "info"], "expected a hexadecimal address such as 0x28 or 28"),
        (["--uart", "/dev/ttyX", "--baud", "57600", "info"], "--baud"),
        (["--uart", "/dev/ttyX", "--i2c", "/dev/i2c-1", "info"], "one bus"),
        (["load-cal"], "exactly one FILE"),
        (["save-cal", "a.bin", "b.bin"], "exactly one FILE"),
        (["read", "extra"], "unexpected argument 'extra'"),
        (["events"], "events needs a source: --any-motion, --no-motion"),
        (["events", "--no-motion", "soon"],
         "invalid value 'soon' for --no-motion: expected seconds such as 5, 5s or 500ms"),
        (["events", "--any-motion", "1", "--gpio", "x"], "--gpio"),
        (["stream", "--any-motion", "1"], "--any-motion does not apply to stream"),
        (["record", "imu.csv"], "record needs --seconds"),
        (["record", "--seconds", "0", "imu.csv"], "--seconds"),
        (["record", "--seconds", "1e10", "imu.csv"],
         "invalid value '1e10' for --seconds: use 0 < S <= 31536000"),
        (["record", "--seconds", "1"], "exactly one FILE"),
        (["record", "--seconds", "1", "imu.txt"],
         "cannot tell the format of 'imu.txt': use a file name ending in .csv, .jsonl or .json"),
        (["record", "--seconds", "1", "csv"], "ending in .csv, .jsonl or .json"),
        (["record", "--seconds", "1", "--format", "csv", "imu.csv"],
         "--format does not apply to record"),
    ],
)
def test_usage_errors_exit_2_with_a_message_and_no_output(run_ctl, args, complaint):
    result = run_ctl(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert complaint in result.stderr
    assert result.stderr.startswith("orvanectl: ")


# --- a port that is not there ------------------------------------------------------------------


@pytest.mark.parametrize("command", [c for c in COMMANDS if c != "doctor"])  # doctor: see below
def test_missing_port_fails_with_exit_1_naming_the_port(run_ctl, tmp_path, command):
    port = str(tmp_path / "ttyUSB9")
    calibration = tmp_path / "cal.bin"
    calibration.write_bytes(bytes(CALIBRATION_BYTES))
    files = [str(calibration)] if command in ("load-cal", "save-cal") else []
    if command == "events":
        files = ["--any-motion", "1"]
    if command == "record":
        files = ["--seconds", "1", str(tmp_path / "imu.csv")]
    result = run_ctl("--uart", port, command, *files)
    assert result.returncode == 1
    assert f"{port} does not exist" in result.stderr
    if command == "save-cal":
        assert calibration.read_bytes() == bytes(CALIBRATION_BYTES)  # left untouched
    assert not (tmp_path / "imu.csv").exists()


def test_missing_i2c_node_names_the_node_and_how_to_enable_it(run_ctl, tmp_path):
    node = str(tmp_path / "i2c-7")
    result = run_ctl("--i2c", node, "--address", "0x29", "read")
    assert result.returncode == 1
    assert f"{node} does not exist" in result.stderr
    assert "i2c-dev" in result.stderr
    assert result.stdout == ""


# --- info and read -----------------------------------------------------------------------------

INFO_KEYS = [
    "bus", "device", "baud", "begin", "mode",
    "calibration_sys", "calibration_gyro", "calibration_accel", "calibration_mag",
    "fully_calibrated", "read_failures", "write_failures", "reconnect_attempts",
    "inconsistent_frames", "overruns_retried", "configurations_restored",
]


@pytest.mark.parametrize(
    "arrange, mode",
    [
        (lambda port: ["--uart", port, "info"], "NDOF"),
        (lambda port: ["info", "--uart", port, "--baud", "115200", "--mode", "imuplus"], "IMUPlus"),
    ],
    ids=["defaults, options first", "mode given, options after"],
)
def test_info_reports_bring_up_mode_calibration_and_counters(run_ctl, sim, arrange, mode):
    result = run_ctl(*arrange(sim.port))
    assert result.returncode == 0, result.stderr
    info = key_values(result.stdout)
    assert list(info) == INFO_KEYS
    assert info["bus"] == "serial"
    assert info["device"] == sim.port
    assert info["baud"] == "115200"
    assert info["begin"] == "ok"
    assert info["mode"] == mode
    for sensor in ("sys", "gyro", "accel", "mag"):
        assert info[f"calibration_{sensor}"] in {"0", "1", "2", "3"}
    assert info["fully_calibrated"] in {"yes", "no"}
    for counter in INFO_KEYS[-6:]:
        assert info[counter] == "0"  # a healthy chip


def test_read_prints_every_output_with_units(run_ctl, sim):
    result = run_ctl("--uart", sim.port, "read")
    assert result.returncode == 0, result.stderr
    out = key_values(result.stdout)
    assert list(out) == [
        "acceleration", "magnetic_field", "angular_rate", "euler_chip", "euler_quaternion",
        "quaternion", "linear_acceleration", "gravity", "temperature",
    ]
    units = {
        "acceleration": "m/s²", "magnetic_field": "µT", "angular_rate": "rad/s",
        "euler_chip": "°", "euler_quaternion": "°", "linear_acceleration": "m/s²",
        "gravity": "m/s²", "temperature": "°C",
    }
    for key, unit in units.items():
        assert out[key].endswith(" " + unit), key

    gravity = components(out["gravity"])
    assert math.dist((0, 0, 0), (gravity["x"], gravity["y"], gravity["z"])) == pytest.approx(
        9.8, abs=0.3
    )
    q = components(out["quaternion"])
    assert math.hypot(q["w"], q["x"], q["y"], q["z"]) == pytest.approx(1.0, abs=0.01)
    assert re.fullmatch(r"-?\d+ °C", out["temperature"])

    # The chip's angles (radians, shown in degrees) and the host's from the quaternion agree.
    chip, host = components(out["euler_chip"]), components(out["euler_quaternion"])
    assert chip["roll"] == pytest.approx(host["roll"], abs=1.0)
    assert chip["pitch"] == pytest.approx(host["pitch"], abs=1.0)
    heading_gap = (chip["heading"] - host["yaw"] + 180) % 360 - 180
    assert abs(heading_gap) < 1.0
    assert 0 <= host["yaw"] <= 360


# --- stream ------------------------------------------------------------------------------------


def parse_csv(stdout):
    rows = list(csv.reader(io.StringIO(stdout)))
    assert rows[0] == STREAM_FIELDS
    assert all(len(row) == len(STREAM_FIELDS) for row in rows)
    return [dict(zip(STREAM_FIELDS, map(float, row))) for row in rows[1:]]


def parse_jsonl(stdout):
    records = [json.loads(line) for line in stdout.splitlines()]
    for record in records:
        assert list(record) == JSON_FIELDS
    return records


def parse_table(stdout):
    lines = stdout.splitlines()
    assert lines[0].split() == STREAM_FIELDS
    records = []
    for line in lines[1:]:
        clock, *numbers = line.split()
        assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d\d\d", clock)
        assert len(numbers) == len(STREAM_FIELDS) - 1
        records.append(dict(zip(STREAM_FIELDS[1:], map(float, numbers))))
    return records


@pytest.mark.parametrize(
    "fmt, parse", [("csv", parse_csv), ("jsonl", parse_jsonl), ("table", parse_table)]
)
def test_stream_count_prints_exactly_that_many_parsable_samples(run_ctl, sim, fmt, parse):
    result = run_ctl("--uart", sim.port, "stream", "--rate", "50", "--format", fmt, "--count", "5")
    assert result.returncode == 0, result.stderr
    records = parse(result.stdout)
    assert len(records) == 5
    for record in records:
        assert -180 <= record["roll"] <= 180
        assert -90 <= record["pitch"] <= 90
        assert 0 <= record["yaw"] <= 360
        assert record["temp"] == int(record["temp"])
        assert math.dist((0, 0, 0), (record["accel_x"], record["accel_y"], record["accel_z"])) > 5
    if fmt != "table":
        times = [record["time"] for record in records]
        assert times == sorted(times)
        assert abs(times[-1] - time.time()) < 60  # seconds since the epoch, not since start


def assert_paced_by_the_readers_clock(records, rate):
    """`t` counts seconds from the stream's start, one reader period apart, and in JSON it is
    timestamp_ns from that start."""
    t = [record["t"] for record in records]
    assert 0 <= t[0] < 1
    steps = [later - earlier for earlier, later in zip(t, t[1:])]
    assert all(step > 0 for step in steps), t
    # One period apart, but a busy machine may delay a read or skip a few.
    assert abs(sorted(steps)[len(steps) // 2] - 1 / rate) < 0.2 / rate, steps
    assert 0.9 * len(steps) / rate < t[-1] - t[0] < len(steps) / rate + 1
    if "timestamp_ns" in records[0]:
        ns = [record["timestamp_ns"] for record in records]
        assert all(isinstance(n, int) for n in ns)
        start = ns[0] - round(t[0] * 1e9)
        for n, seconds in zip(ns, t):
            assert abs((n - start) / 1e9 - seconds) < 2e-6
        # The host's clock saw the samples about as far apart (not the same clock).
        wall = records[-1]["time"] - records[0]["time"]
        assert abs(wall - (t[-1] - t[0])) < 0.5


@pytest.mark.parametrize("fmt, parse", [("csv", parse_csv), ("jsonl", parse_jsonl)])
def test_stream_time_column_counts_seconds_since_the_start_at_the_readers_pace(run_ctl, sim,
                                                                               fmt, parse):
    before = time.monotonic_ns()
    result = run_ctl("--uart", sim.port, "stream", "--rate", "50", "--format", fmt,
                     "--count", "25")
    after = time.monotonic_ns()
    assert result.returncode == 0, result.stderr
    records = parse(result.stdout)
    assert_paced_by_the_readers_clock(records, 50)
    if fmt == "jsonl":  # this machine's monotonic clock
        assert before < records[0]["timestamp_ns"] < records[-1]["timestamp_ns"] < after
    assert "missed" not in result.stderr  # nothing was


def test_stream_reports_the_samples_the_reader_missed(run_ctl, start_sim):
    sim = start_sim("--seed", "1", "--outage", "1:300")  # 300 ms of silence every second
    result = run_ctl("--uart", sim.port, "stream", "--rate", "50", "--format", "jsonl",
                     "--count", "100")
    assert result.returncode == 0, result.stderr
    t = [record["t"] for record in parse_jsonl(result.stdout)]
    # The slots the silences took, as the time column shows them: a stream that started inside
    # a silence (a busy machine starts late) lost the slots before its first sample too.
    lost = round(t[0] * 50) + sum(round((later - earlier) * 50) - 1
                                  for earlier, later in zip(t, t[1:]))
    assert lost > 10
    reported = re.findall(r"^orvanectl: warning: (\d+) samples missed$", result.stderr, re.M)
    assert len(reported) == 1, result.stderr
    assert lost / 2 <= int(reported[0]) <= lost + 3


def read_pty_until_closed(master):
    output = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError as error:  # EIO once the child closed its side
            assert error.errno == errno.EIO
            return output
        if not chunk:
            return output
        output += chunk


def test_stream_table_on_a_terminal_is_one_live_line(spawn_ctl, sim):
    master, slave = pty.openpty()
    try:
        process = spawn_ctl("--uart", sim.port, "--quiet", "stream", "--rate", "50",
                            "--count", "4", stdout=slave)
        os.close(slave)
        output = read_pty_until_closed(master).decode()
        assert process.wait(timeout=30) == 0
    finally:
        os.close(master)
    header, _, live = output.partition("\r\n")
    assert header.split() == STREAM_FIELDS
    # Four redraws of the same line, then one line end when the stream stops.
    redraws = [part for part in live.split("\r") if part.strip()]
    assert len(redraws) == 4
    assert live.endswith("\r\n")
    assert live.count("\n") == 1
    for redraw in redraws:
        assert len(redraw.replace("\x1b[K", "").split()) == len(STREAM_FIELDS)


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_endless_stream_stops_cleanly_on_a_signal(spawn_ctl, output_lines, sim, stop):
    process = spawn_ctl("--uart", sim.port, "stream", "--rate", "100", "--format", "csv")
    lines = output_lines(process.stdout)
    assert lines.readline(timeout=10).split(",") == STREAM_FIELDS
    for _ in range(3):
        assert len(lines.readline(timeout=5).split(",")) == len(STREAM_FIELDS)
    process.send_signal(stop)
    assert process.wait(timeout=10) == 0
    # Everything printed up to the stop is whole lines of CSV.
    while (line := lines.readline(timeout=5)) is not None:
        assert len(line.split(",")) == len(STREAM_FIELDS)


def test_stream_writes_a_calibration_file_back_after_the_chip_resets_itself_and_says_so(
        spawn_ctl, output_lines, start_sim, tmp_path):
    simulator = start_sim("--seed", "1")
    cal = tmp_path / "cal.bin"
    cal.write_bytes(bytes(range(1, 23)))
    process = spawn_ctl("--uart", simulator.port, "stream", "--rate", "50", "--format", "csv",
                        "--calibration", str(cal))
    out, err = output_lines(process.stdout), output_lines(process.stderr)

    def next_message(within=15):
        """The next line on stderr that is not a driver message."""
        deadline = time.monotonic() + within
        while True:
            line = err.readline(timeout=max(deadline - time.monotonic(), 0.01))
            if line is None or line.startswith("orvanectl: "):
                return line

    assert next_message() == f"orvanectl: offsets loaded from {cal}"
    assert out.readline(timeout=10).split(",") == STREAM_FIELDS
    assert len(out.readline(timeout=5).split(",")) == len(STREAM_FIELDS)
    simulator.process.send_signal(signal.SIGUSR2)  # the chip resets itself
    assert next_message() == (f"orvanectl: offsets restored from {cal}; the chip reports its "
                              "levels again once it has moved")
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=10) == 0


# --- record ------------------------------------------------------------------------------------


def recorded(path):
    """The samples in a recording and its totals."""
    lines = path.read_text().splitlines()
    if path.suffix == ".csv":
        *body, last = lines
        totals = re.fullmatch(r"# samples=(\d+) missed=(\d+) seconds=(\d+\.\d{3})", last)
        assert totals, last
        totals = dict(zip(["samples", "missed", "seconds"],
                          [int(totals[1]), int(totals[2]), float(totals[3])]))
        return parse_csv("\n".join(body)), totals
    *body, last = lines
    totals = json.loads(last)
    assert list(totals) == ["totals"] and list(totals["totals"]) == ["samples", "missed", "seconds"]
    return parse_jsonl("\n".join(body)), totals["totals"]


@pytest.mark.parametrize("name", ["imu.csv", "imu.jsonl", "imu.json"])
def test_record_writes_seconds_of_samples_in_the_format_of_the_name(run_ctl, sim, tmp_path, name):
    path = tmp_path / name
    path.write_text("an older recording\n")  # replaced
    result = run_ctl("--uart", sim.port, "record", "--rate", "50", "--seconds", "2", str(path))
    assert result.returncode == 0, result.stderr
    samples, totals = recorded(path)
    assert totals["samples"] == len(samples)
    assert 100 - 5 <= len(samples) <= 100 + 1
    assert totals["seconds"] == 2.0
    assert totals["missed"] == 0 or len(samples) + totals["missed"] <= 101
    assert all(s["t"] < 2 for s in samples)
    assert_paced_by_the_readers_clock(samples, 50)
    assert key_values(result.stdout) == {
        "recorded": str(path), "samples": str(len(samples)), "missed": str(totals["missed"]),
        "seconds": "2.000"}


ORIENTATION_FIELDS = ["time", "qw", "qx", "qy", "qz", "mag_x", "mag_y", "mag_z",
                      "cal_sys", "cal_gyro", "cal_accel", "cal_mag", "t"]


@pytest.mark.parametrize("command", ["stream", "record"])
def test_fields_give_the_quaternion_magnetometer_and_calibration_levels(run_ctl, start_sim,
                                                                       tmp_path, command):
    sim = start_sim("--seed", "1", "--calibration", "progress:2")
    fields = ["--fields", "quat,mag,cal", "--rate", "20"]
    if command == "stream":
        result = run_ctl("--uart", sim.port, "stream", *fields, "--format", "csv", "--count", "80")
        text = result.stdout
    else:
        path = tmp_path / "imu.csv"
        result = run_ctl("--uart", sim.port, "record", *fields, "--seconds", "4", str(path))
        text = "".join(line for line in path.read_text().splitlines(keepends=True)
                       if not line.startswith("#"))
    assert result.returncode == 0, result.stderr
    rows = list(csv.DictReader(io.StringIO(text)))
    assert list(rows[0]) == ORIENTATION_FIELDS
    for row in rows:
        q = [float(row[k]) for k in ("qw", "qx", "qy", "qz")]
        assert abs(math.dist((0, 0, 0, 0), q) - 1) < 0.01  # a unit quaternion
        assert 10 < math.dist((0, 0, 0), [float(row[f"mag_{a}"]) for a in "xyz"]) < 100  # µT
    levels = [int(rows[i][f"cal_{p}"]) for i in (0, -1) for p in ("sys", "gyro", "accel", "mag")]
    assert levels[:4] != [3] * 4 and levels[4:] == [3] * 4  # calibrated on the way


def test_record_stopped_by_ctrl_c_still_ends_with_its_totals(spawn_ctl, sim, tmp_path):
    path = tmp_path / "imu.csv"
    process = spawn_ctl("--uart", sim.port, "record", "--rate", "50", "--seconds", "60",
                        str(path))
    deadline = time.monotonic() + 20
    while not (path.exists() and path.read_text().count("\n") > 20):
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=10) == 0
    samples, totals = recorded(path)
    assert totals["samples"] == len(samples) >= 20
    assert samples[-1]["t"] <= totals["seconds"] < samples[-1]["t"] + 0.5


@pytest.mark.parametrize("ignored", [False, True], ids=["SIGXFSZ", "SIGXFSZ-ignored"])
def test_record_stops_with_the_reason_when_a_write_fails_midway(orvanectl_path, sim, tmp_path,
                                                                ignored):
    path = tmp_path / "imu.jsonl"

    def small_file_limit():
        # Past 4 KiB a write fails (a file system filling up midway), whether the signal the
        # kernel sends for it kills by default or was ignored by whoever started the tool.
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)

    started = time.monotonic()
    result = subprocess.run(
        [orvanectl_path, "--uart", sim.port, "record", "--rate", "50", "--seconds", "60",
         str(path)],
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
        preexec_fn=small_file_limit,
    )
    assert result.returncode == 1
    assert time.monotonic() - started < 30  # stopped at the failure, not at the end
    assert result.stderr.splitlines()[-1] == f"orvanectl: could not write {path}: File too large"
    assert result.stdout == ""
    # What went in ends at a whole line.
    content = path.read_bytes()
    assert 0 < len(content) <= 4096 and content.endswith(b"\n")
    samples = parse_jsonl(content.decode())
    assert len(samples) > 10 and all(s["timestamp_ns"] for s in samples)


def test_record_into_a_fifo_hands_its_reader_one_whole_recording(spawn_ctl, sim, tmp_path):
    fifo = tmp_path / "imu.csv"
    os.mkfifo(fifo)
    # The reader, like cat, stops at its first end of file: an end before the recording would
    # leave the tool waiting for a reader that never comes.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    process = spawn_ctl("--uart", sim.port, "record", "--rate", "50", "--seconds", "1",
                        str(fifo), text=True)
    received = b""
    try:
        poller = select.poll()
        poller.register(reader, select.POLLIN)
        while True:
            assert poller.poll(30_000), "the recording stalled"
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                break
            received += chunk
    finally:
        os.close(reader)
    stdout, stderr = process.communicate(timeout=30)
    assert process.returncode == 0, stderr
    copy = tmp_path / "received.csv"
    copy.write_bytes(received)
    samples, totals = recorded(copy)
    assert totals["samples"] == len(samples) > 0
    assert key_values(stdout)["recorded"] == str(fifo)


@pytest.mark.parametrize("target, reason",
                         [("no-such-dir/imu.csv", "No such file or directory"),
                          ("locked/imu.jsonl", "Permission denied")])
def test_record_into_an_unwritable_file_fails_before_anything_starts(orvanectl_path,
                                                                     silent_port, tmp_path,
                                                                     target, reason):
    (tmp_path / "locked").mkdir(mode=0o555)
    tmp_path.chmod(0o755)
    path = str(tmp_path / target)
    # Where nothing answers: looking for the chip first would end in another message.
    result = subprocess.run(
        [orvanectl_path, "--uart", silent_port, "record", "--seconds", "1", path],
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
        preexec_fn=as_nobody if os.geteuid() == 0 and "locked" in target else None,
    )
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [f"orvanectl: could not record to {path}: {reason}"]
    assert [p.name for p in tmp_path.iterdir()] == ["locked"]
    assert list((tmp_path / "locked").iterdir()) == []


# --- events ------------------------------------------------------------------------------------


def parse_event_lines(stdout, fmt):
    """[(time, [source names])] from events' output in `fmt`; times as printed (seconds since the
    epoch, or the table's time of day as a string)."""
    lines = stdout.splitlines()
    if fmt == "jsonl":
        records = [json.loads(line) for line in lines]
        assert all(list(record) == ["time", "sources"] for record in records)
        return [(record["time"], record["sources"]) for record in records]
    if fmt == "csv":
        rows = list(csv.reader(io.StringIO(stdout)))
        assert rows[0] == ["time", "sources"]
        return [(float(row[0]), row[1].split(" ")) for row in rows[1:]]
    assert lines[0].split() == ["time", "sources"]
    events = []
    for line in lines[1:]:
        clock, *names = line.split()
        assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d\d\d", clock)
        events.append((clock, names))
    return events


# Three shakes of a still body, each one any-motion event (a slope of 3.2 m/s² between samples).
THREE_SHAKES = "shake@500ms:400ms,shake@1500ms:400ms,shake@2500ms:400ms"


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "table"])
def test_events_prints_each_event_with_its_sources_and_stops_after_count(run_ctl, start_sim,
                                                                         fmt):
    sim = start_sim("--motion", "still", "--script", THREE_SHAKES)
    result = run_ctl("--uart", sim.port, "events", "--any-motion", "2", "--format", fmt,
                     "--count", "2")
    assert result.returncode == 0, result.stderr
    events = parse_event_lines(result.stdout, fmt)
    assert [names for _, names in events] == [["any_motion"], ["any_motion"]]
    if fmt != "table":
        times = [t for t, _ in events]
        assert times == sorted(times)
        assert abs(times[-1] - time.time()) < 60  # seconds since the epoch


@pytest.mark.parametrize(
    "options, script, source",
    [
        (["--no-motion", "1s"], "shake@0ms:2s", "no_motion"),
        (["--slow-motion", "2", "--no-motion-threshold", "0.1"], "shake@500ms:1s", "no_motion"),
        (["--high-g", "29.4", "--high-g-duration", "30"], "drop@500ms", "high_g"),
        (["--gyro-any-motion", "0.1"], "shake@500ms:1s", "gyro_any_motion"),
        (["--gyro-high-rate", "17.4"], "spin@500ms:1s", "gyro_high_rate"),
    ],
    ids=["no-motion", "slow-motion", "high-g", "gyro-any-motion", "gyro-high-rate"],
)
def test_events_sets_up_each_source_from_its_options(run_ctl, start_sim, options, script, source):
    sim = start_sim("--motion", "still", "--script", script)
    result = run_ctl("--uart", sim.port, "events", *options, "--format", "jsonl", "--count", "1",
                     "--rate", "100")
    assert result.returncode == 0, result.stderr
    assert [json.loads(line)["sources"] for line in result.stdout.splitlines()] == [[source]]


def test_events_refuses_a_value_the_chip_cannot_hold_with_the_librarys_message(run_ctl, sim):
    result = run_ctl("--uart", sim.port, "events", "--any-motion", "25")
    assert result.returncode == 2
    assert result.stdout == ""
    assert ("orvanectl: anyMotion.threshold: 25 m/s² is outside 0 to 19.53 m/s² at the 4 g range"
            in result.stderr.splitlines())


def test_events_stops_cleanly_on_ctrl_c(spawn_ctl, output_lines, start_sim):
    sim = start_sim("--motion", "still", "--script", "shake@500ms:400ms")
    process = spawn_ctl("--uart", sim.port, "events", "--any-motion", "2", "--format", "jsonl")
    lines = output_lines(process.stdout)
    assert json.loads(lines.readline(timeout=15))["sources"] == ["any_motion"]
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=10) == 0


def test_events_waits_on_the_edges_of_its_gpio_line(sysfs_gpio, orvanectl_path, start_sim):
    sim = start_sim("--motion", "still", "--script", THREE_SHAKES)
    result = sysfs_gpio([orvanectl_path, "--uart", sim.port, "events", "--any-motion", "2",
                         "--gpio", "17", "--format", "jsonl", "--count", "2"], line=True)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line)["sources"] for line in result.stdout.splitlines()] == \
        [["any_motion"], ["any_motion"]]


@pytest.mark.parametrize("line, pin", [(False, "17"), (True, "5")],
                         ids=["no-gpio-interface", "no-such-pin"])
def test_events_on_a_gpio_pin_it_cannot_use_fails_at_once_with_the_reason(sysfs_gpio,
                                                                          orvanectl_path, sim,
                                                                          line, pin):
    result = sysfs_gpio([orvanectl_path, "--uart", sim.port, "events", "--any-motion", "2",
                         "--gpio", pin], line=line, timeout=30)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines()[-2:] == [
        "error: Failed to open GPIO value sysfs file for interrupt monitoring: "
        f"/sys/class/gpio/gpio{pin}/value: No such file or directory",
        f"orvanectl: could not watch GPIO {pin} for the chip's INT pin"]


# --- calibration -------------------------------------------------------------------------------


def test_calibrate_waits_for_full_calibration_and_saves_22_bytes(run_ctl, start_sim, tmp_path):
    calibrating = start_sim("--calibration", "progress:2")
    saved = tmp_path / "imu.cal"
    result = run_ctl("--uart", calibrating.port, "calibrate", "--save", str(saved),
                     "--timeout", "30")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    progress = [line for line in lines if line.startswith("calibration: ")]
    assert progress, result.stdout
    assert progress[-1] == "calibration: sys=3 gyro=3 accel=3 mag=3"
    for line in progress[:-1]:  # a hint for each sensor still short
        for sensor, hint in (("gyro", "keep still"), ("accel", "six orientations"),
                             ("mag", "figure-eight")):
            if f"{sensor}=3" not in line:
                assert hint in line
    assert lines[-2:] == ["calibrated: yes", f"saved: {saved}"]
    assert saved.stat().st_size == CALIBRATION_BYTES


def test_calibrate_gives_up_after_timeout_without_saving(run_ctl, sim, tmp_path):
    saved = tmp_path / "imu.cal"
    result = run_ctl("--uart", sim.port, "calibrate", "--timeout", "0.5", "--save", str(saved))
    assert result.returncode == 1
    assert "not fully calibrated after 0.5 s" in result.stderr
    assert result.stdout.startswith("calibration: sys=0 gyro=0 accel=0 mag=0")
    assert not saved.exists()


def test_calibrate_interrupted_stops_without_saving(spawn_ctl, output_lines, sim, tmp_path):
    saved = tmp_path / "imu.cal"
    process = spawn_ctl("--uart", sim.port, "calibrate", "--save", str(saved))
    assert output_lines(process.stdout).readline(timeout=10).startswith("calibration: ")
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=10) == 1
    assert "interrupted" in process.stderr.read().decode()
    assert not saved.exists()


def test_save_cal_file_holds_the_printed_offsets_and_loads_back(run_ctl, sim, tmp_path):
    saved = tmp_path / "imu.cal"
    result = run_ctl("--uart", sim.port, "save-cal", str(saved))
    assert result.returncode == 0, result.stderr
    data = saved.read_bytes()
    assert len(data) == CALIBRATION_BYTES
    assert result.stdout.splitlines()[0] == f"saved: {saved}"
    assert printed_offsets(result.stdout) == offsets_from_bytes(data)
    assert "not fully calibrated" in result.stderr  # the simulated chip is not

    loaded = run_ctl("--uart", sim.port, "load-cal", str(saved))
    assert loaded.returncode == 0, loaded.stderr
    assert printed_offsets(loaded.stdout) == offsets_from_bytes(data)


def test_load_cal_puts_the_file_into_the_chip(run_ctl, sim, tmp_path):
    offsets = struct.pack("<11h", 12, -34, 56, -780, 910, -1112, 3, -2, 1, 1000, 642)
    calibration = tmp_path / "imu.cal"
    calibration.write_bytes(offsets)
    result = run_ctl("--uart", sim.port, "load-cal", str(calibration))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == f"loaded: {calibration}"
    # Printed from what the chip reads back after the load.
    assert printed_offsets(result.stdout) == offsets_from_bytes(offsets)


@pytest.mark.parametrize(
    "content, detour, complaint",
    [
        (None, "", ": No such file"),
        (bytes(10), "", " holds 10 bytes; a calibration file holds 22"),
        # A path far longer than a line of text, to an existing file: the message stays whole.
        (bytes(10), "./" * 300, " holds 10 bytes; a calibration file holds 22"),
    ],
    ids=["missing", "short", "short, long path"],
)
def test_load_cal_rejects_a_bad_file(run_ctl, sim, tmp_path, content, detour, complaint):
    calibration = tmp_path / "imu.cal"
    if content is not None:
        calibration.write_bytes(content)
    path = f"{tmp_path}/{detour}imu.cal"
    result = run_ctl("--uart", sim.port, "load-cal", path)
    assert result.returncode == 1
    assert path + complaint in result.stderr


def test_save_cal_into_a_missing_directory_fails(run_ctl, sim, tmp_path):
    target = tmp_path / "no-such-dir" / "imu.cal"
    result = run_ctl("--uart", sim.port, "--quiet", "save-cal", str(target))
    assert result.returncode == 1
    assert f"could not save the calibration to {target}" in result.stderr
    assert result.stdout == ""


# --- doctor ------------------------------------------------------------------------------------

DOCTOR_CHECKS = ["device", "chip", "consistency", "diagnostics"]


def doctor_lines(stdout):
    """{check: (status, detail)} and the verdict line."""
    *lines, verdict = stdout.splitlines()
    checks = {}
    for line in lines:
        match = re.fullmatch(r"(OK|WARN|FAIL|SKIP) +(\w+): (.+)", line)
        assert match, line
        checks[match[2]] = (match[1], match[3])
    assert list(checks) == DOCTOR_CHECKS
    return checks, verdict


def test_doctor_finds_a_healthy_chip_healthy(run_ctl, sim):
    result = run_ctl("--uart", sim.port, "doctor")
    checks, verdict = doctor_lines(result.stdout)
    assert {status for status, _ in checks.values()} == {"OK"}
    assert verdict == "verdict: healthy"
    assert result.returncode == 0


def test_doctor_flags_corrupted_answers_as_clock_stretching_trouble(run_ctl, start_sim):
    corrupting = start_sim("--corruption-rate", "0.2", "--seed", "3")
    result = run_ctl("--uart", corrupting.port, "doctor")
    checks, verdict = doctor_lines(result.stdout)
    status, detail = checks["consistency"]
    assert status in {"WARN", "FAIL"}
    assert "clock stretching" in detail
    assert verdict.startswith("verdict: problems found") and "consistency" in verdict
    assert result.returncode == 1


@pytest.mark.parametrize("fault, finding, usable", [
    (["--self-test-fail", "mag,gyro"],
     "BNO055 answered (CHIP_ID 0xA0) and came up in NDOF, but self-test failed: magnetometer, "
     "gyroscope; a part failing again after a power cycle is damaged (a magnetometer may also "
     "be near a strong magnet)", True),
    (["--system-error", "1"],
     "BNO055 answered (CHIP_ID 0xA0), but its bring-up failed: BNO055 system error 1: "
     "peripheral initialization error", False),
], ids=["self-test", "system error"])
def test_doctor_names_a_failed_self_test_and_a_system_error(run_ctl, start_sim, fault, finding,
                                                           usable):
    faulty = start_sim(*fault)
    result = run_ctl("--uart", faulty.port, "doctor")
    checks, verdict = doctor_lines(result.stdout)
    assert checks["chip"] == ("FAIL", finding)
    # A chip with a failed part is still configured: the bus checks run.
    assert checks["consistency"][0] == ("OK" if usable else "SKIP")
    assert verdict.startswith("verdict: problems found (chip")
    assert result.returncode == 1


def test_doctor_on_a_missing_port_fails_the_device_check(run_ctl, tmp_path):
    port = str(tmp_path / "ttyUSB9")
    result = run_ctl("--uart", port, "doctor")
    checks, verdict = doctor_lines(result.stdout)
    assert checks["device"][0] == "FAIL" and port in checks["device"][1]
    assert [checks[c][0] for c in DOCTOR_CHECKS[1:]] == ["SKIP"] * 3
    assert "device" in verdict
    assert result.returncode == 1


# --- stdout carries only the command's output --------------------------------------------------


def test_quiet_leaves_stderr_empty_on_success(run_ctl, sim):
    result = run_ctl("--quiet", "--uart", sim.port, "stream", "--count", "2", "--format", "csv")
    assert result.returncode == 0
    assert result.stderr == ""
    assert len(result.stdout.splitlines()) == 3


def test_driver_messages_go_to_stderr_prefixed_by_level(run_ctl, sim):
    result = run_ctl("--uart", sim.port, "stream", "--count", "2", "--format", "jsonl")
    assert result.returncode == 0
    assert result.stderr, "the reader announces itself at info level"
    for line in result.stderr.splitlines():
        assert re.match(r"(debug|info|warning|error): ", line), line
    for line in result.stdout.splitlines():
        json.loads(line)


@pytest.mark.parametrize("verbose", [False, True], ids=["default", "-v"])
def test_a_port_that_disappears_mid_stream_does_not_flood_stderr(start_sim, spawn_ctl,
                                                                 output_lines, tmp_path,
                                                                 verbose):
    vanishing = start_sim("--seed", "1")
    # Through a name of its own: another program may get the freed pseudo-terminal's number.
    port = tmp_path / "ttyIMU"
    port.symlink_to(vanishing.port)
    with open(tmp_path / "stderr", "w+b") as stderr:
        process = spawn_ctl(*(["-v"] if verbose else []), "--uart", str(port), "stream",
                            "--rate", "100", "--format", "csv", stderr=stderr)
        lines = output_lines(process.stdout)
        assert lines.readline(timeout=10).split(",") == STREAM_FIELDS
        assert lines.readline(timeout=5)
        vanishing.stop()
        port.unlink()
        time.sleep(2)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 0
        stderr.seek(0)
        log = stderr.read().decode().splitlines()

    failed = f"error: Failed to open UART port: {port}"
    if not verbose:
        # Each of the driver's complaints once, and how many repeats were held back.
        assert log.count(failed) == 1
        assert len(log) <= 8, log
        assert re.fullmatch(r"\(\d+ similar library warnings hidden; -v shows them\)", log[-1])
        assert int(log[-1][1:].split()[0]) > 10
        return
    # Each dropped frame tried to open the port six times (five attempts and a reopen): the
    # first failure shows, the other five are counted.
    assert log.count(failed) > 10
    repeats = [line for line in log if line.startswith("last message repeated")]
    assert set(repeats) == {"last message repeated 5 times"}
    for earlier, later in zip(log, log[1:]):
        assert earlier != later
        if later in repeats:
            assert earlier == failed


def test_stream_ends_quietly_when_the_reader_of_its_output_goes_away(spawn_ctl, output_lines, sim):
    process = spawn_ctl("--uart", sim.port, "--quiet", "stream", "--rate", "100",
                        "--format", "csv")
    lines = output_lines(process.stdout)
    assert lines.readline(timeout=10).split(",") == STREAM_FIELDS
    process.stdout.close()  # like `orvanectl stream | head -1`
    assert process.wait(timeout=10) == 0
    assert process.stderr.read() == b""


@pytest.mark.parametrize("command, limit", [
    (["stream", "--rate", "100", "--format", "csv"], 4096),
    (["events", "--any-motion", "2", "--rate", "100", "--format", "csv"], 20),  # the 1st event
], ids=["stream", "events"])
def test_output_into_a_file_that_cannot_grow_fails_with_the_reason(orvanectl_path, start_sim,
                                                                   tmp_path, command, limit):
    sim = start_sim("--motion", "still", "--script", THREE_SHAKES)
    with open(tmp_path / "out", "wb") as out:
        result = subprocess.run(
            [orvanectl_path, "--uart", sim.port, *command], stdout=out, stderr=subprocess.PIPE,
            text=True, timeout=60, stdin=subprocess.DEVNULL,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == "orvanectl: writing the output failed: File too large"


# --- the I2C bus (an emulated i2c-dev node) ---------------------------------------------------


@pytest.fixture(scope="module")
def i2c_sim(start_sim):
    """The simulated chip on an emulated /dev/i2c-1 (through umockdev)."""
    return start_sim("--i2c", "--seed", "1")


@pytest.mark.parametrize("address", ["28", "0x28"])  # a bare number as i2cdetect shows it
def test_info_over_i2c_shows_the_node_and_address(run_ctl, i2c_sim, address):
    result = run_ctl("--i2c", i2c_sim.port, "--address", address, "info", through=i2c_sim)
    assert result.returncode == 0, result.stderr
    info = key_values(result.stdout)
    assert list(info) == [key if key != "baud" else "address" for key in INFO_KEYS]
    assert (info["bus"], info["device"], info["address"]) == ("i2c", i2c_sim.port, "0x28")
    assert (info["begin"], info["mode"]) == ("ok", "NDOF")


def test_the_self_test_and_system_error_states_read_the_same_through_i2c_tools(start_sim):
    faulty = start_sim("--i2c", "--self-test-fail", "acc", "--system-error", "9")
    answers = []
    for register in ("0x36", "0x39", "0x3A"):  # ST_RESULT, SYS_STATUS, SYS_ERR
        command, env = faulty.client(["i2cget", "-y", "1", "0x28", register])
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result.stderr
        answers.append(result.stdout.strip())
    assert answers == ["0x0e", "0x01", "0x09"]


def test_doctor_on_the_pi_field_profile_says_what_to_change_on_that_board(run_ctl, start_sim):
    board = start_sim("--field", "pi-i2c", "--i2c", "--seed", "3")
    result = run_ctl("--i2c", board.port, "doctor", through=board)
    checks, _ = doctor_lines(result.stdout)
    status, detail = checks["consistency"]
    assert status in {"WARN", "FAIL"}
    assert "dtparam=i2c_arm_baudrate=10000" in detail and "dtoverlay=i2c-gpio" in detail
    assert result.returncode == 1


def test_the_pi_field_profile_garbles_reads_as_i2c_tools_see_them(start_sim):
    board = start_sim("--field", "pi-i2c", "--i2c", "--corruption-rate", "0.3", "--seed", "4")
    bursts = []
    for _ in range(5):  # 21 reads of 45 bytes from CHIP_ID in each call, all constant while
        # the chip is in configuration mode
        command, env = board.client(["i2ctransfer", "-y", "1", *["w1@0x28", "0x00", "r45"] * 21])
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        if result.returncode == 0:  # 0.1 % of transactions fail too
            bursts += result.stdout.splitlines()
    truth = max(set(bursts), key=bursts.count)
    assert truth.startswith("0xa0 0xfb 0x32 0x0f")
    garbled = [b for b in bursts if b != truth]
    assert 10 <= len(garbled) <= 60  # 30 % of reads
    shapes = set()
    for burst in garbled:
        got, want = bytes.fromhex(burst.replace("0x", "")), bytes.fromhex(truth.replace("0x", ""))
        at = next(i for i in range(45) if got[i] != want[i])
        if got[at] ^ want[at] == 0x80 and got[at + 1:] == want[at + 1:]:
            shapes.add("bit7")
        elif got[at:] == b"\xff" * (45 - at) or got[at] == 0xFF:
            shapes.add("ff-run")
        elif got[at + 1:] == want[at:-1]:
            shapes.add("repeat")
        elif got[at:-1] == want[at + 1:]:
            shapes.add("shift")
        else:
            shapes.add(burst)
    # A byte lost among the zeros looks like none: only those of the first few bytes show.
    assert {"bit7", "ff-run", "repeat"} <= shapes <= {"bit7", "ff-run", "repeat", "shift"}


def test_doctor_over_i2c_checks_the_i2c_dev_node(run_ctl, i2c_sim):
    result = run_ctl("--i2c", i2c_sim.port, "doctor", through=i2c_sim)
    checks, verdict = doctor_lines(result.stdout)
    assert checks["device"] == ("OK", f"{i2c_sim.port} is readable and writable")
    assert {status for status, _ in checks.values()} == {"OK"}
    assert verdict == "verdict: healthy"
    assert result.returncode == 0


KERNEL_DRIVER_ADVICE = (
    "address 0x28 on /dev/i2c-1 is held by a kernel driver (the kernel's own bno055 driver when "
    "the board's device tree declares the chip): release it until the next boot with 'echo "
    "1-0028 | sudo tee /sys/bus/i2c/devices/1-0028/driver/unbind', and for good remove the "
    "dtoverlay= line that declares the chip from /boot/firmware/config.txt (/boot/config.txt "
    "before Bookworm), then reboot")


@pytest.fixture(scope="module")
def held_i2c_sim(start_sim):
    """The simulated chip on an emulated /dev/i2c-1 whose address a kernel driver holds."""
    return start_sim("--i2c", "--address-busy")


def test_an_address_a_kernel_driver_holds_fails_at_once_with_the_commands_to_free_it(
        run_ctl, held_i2c_sim):
    started = time.monotonic()
    result = run_ctl("--i2c", held_i2c_sim.port, "info", through=held_i2c_sim)
    assert time.monotonic() - started < 10
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "error: Failed to set I2C slave address 0x28 on /dev/i2c-1: a kernel driver is bound to "
        "it (EBUSY); unbind that driver or remove the device tree overlay that declares the chip",
        "orvanectl: " + KERNEL_DRIVER_ADVICE]


def test_doctor_fails_the_device_check_of_an_address_a_kernel_driver_holds(run_ctl,
                                                                           held_i2c_sim):
    result = run_ctl("--i2c", held_i2c_sim.port, "doctor", through=held_i2c_sim)
    checks, verdict = doctor_lines(result.stdout)
    assert checks["device"] == ("FAIL", KERNEL_DRIVER_ADVICE)
    assert [checks[c][0] for c in DOCTOR_CHECKS[1:]] == ["SKIP"] * 3
    assert verdict == "verdict: problems found (device)"


def test_doctor_over_a_garbling_i2c_bus_counts_dropped_frames_and_names_the_board_fix(
        run_ctl, start_sim):
    garbling = start_sim("--i2c", "--corruption-pattern", "pi", "--corruption-rate", "0.15",
                         "--seed", "2")
    result = run_ctl("--i2c", garbling.port, "doctor", through=garbling)
    checks, verdict = doctor_lines(result.stdout)
    status, detail = checks["diagnostics"]
    assert status == "FAIL"
    dropped = re.search(r"(\d+) frames dropped as inconsistent", detail)
    assert dropped and int(dropped[1]) > 0, detail
    for setting in ("dtparam=i2c_arm_baudrate=10000",
                    "dtoverlay=i2c-gpio,bus=3,i2c_gpio_sda=23,i2c_gpio_scl=24",
                    "--i2c /dev/i2c-3", "--uart /dev/serial0"):
        assert setting in detail
    assert verdict.startswith("verdict: problems found") and "diagnostics" in verdict
    assert result.returncode == 1


# --- nothing answers: a quick answer, one status line, Ctrl-C at once ------------------------


@pytest.fixture
def silent_port():
    """A serial port where nothing answers: a pseudo-terminal nobody serves."""
    master, slave = pty.openpty()
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


@pytest.mark.parametrize("command", ["info", "stream", "calibrate"])
def test_a_silent_serial_port_fails_within_seconds_with_the_advice(run_ctl, silent_port,
                                                                   command):
    started = time.monotonic()
    result = run_ctl("--uart", silent_port, command, timeout=60)
    assert time.monotonic() - started < 10  # the full bring-up takes minutes
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        f"orvanectl: no BNO055 answered on serial port {silent_port} at 115200 baud: check "
        "power, TX/RX (crossed), the baud rate, and that the board is strapped for its serial "
        "interface")
    assert len(result.stderr.splitlines()) <= 3, result.stderr


def test_a_chip_that_answers_but_fails_its_bring_up_is_not_called_absent(run_ctl, start_sim):
    # It answers the quick check, then never boots again after begin's software reset.
    sim = start_sim("--boot-ms", "60000")
    result = run_ctl("--uart", sim.port, "info", timeout=60)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        f"orvanectl: the BNO055 on {sim.port} answered, but its bring-up failed (the library's "
        "messages above say where; -v shows every one)")


def test_nothing_at_the_i2c_address_fails_within_seconds_with_the_advice(run_ctl, i2c_sim):
    started = time.monotonic()
    result = run_ctl("--i2c", i2c_sim.port, "--address", "0x29", "info", through=i2c_sim)
    assert time.monotonic() - started < 10  # 116 s of retries before the quick check
    assert result.returncode == 1
    assert result.stdout.splitlines()[-1] == "begin: failed"
    assert result.stderr.splitlines()[-1] == (
        f"orvanectl: no BNO055 answered at address 0x29 on {i2c_sim.port}: check power, wiring "
        "and the address (0x28, or 0x29 when the address pin is high); 'i2cdetect -y 1' lists "
        "the addresses that answer")
    assert len(result.stderr.splitlines()) <= 3, result.stderr


@pytest.mark.parametrize(
    "address, finding",
    [("0x29", "; a BNO055 answers at 0x28: use --address 0x28"),
     ("0x30", "; a BNO055 answers at 0x28: use --address 0x28")],
)
def test_doctor_says_at_which_address_the_chip_answers(run_ctl, i2c_sim, address, finding):
    started = time.monotonic()
    result = run_ctl("--i2c", i2c_sim.port, "--address", address, "doctor", through=i2c_sim)
    assert time.monotonic() - started < 10
    checks, verdict = doctor_lines(result.stdout)
    status, detail = checks["chip"]
    assert status == "FAIL"
    assert detail.startswith(f"no BNO055 answered at address {address} on {i2c_sim.port}: ")
    assert detail.endswith(finding)
    assert result.returncode == 1


def test_doctor_on_a_silent_serial_port_fails_the_chip_check_within_seconds(run_ctl,
                                                                           silent_port):
    started = time.monotonic()
    result = run_ctl("--uart", silent_port, "doctor")
    assert time.monotonic() - started < 10
    checks, _ = doctor_lines(result.stdout)
    assert checks["chip"][0] == "FAIL"
    assert checks["chip"][1].startswith(f"no BNO055 answered on serial port {silent_port}")
    assert result.returncode == 1


# Each command with what it needs besides the chip; info and doctor say where they look first.
BRING_UP_COMMANDS = [
    ("info", []), ("read", []), ("stream", []), ("record", ["--seconds", "5", "imu.csv"]),
    ("events", ["--any-motion", "0.5"]), ("view", []), ("calibrate", []),
    ("load-cal", ["cal.bin"]), ("save-cal", ["saved.bin"]), ("doctor", []),
]


@pytest.mark.parametrize("command, args", BRING_UP_COMMANDS, ids=[c for c, _ in BRING_UP_COMMANDS])
def test_the_first_ctrl_c_during_bring_up_stops_at_once_with_the_interrupted_status(
        start_sim, spawn_ctl, tmp_path, command, args):
    sim = start_sim("--seed", "1")
    (tmp_path / "cal.bin").write_bytes(bytes(22))
    process = spawn_ctl("--uart", sim.port, command, *args, cwd=tmp_path)
    try:
        # The chip answers the quick check, is reset by begin(), then falls silent: begin()
        # goes on waiting for it for seconds.
        time.sleep(0.35)
        sim.process.send_signal(signal.SIGSTOP)
        time.sleep(0.5)
        assert process.poll() is None, process.stderr.read()
        process.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        assert process.wait(timeout=30) == 130
        assert time.monotonic() - interrupted < 2
    finally:
        sim.process.send_signal(signal.SIGCONT)
    stderr = process.stderr.read().decode().splitlines()
    assert stderr[-1:] == ["orvanectl: interrupted during bring-up"]
    if command not in ("info", "doctor"):
        assert process.stdout.read() == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cal.bin"]  # no file made


# --- calibration files: checked first, with the system's reason --------------------------------


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


@pytest.mark.parametrize(
    "target, reason",
    [("no-such-dir/imu.cal", "No such file or directory"),
     ("locked/imu.cal", "Permission denied"),
     ("imu.cal/", "Is a directory")],
)
@pytest.mark.parametrize("command", ["calibrate", "save-cal"])
def test_an_unwritable_calibration_file_fails_before_anything_starts(orvanectl_path, sim,
                                                                    tmp_path, command, target,
                                                                    reason):
    (tmp_path / "locked").mkdir(mode=0o555)
    (tmp_path / "imu.cal").mkdir()
    tmp_path.chmod(0o755)
    path = str(tmp_path / target)
    args = ["calibrate", "--timeout", "3", "--save", path] if command == "calibrate" else \
        ["save-cal", path]
    started = time.monotonic()
    result = subprocess.run(
        [orvanectl_path, "--uart", sim.port, *args], capture_output=True, text=True, timeout=60,
        stdin=subprocess.DEVNULL,
        # Root may write anywhere; as nobody the locked directory is locked.
        preexec_fn=as_nobody if os.geteuid() == 0 and "locked" in target else None,
    )
    assert time.monotonic() - started < 2  # not even the chip was brought up
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        f"orvanectl: could not save the calibration to {path}: {reason}"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["imu.cal", "locked"]
    assert list((tmp_path / "locked").iterdir()) == []


def test_calibrate_save_checks_an_existing_file_without_touching_it(run_ctl, sim, tmp_path):
    saved = tmp_path / "imu.cal"
    saved.write_bytes(b"old offsets")
    result = run_ctl("--uart", sim.port, "calibrate", "--timeout", "0.5", "--save", str(saved))
    assert result.returncode == 1  # never calibrated
    assert saved.read_bytes() == b"old offsets"


# --- the live views in a real terminal ---------------------------------------------------------

TABLE_COLUMNS = {80: STREAM_FIELDS[:7], 120: STREAM_FIELDS}


def shell_command(*args):
    """A shell command line that runs orvanectl, then shows its exit status and stays open."""
    quoted = " ".join(shlex.quote(a) for a in args)
    return f"{quoted}; echo EXIT=$?; sleep 120"


def sample_lines(lines, fields):
    return [line for line in lines
            if re.fullmatch(r"\d\d:\d\d:\d\d\.\d\d\d( +-?\d+(\.\d+)?){%d}" % (len(fields) - 1),
                            line)]


@pytest.mark.parametrize("width", [80, 120])
def test_stream_view_fits_the_terminal_and_keeps_the_last_sample(terminal, orvanectl_path, sim,
                                                                 width):
    fields = TABLE_COLUMNS[width]
    view = terminal(shell_command(orvanectl_path, "--uart", sim.port, "stream", "--rate", "20"),
                    width)
    lines = view.wait_for(lambda lines: len(lines) >= 2 and sample_lines(lines, fields))
    assert lines[0].split() == fields
    assert len(lines) == 2, lines  # the header and the live line, nothing scrolled in between
    view.keys("C-c")
    lines = view.wait_for(lambda lines: lines and lines[-1].startswith("EXIT="))
    assert lines[-1] == "EXIT=0"
    assert lines[0].split() == fields
    assert len(sample_lines(lines[1:-1], fields)) == 1, lines  # the last sample stayed
    for line in lines:
        assert len(line) <= width, line


def test_stream_view_follows_a_resize(terminal, orvanectl_path, sim):
    view = terminal(shell_command(orvanectl_path, "--uart", sim.port, "stream", "--rate", "20"),
                    120)
    view.wait_for(lambda lines: sample_lines(lines, STREAM_FIELDS))
    view.resize(80)
    # The rows as shown: the terminal itself rewrapped what was drawn before the resize.
    lines = view.wait_for(lambda lines: sample_lines(lines[-1:], TABLE_COLUMNS[80]),
                          joined=False)
    assert lines[-2].split() == TABLE_COLUMNS[80]  # the narrower header, right above the line
    view.keys("C-c")


@pytest.mark.parametrize(
    "width, shown",
    [(80, "calibration: sys=0 gyro=0 accel=0 mag=0  (gyro: keep still; …)"),
     (120, "calibration: sys=0 gyro=0 accel=0 mag=0  (gyro: keep still; accel: six "
           "orientations; mag: figure-eight)")],
)
def test_calibrate_view_fits_the_terminal_and_stays_after_ctrl_c(terminal, orvanectl_path, sim,
                                                                 width, shown):
    view = terminal(shell_command(orvanectl_path, "--uart", sim.port, "calibrate"), width)
    lines = view.wait_for(lambda lines: lines and lines[-1].startswith("calibration: "))
    assert lines == [shown]
    view.keys("C-c")
    lines = view.wait_for(lambda lines: lines and lines[-1].startswith("EXIT="))
    assert lines == [shown, "orvanectl: interrupted before full calibration", "EXIT=1"]


def test_a_long_bring_up_shows_one_status_line_and_ctrl_c_ends_it(terminal, orvanectl_path,
                                                                  start_sim):
    sim = start_sim("--seed", "1")
    view = terminal(shell_command(orvanectl_path, "--uart", sim.port, "stream"), 80)
    try:
        time.sleep(0.35)
        sim.process.send_signal(signal.SIGSTOP)  # silent from begin()'s reset on
        status = f"waiting for the chip on {sim.port}… "
        lines = view.wait_for(lambda lines: lines and lines[-1].startswith(status + "2 s"))
        assert lines == [status + "2 s, Ctrl-C to stop"]
        view.keys("C-c")
        assert view.wait_for(lambda lines: lines and lines[-1].startswith("EXIT="),
                             timeout=3) == ["orvanectl: interrupted during bring-up", "EXIT=130"]
    finally:
        sim.process.send_signal(signal.SIGCONT)
