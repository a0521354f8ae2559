"""orvanectl view as a browser meets it: the URL line, the page's files, the event stream and
/info over plain HTTP (Python's own client, nothing of ours), against orvane-sim on a
pseudo-terminal. The page itself is driven in a real browser by test_view_browser.py.
"""

import json
import math
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import View

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VIEW_DIR = os.path.join(ROOT, "tools", "orvanectl", "view")
THREE_JS = "/usr/share/javascript/three/three.min.js"
MAX_PAGES = 16

EVENT_KEYS = ["t", "timestamp_ns", "sequence", "missed", "quat", "euler", "accel", "linear_accel",
              "gravity", "mag", "gyro", "temp", "calibration", "diagnostics", "rate_hz"]


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(orvane VERSION (\S+)", cmake.read())[1]


def euler_degrees(q):
    """Roll, pitch and yaw as orvanectl stream computes them from the quaternion."""
    w, x, y, z = q["w"], q["x"], q["y"], q["z"]
    roll = math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
    pitch = math.asin(max(-1.0, min(1.0, 2 * (w * y - z * x))))
    yaw = math.degrees(math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))) % 360
    return math.degrees(roll), math.degrees(pitch), yaw


def cpu_seconds(pid):
    """utime + stime of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds):
    """The share of one CPU the process used over the next `seconds`."""
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / (time.monotonic() - start)


def listening_addresses(pid):
    """The (address, port) pairs the process listens on, read from /proc: the kernel's view."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    found = []
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with open(f"/proc/{pid}/net/{table}") as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                if fields[3] != "0A" or fields[9] not in inodes:  # 0A: LISTEN
                    continue
                address, port = fields[1].split(":")
                raw = bytes.fromhex(address)
                # /proc shows the address as 32-bit words in host order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.append((socket.inet_ntop(family, raw), int(port, 16)))
    return found


# --- the event stream --------------------------------------------------------------------------


def test_events_carry_every_key_at_the_display_rate_with_the_simulators_values(start_sim,
                                                                              start_view):
    still = start_sim("--motion", "still", "--calibration", "full")
    view = start_view(still, "--display-rate", "20")
    stream = view.events()
    assert stream.response.status == 200
    assert stream.response.getheader("Content-Type") == "text/event-stream"
    assert stream.response.getheader("Cache-Control") == "no-cache"
    assert stream.message() == ["retry: 1000"]

    events = stream.events_for(3)
    assert 30 <= len(events) <= 66  # 20 a second
    for event in events:
        assert list(event) == EVENT_KEYS
        assert event["quat"] == {"w": 1.0, "x": 0.0, "y": 0.0, "z": 0.0}
        assert event["euler"] == {"roll": 0.0, "pitch": 0.0, "yaw": 0.0}
        assert event["accel"] == event["gravity"] == [0.0, 0.0, 9.81]
        assert event["linear_accel"] == event["gyro"] == [0.0, 0.0, 0.0]
        assert event["mag"] == [20.0, 0.0, -40.0]
        assert event["temp"] == 25
        assert event["calibration"] == {"sys": 3, "gyro": 3, "accel": 3, "mag": 3, "hint": ""}
        assert event["diagnostics"] == {"write_failures": 0, "read_failures": 0,
                                        "reconnect_attempts": 0}
    # Each event is a newer sample: 100 a second read, about every fifth shown.
    sequences = [e["sequence"] for e in events]
    assert sequences == sorted(set(sequences))
    assert 3 <= (sequences[-1] - sequences[0]) / (len(events) - 1) <= 7
    # Samples read and cycles missed (a busy machine makes the reader miss some) add up to the
    # reader's 100 cycles a second.
    first, last = events[0], events[-1]
    missed = [e["missed"] for e in events]
    assert missed == sorted(missed)
    cycles = last["sequence"] - first["sequence"] + last["missed"] - first["missed"]
    assert cycles == pytest.approx(100 * (last["t"] - first["t"]), rel=0.05, abs=3)
    # t counts seconds since the start on the samples' own clock.
    for event in events[1:]:
        assert event["t"] - first["t"] == pytest.approx(
            (event["timestamp_ns"] - first["timestamp_ns"]) * 1e-9, abs=2e-6)
    assert 0 < first["t"] < events[-1]["t"] < first["t"] + 4
    assert events[-1]["rate_hz"] == pytest.approx(100, abs=30)
    stream.close()


def test_a_turning_chip_shows_consistent_angles_and_vectors(sim, start_view):
    view = start_view(sim)
    stream = view.events()
    events = stream.events_for(1.5)
    quaternions = {json.dumps(e["quat"], sort_keys=True) for e in events}
    assert len(quaternions) > 10  # it turns
    for event in events:
        q = event["quat"]
        assert math.hypot(q["w"], q["x"], q["y"], q["z"]) == pytest.approx(1, abs=1e-3)
        assert list(event["euler"].values()) == pytest.approx(euler_degrees(q), abs=0.01)
        # The chip's gravity and linear acceleration add up to the acceleration.
        for a, g, lin in zip(event["accel"], event["gravity"], event["linear_accel"]):
            assert a == pytest.approx(g + lin, abs=0.05)
        assert math.hypot(*event["gravity"]) == pytest.approx(9.81, abs=0.1)
        assert event["calibration"]["hint"] == (
            "gyro: keep still for a few seconds; accel: hold still in six orientations, each "
            "face up in turn; mag: move slowly in a figure-eight")
    stream.close()


def test_calibration_levels_rise_with_the_chip_and_the_hint_follows(start_sim, start_view):
    calibrating = start_sim("--calibration", "progress:2")
    view = start_view(calibrating)
    stream = view.events()
    seen = []
    deadline = time.monotonic() + 30
    while not seen or seen[-1]["sys"] < 3:
        assert time.monotonic() < deadline, seen[-1]
        seen.append(stream.event()["calibration"])
    assert seen[0]["sys"] < 3
    for sensor in ("sys", "gyro", "accel", "mag"):
        levels = [c[sensor] for c in seen]
        assert levels == sorted(levels) and levels[-1] == 3
        assert len(set(levels)) > 1, f"{sensor} never rose: {levels}"
    for c in seen:
        for sensor in ("gyro", "accel", "mag"):
            assert (f"{sensor}:" in c["hint"]) == (c[sensor] < 3), c
    assert seen[-1]["hint"] == ""
    stream.close()


def test_a_tick_with_no_new_sample_sends_nothing(sim, start_view):
    view = start_view(sim, "--rate", "10", "--display-rate", "50")
    stream = view.events()
    events = stream.events_for(2)
    sequences = [e["sequence"] for e in events]
    assert len(sequences) == len(set(sequences))
    assert 5 <= len(events) <= 25  # about 10 a second, not 50
    stream.close()


def test_every_page_gets_the_same_bytes(sim, start_view):
    view = start_view(sim)
    first, second = view.events(), view.events()
    first.events_for(1)
    second.events_for(1)
    by_sequence = {json.loads(raw)["sequence"]: raw for raw in first.raw}
    shared = [raw for raw in second.raw if json.loads(raw)["sequence"] in by_sequence]
    assert len(shared) >= 20
    for raw in shared:
        assert raw == by_sequence[json.loads(raw)["sequence"]]
    first.close()
    second.close()


def test_it_serves_a_chip_on_i2c_as_well(start_sim, orvanectl_path, output_lines):
    i2c = start_sim("--i2c", "--seed", "1")
    command, env = i2c.client([orvanectl_path, "--i2c", i2c.port, "view", "--listen",
                               "127.0.0.1:0"])
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        view = View(process, output_lines)
        assert json.loads(view.request("/info")[2])["bus"] == f"{i2c.port} at 0x28"
        stream = view.events()
        assert list(stream.event()) == EVENT_KEYS
        stream.close()
        assert view.stop()[0] == 0
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


# --- what is served ----------------------------------------------------------------------------


def test_info_describes_the_running_view(sim, start_view):
    view = start_view(sim, "--rate", "50", "--display-rate", "10")
    status, headers, body = view.request("/info")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert json.loads(body) == {"version": project_version(), "bus": sim.port, "rate_hz": 50,
                                "display_hz": 10, "three": os.path.exists(THREE_JS)}


def test_the_page_and_three_js_are_served_and_nothing_else(sim, start_view):
    view = start_view(sim)
    for path in ("/", "/index.html"):
        status, headers, body = view.request(path)
        assert (status, headers["Content-Type"]) == (200, "text/html; charset=utf-8")
        with open(os.path.join(VIEW_DIR, "index.html"), "rb") as page:
            assert body == page.read()
    status, headers, body = view.request("/", method="HEAD")
    assert (status, body) == (200, b"")
    for name, kind in (("view.js", "text/javascript"), ("view.css", "text/css")):
        status, headers, body = view.request("/" + name)
        path = os.path.join(VIEW_DIR, name)
        if os.path.exists(path):  # the page's files, listed before they exist
            assert (status, headers["Content-Type"]) == (200, f"{kind}; charset=utf-8")
            with open(path, "rb") as file:
                assert body == file.read()
        else:
            assert status == 404

    status, headers, body = view.request("/lib/three.min.js")
    if os.path.exists(THREE_JS):
        with open(THREE_JS, "rb") as three:
            assert (status, body) == (200, three.read())
    else:
        assert status == 404

    for path in ("/nothing", "/view", "/view/index.html", "/../index.html", "/%2e%2e/index.html",
                 "/lib/../index.html", "/lib/three.js", "/../../../../etc/passwd",
                 "/..%2f..%2f..%2fetc/passwd", "//etc/passwd", "/index.html/", "/index.html%00",
                 "/CMakeLists.txt", "/tools/orvanectl/view/index.html"):
        status, _, body = view.request(path)
        assert (status, body) == (404, b"not found\n"), path


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"])
def test_it_is_read_only(sim, start_view, method):
    view = start_view(sim)
    for path in ("/", "/events", "/info", "/nothing"):
        status, headers, _ = view.request(path, method=method)
        assert (status, headers["Allow"]) == (405, "GET, HEAD"), path


# --- where it listens --------------------------------------------------------------------------


def test_it_listens_on_127_0_0_1_port_8080_unless_told_otherwise(spawn_ctl, output_lines, sim):
    process = spawn_ctl("--uart", sim.port, "view")
    line = output_lines(process.stdout).readline(timeout=30)
    if line is None:  # the port is taken on this machine: the message names the default
        assert process.wait(timeout=10) == 1
        assert process.stderr.read().decode() == (
            "orvanectl: could not listen on 127.0.0.1:8080: Address already in use\n")
        return
    try:
        assert line == "live view at http://127.0.0.1:8080/ (Ctrl-C to stop)"
        assert listening_addresses(process.pid) == [("127.0.0.1", 8080)]
    finally:  # the chip is free for the next test
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 0
    assert "anyone who can reach" not in process.stderr.read().decode()


def test_listening_beyond_this_machine_says_so(start_view, sim):
    view = start_view(sim, "--listen", "0.0.0.0:0")
    assert view.host == "0.0.0.0"
    assert listening_addresses(view.process.pid) == [("0.0.0.0", view.port)]
    assert view.stderr.readline(timeout=10) == (
        f"orvanectl: warning: listening on 0.0.0.0:{view.port}: anyone who can reach this "
        "address and port can see the page and the sensor data")
    assert view.request("/info")[0] == 200


def test_a_port_in_use_fails_with_exit_1_naming_it(run_ctl, sim):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run_ctl("--uart", sim.port, "view", "--listen", f"127.0.0.1:{port}")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.endswith(
        f"orvanectl: could not listen on 127.0.0.1:{port}: Address already in use\n")


# --- browsers that come and go -----------------------------------------------------------------


def test_pages_that_go_away_cost_nothing_and_free_their_place(sim, start_view):
    view = start_view(sim)
    staying = view.events()
    assert staying.event() is not None
    idle = cpu_share(view.process.pid, 2)

    # Five pages come and go, each dropping its connection in the middle of the stream.
    for _ in range(5):
        leaving = view.events()
        left_at = leaving.event()["t"]
        leaving.connection.sock.shutdown(socket.SHUT_RDWR)
        leaving.close()
    # The one that stayed goes on at the display rate (its backlog read first).
    shown = 0
    while (t := staying.event()["t"]) <= left_at + 2:
        shown += t > left_at
    assert 30 <= shown <= 70
    assert cpu_share(view.process.pid, 2) < idle + 0.3  # no thread left spinning

    # The places of the pages that left are free again: 16 at once, a 17th is refused.
    pages = [staying]
    deadline = time.monotonic() + 10
    while len(pages) < MAX_PAGES:
        page = view.events()
        if page.response.status == 503:  # a page that left is not noticed yet
            page.close()
            assert time.monotonic() < deadline, f"only {len(pages)} pages could open"
            time.sleep(0.1)
            continue
        assert page.response.status == 200
        pages.append(page)
    refused = view.events()
    assert refused.response.status == 503
    assert refused.response.read() == f"already {MAX_PAGES} pages open\n".encode()
    refused.close()
    assert all(page.event() is not None for page in pages)
    assert view.request("/")[0] == 200  # the page's files are still served beside them
    for page in pages:
        page.close()


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stop_ends_every_stream_and_exits_0_at_once(sim, start_view, stop):
    view = start_view(sim)
    pages = [view.events(), view.events()]
    for page in pages:
        assert page.event() is not None
    ended = []

    def read_to_the_end(page):
        while page.event() is not None:
            pass
        ended.append(page)

    readers = [threading.Thread(target=read_to_the_end, args=(page,)) for page in pages]
    for reader in readers:
        reader.start()
    status, seconds = view.stop(stop)
    assert status == 0
    assert seconds < 2
    for reader in readers:
        reader.join(timeout=5)
    for page in pages:
        page.close()
    assert len(ended) == 2  # each stream ended properly, not cut
