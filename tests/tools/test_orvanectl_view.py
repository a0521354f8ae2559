"""orvanectl view as a browser meets it: the URL line, the page's files, the event stream and
/info over plain HTTP (Python's own client, nothing of ours), against orvane-sim on a
pseudo-terminal. The page itself is driven in a real browser by test_view_browser.py.
"""

import json
import math
import os
import re
import select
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

    # 20 a second, told by the samples' own times (a loaded machine bunches the arrivals).
    events = stream.events_for(3)
    gaps = sorted(b["t"] - a["t"] for a, b in zip(events, events[1:]))
    assert len(events) >= 10 and 0.035 <= gaps[len(gaps) // 2] <= 0.075, gaps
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
                                        "reconnect_attempts": 0, "inconsistent_frames": 0,
                                        "overruns_retried": 0, "configurations_restored": 0}
    # Each event is a newer sample: 100 a second read, about every fifth shown.
    sequences = [e["sequence"] for e in events]
    assert sequences == sorted(set(sequences))
    assert 2 <= (sequences[-1] - sequences[0]) / (len(events) - 1) <= 7
    # Samples read and cycles missed (a busy machine makes the reader miss some) add up to the
    # reader's 100 cycles a second.
    first, last = events[0], events[-1]
    missed = [e["missed"] for e in events]
    assert missed == sorted(missed)
    # After a cycle that overran the schedule starts again from then, so the part of a period
    # it overran by is in neither count: a loaded machine falls a little short, never over.
    cycles = last["sequence"] - first["sequence"] + last["missed"] - first["missed"]
    expected = 100 * (last["t"] - first["t"])
    assert 0.75 * expected - 3 <= cycles <= 1.05 * expected + 3, (cycles, expected)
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
    # As many events from each, however fast the machine makes them: the second's wait for it.
    for stream in (first, second):
        for _ in range(40):
            assert stream.event() is not None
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


@pytest.mark.parametrize("path, name", [
    ("/", os.path.join(VIEW_DIR, "index.html")),
    ("/view.js", os.path.join(VIEW_DIR, "view.js")),
    ("/view.css", os.path.join(VIEW_DIR, "view.css")),
    ("/lib/three.min.js", THREE_JS),
], ids=["index.html", "view.js", "view.css", "three.js"])
def test_files_are_sent_as_stored_with_validators_so_that_a_reload_gets_304(
        sim, start_view, path, name):
    if not os.path.exists(name):
        pytest.skip(f"{name} is not installed")
    view = start_view(sim)
    with open(name, "rb") as file:
        stored = file.read()
    # A browser offers compression; the file comes as it is stored, with no work per request.
    status, headers, body = view.request(path, headers={"Accept-Encoding": "br, gzip, deflate"})
    assert (status, body) == (200, stored)
    assert headers["Content-Encoding"] is None
    assert headers["Content-Length"] == str(len(stored))
    assert headers["Cache-Control"] == "no-cache"
    etag, modified = headers["ETag"], headers["Last-Modified"]
    assert etag.startswith('"') and etag.endswith('"')
    assert modified == time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                     time.gmtime(int(os.stat(name).st_mtime)))
    for validators in ({"If-None-Match": etag}, {"If-None-Match": f'"other", W/{etag}'},
                       {"If-Modified-Since": modified}):
        status, headers, body = view.request(path, headers=validators)
        assert (status, body, headers["ETag"]) == (304, b"", etag), validators
    for validators in ({"If-None-Match": '"other"'},
                       {"If-Modified-Since": "Thu, 01 Jan 1970 00:00:00 GMT"}):
        status, _, body = view.request(path, headers=validators)
        assert (status, body) == (200, stored), validators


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
    # (A loaded machine may make the bring-up retry first, with warnings of its own.)
    lines = [view.stderr.readline(timeout=10)]
    while lines[-1] and not lines[-1].startswith("orvanectl: warning: listening"):
        lines.append(view.stderr.readline(timeout=10))
    assert lines[-1] == (
        f"orvanectl: warning: listening on 0.0.0.0:{view.port}: anyone who can reach this "
        "address and port can see the page and the sensor data"), lines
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


def test_loopback_in_any_spelling_gets_no_warning(start_view, sim):
    view = start_view(sim, "--listen", "127.1:0")
    assert listening_addresses(view.process.pid) == [("127.0.0.1", view.port)]
    assert view.request("/info")[0] == 200
    assert view.stop()[0] == 0
    assert "anyone who can reach" not in view.process.stderr.read().decode()


def test_an_address_that_is_not_one_fails_saying_so(run_ctl, sim):
    result = run_ctl("--uart", sim.port, "view", "--listen", "256.0.0.1:0")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "orvanectl: could not listen on 256.0.0.1:0: not an IPv4 address (four numbers "
        "of 0 to 255, e.g. 127.0.0.1)\n")


def test_a_second_view_on_the_same_port_fails_with_address_in_use(start_sim, start_view,
                                                                   run_ctl):
    first = start_view(start_sim("--seed", "1"))
    other = start_sim("--seed", "2")
    result = run_ctl("--uart", other.port, "view", "--listen", f"127.0.0.1:{first.port}",
                     timeout=30)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.endswith(
        f"orvanectl: could not listen on 127.0.0.1:{first.port}: Address already in use\n")
    assert first.request("/info")[0] == 200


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
    # The one that stayed goes on at the display rate (its backlog read first), told by the
    # samples' own times: a loaded machine's reader misses some, but shows no more than 30 Hz.
    shown = []
    while (t := staying.event()["t"]) <= left_at + 2:
        if t > left_at:
            shown.append(t)
    gaps = sorted(b - a for a, b in zip(shown, shown[1:]))
    assert 5 <= len(shown) <= 70 and 0.02 <= gaps[len(gaps) // 2] <= 0.06, shown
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



# --- clients that misbehave --------------------------------------------------------------------


def raw_request(view, data, timeout=10):
    """A socket to the view that has sent `data`."""
    client = socket.create_connection(("127.0.0.1", view.port), timeout=timeout)
    client.sendall(data)
    return client


def read_all(client):
    """Everything the server sends until it closes the connection."""
    received = b""
    while chunk := client.recv(65536):
        received += chunk
    return received


def test_events_over_http_1_0_are_not_chunked_and_end_with_the_connection(sim, start_view):
    view = start_view(sim)
    client = raw_request(view, b"GET /events HTTP/1.0\r\n\r\n")
    received = b""
    while received.count(b"data: ") < 3:
        received += client.recv(65536)
    head, _, body = received.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == "HTTP/1.0 200 OK"
    assert "Content-Type: text/event-stream" in lines
    assert not any(line.lower().startswith(("transfer-encoding", "content-length"))
                   for line in lines)
    # The messages themselves, with no chunk sizes between them.
    assert body.startswith(b"retry: 1000\n\ndata: {")
    for message in body.split(b"\n\n")[1:-1]:
        assert message.startswith(b"data: {") and message.endswith(b"}"), message
    assert view.stop()[0] == 0
    rest = read_all(client)
    assert rest == b"" or rest.endswith(b"\n\n")  # ended by the close, after whole messages
    client.close()


def test_clients_sending_their_request_slowly_hold_up_no_one_and_are_cut_at_5_s(
        sim, start_view):
    view = start_view(sim)
    head = b"GET /info HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 100
    slow = [raw_request(view, b"") for _ in range(24)]
    opened = time.monotonic()
    cut = {}
    sent = 0
    while len(cut) < len(slow):
        assert time.monotonic() < opened + 60, "the slow clients were never cut"
        # A byte every 0.25 s from each: never a whole head.
        for client in slow:
            if client in cut:
                continue
            try:
                client.sendall(head[sent % len(head):][:1])
            except OSError:
                cut[client] = time.monotonic()
        sent += 1
        if sent in (4, 8):  # meanwhile, everyone else is answered
            assert view.request("/info")[0] == 200
            stream = view.events()
            assert stream.event() is not None
            stream.close()
        time.sleep(0.25)
        for client in slow:
            if client not in cut and select.select([client], [], [], 0)[0]:
                cut[client] = time.monotonic()
    for client in slow:
        assert cut[client] - opened >= 5
        answer = read_all(client) if client.fileno() >= 0 else b""
        if answer:  # unless the close overtook it
            assert answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), answer
            assert answer.endswith(b"\r\n\r\nrequest headers not complete within 5000 ms\n")
        client.close()


def test_beyond_32_requests_being_read_a_newcomer_closes_the_one_waiting_longest(
        sim, start_view):
    view = start_view(sim)
    silent = []
    for _ in range(40):  # each taken before the next comes
        silent.append(raw_request(view, b""))
        assert view.request("/info")[0] == 200
    # Each request beyond 32 closed the connection that had waited longest (or the deadline
    # did, on a slow machine): the first ones, and at most 31 are still being read.
    still_read = [not select.select([client], [], [], 0)[0] for client in silent]
    waiting = sum(still_read)
    assert still_read == [False] * (40 - waiting) + [True] * waiting
    assert waiting <= 31
    for client in silent:
        client.close()


def test_a_stop_closes_the_connections_of_slow_clients_at_once(sim, start_view):
    view = start_view(sim)
    silent = raw_request(view, b"")
    slow = raw_request(view, b"GET / HTTP/1.1\r\nHost")
    time.sleep(0.5)  # the server has taken both
    status, seconds = view.stop()
    assert status == 0
    assert seconds < 5
    for client in (silent, slow):
        assert read_all(client) == b""
        client.close()


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+) kB", status.read())[1])


def test_request_headers_over_8_kib_get_431_and_take_no_memory(sim, start_view):
    view = start_view(sim)
    assert view.request("/")[0] == 200
    before = vm_rss_kib(view.process.pid)
    line = b"X-Large: " + b"a" * 1000 + b"\r\n"
    answers = []

    def send_large_head():
        client = raw_request(view, b"GET / HTTP/1.1\r\n")
        sender = threading.Thread(target=lambda: _send_until_refused(client, line, 20 << 20))
        sender.start()
        received = b""
        try:
            while chunk := client.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        sender.join()
        client.close()
        answers.append(received)

    clients = [threading.Thread(target=send_large_head) for _ in range(8)]
    for client in clients:
        client.start()
    for client in clients:
        client.join(timeout=60)
    assert len(answers) == 8
    for answer in answers:
        assert answer == (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                          b"Content-Type: text/plain; charset=utf-8\r\nContent-Length: 39\r\n"
                          b"Connection: close\r\n\r\nrequest headers larger than 8192 bytes\n")
    assert vm_rss_kib(view.process.pid) < before + 8 * 1024
    assert view.request("/info")[0] == 200


def _send_until_refused(client, line, limit):
    try:
        for _ in range(limit // len(line)):
            client.sendall(line)
    except OSError:
        pass  # the server closed after its answer
