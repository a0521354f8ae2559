"""Fixtures for driving orvanectl against orvane-sim, the way a user would from a shell.

ctest passes the two programs' paths in ORVANECTL and ORVANE_SIM.
"""

import http.client
import itertools
import json
import os
import re
import select
import shutil
import signal
import subprocess
import time

import pytest


def _program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} must name the built program (ctest sets it); got {path!r}")
    return path


class LineReader:
    """Reads a child's output line by line without ever blocking past a deadline."""

    def __init__(self, stream):
        self._fd = stream.fileno()
        self._buffer = b""
        self.closed = False

    def readline(self, timeout=10.0):
        """The next line without its newline; None at end of output. Fails past `timeout`."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer and not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"no complete output line within {timeout} s (have {self._buffer!r})")
            ready, _, _ = select.select([self._fd], [], [], left)
            if ready:
                chunk = os.read(self._fd, 4096)
                self._buffer += chunk
                self.closed = not chunk
        if b"\n" not in self._buffer:
            return None
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()


def umockdev_environment():
    """The environment for a program under umockdev-wrapper: umockdev's preload library comes
    before a sanitizer runtime in an instrumented build, which AddressSanitizer must accept."""
    env = dict(os.environ)
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


class Simulator:
    """A running orvane-sim. `port` is the device it serves the chip on: a pseudo-terminal, or
    with --i2c an emulated /dev/i2c-N that only programs run through `client()` can see."""

    def __init__(self, program, args):
        self.args = args
        self.wrapper = []
        env = None
        if "--i2c" in args:
            wrapper = shutil.which("umockdev-wrapper")
            if not wrapper:
                pytest.skip("umockdev-wrapper is not installed")
            self.wrapper = [wrapper]
            env = umockdev_environment()
        self.process = subprocess.Popen(
            [*self.wrapper, program, *args],
            stdout=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            env=env,
        )
        lines = LineReader(self.process.stdout)
        port = lines.readline(timeout=10)
        if not port:
            self.stop()
            pytest.fail(f"orvane-sim {' '.join(args)} printed no port")
        self.port = port
        self.client_env = None
        if self.wrapper:
            testbed = lines.readline(timeout=10) or ""
            assert testbed.startswith("UMOCKDEV_DIR="), testbed
            self.client_env = umockdev_environment()
            self.client_env["UMOCKDEV_DIR"] = testbed.partition("=")[2]

    def client(self, command):
        """`command` and the environment to run it with so that it reaches the chip."""
        return [*self.wrapper, *command], self.client_env

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture(scope="session")
def output_lines():
    """output_lines(stream) -> a LineReader over a child's piped output."""
    return LineReader


@pytest.fixture(scope="session")
def orvanectl_path():
    return _program("ORVANECTL")


@pytest.fixture(scope="session")
def sim_path():
    return _program("ORVANE_SIM")


@pytest.fixture(scope="session")
def start_sim(sim_path):
    """start_sim(*args) -> a running simulator, stopped at the end of the session."""
    started = []

    def start(*args):
        simulator = Simulator(sim_path, list(args))
        started.append(simulator)
        return simulator

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture(scope="module")
def sim(start_sim):
    """A healthy simulated chip, not calibrated, shared by a module's tests (every orvanectl
    command resets the chip during bring-up, so they do not see each other's state)."""
    return start_sim("--seed", "1")


@pytest.fixture(scope="session")
def run_ctl(orvanectl_path):
    """run_ctl(*args, through=None) -> CompletedProcess with text stdout and stderr. Pass the
    simulator as `through` when it serves an emulated I2C bus."""

    def run(*args, timeout=60, through=None):
        command, env = [orvanectl_path, *args], None
        if through is not None:
            command, env = through.client(command)
        return subprocess.run(
            command,
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
            env=env,
        )

    return run


@pytest.fixture(scope="session")
def spawn_ctl(orvanectl_path):
    """spawn_ctl(*args) -> a running orvanectl with piped stdout and stderr, killed afterwards
    if a test left it running."""
    spawned = []

    def spawn(*args, **popen_args):
        popen_args.setdefault("stdout", subprocess.PIPE)
        popen_args.setdefault("stderr", subprocess.PIPE)
        process = subprocess.Popen(
            [orvanectl_path, *args], stdin=subprocess.DEVNULL, **popen_args
        )
        spawned.append(process)
        return process

    yield spawn
    for process in spawned:
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()


@pytest.fixture(scope="session")
def sysfs_gpio():
    """sysfs_gpio(command, line, timeout=60) -> CompletedProcess of `command` (text output) run in
    mount and host name namespaces of its own, where /sys/class is empty or, with `line`, holds
    GPIO 17 as the readers use it, its value file the host name file, which the kernel wakes with
    POLLPRI at each change: the host name changes every 100 ms while `command` runs. Past
    `timeout` what is left of it is killed and the test fails. Skips where such namespaces cannot
    be made (they need root)."""
    if subprocess.run(["unshare", "--mount", "--uts", "true"], capture_output=True).returncode:
        pytest.skip("cannot make mount and host name namespaces here (needs root)")

    def run(command, line, timeout=60):
        gpio = "/sys/class/gpio"
        script = ["mount -t tmpfs tmpfs /sys/class"]
        if line:
            script += [f"mkdir -p {gpio}/gpio17",
                       f"touch {gpio}/export {gpio}/unexport {gpio}/gpio17/direction "
                       f"{gpio}/gpio17/edge",
                       f"ln -s /proc/sys/kernel/hostname {gpio}/gpio17/value"]
        script += ['"$@" & pid=$!',
                   'i=0; while kill -0 $pid 2> /dev/null; do hostname edge$((i += 1)); sleep 0.1; '
                   'done',
                   'wait $pid']
        process = subprocess.Popen(
            ["unshare", "--mount", "--uts", "bash", "-c", "\n".join(script), "gpio", *command],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            pytest.fail(f"{command[0]} did not end within {timeout} s; stderr:\n{err}")
        return subprocess.CompletedProcess(command, process.returncode, out, err)

    return run


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="session")
def doc_files():
    """README.md and docs/*.md, the pages a user reads, as paths."""
    docs = os.path.join(ROOT, "docs")
    return [os.path.join(ROOT, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))


@pytest.fixture(scope="session")
def doc_block(doc_files):
    """doc_block(marker) -> the fenced block after the one line of README.md or docs/*.md holding
    `marker`, as tests/lean_build.sh reads it. A marker found nowhere, or twice, fails."""

    def block(marker):
        found = []
        for path in doc_files:
            with open(path, encoding="utf-8") as page:
                lines = page.read().splitlines()
            found += [(path, lines, i) for i, line in enumerate(lines) if marker in line]
        places = [f"{os.path.relpath(path, ROOT)}:{i + 1}" for path, _, i in found]
        assert len(found) == 1, f"{marker!r} should mark one block; found at {places}"
        path, lines, start = found[0]
        assert lines[start + 1].startswith("```"), f"no fenced block after {places[0]}"
        end = next((i for i in range(start + 2, len(lines)) if lines[i].startswith("```")), None)
        assert end is not None, f"the block after {places[0]} is not closed"
        return "\n".join(lines[start + 2:end]) + "\n"

    return block


@pytest.fixture(scope="session")
def user_shell(orvanectl_path, sim_path):
    """user_shell(script, cwd, env=None) -> (status, stdout, stderr) of `script` run by bash in
    `cwd` with the built orvanectl and orvane-sim first on the PATH, as a user who installed them
    would. What is left of its process group when it does not finish in time is killed."""

    def run(script, cwd, env=None, timeout=60):
        tools = {os.path.dirname(os.path.abspath(p)) for p in (orvanectl_path, sim_path)}
        env = dict(env or os.environ)
        env["PATH"] = os.pathsep.join([*tools, env["PATH"]])
        process = subprocess.Popen(["bash", "-c", script], cwd=cwd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            pytest.fail(f"did not finish within {timeout} s:\n{script}")
        return process.returncode, out, err

    return run


class Tmux:
    """A terminal of a given size: one tmux window on a private server, running `command`."""

    def __init__(self, socket, command, width, height=24):
        self._tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
        self.width = width
        subprocess.run(
            [*self._tmux, "new-session", "-d", "-x", str(width), "-y", str(height), command],
            check=True,
            timeout=10,
        )

    def screen(self, joined=True):
        """The visible lines, trailing blanks dropped. `joined`: a line the terminal wrapped
        comes back whole (capture-pane -J), so wrapping shows as a line longer than the width;
        otherwise the rows as shown."""
        result = subprocess.run(
            [*self._tmux, "capture-pane", "-p", *(["-J"] if joined else [])],
            capture_output=True, text=True, check=True, timeout=10,
        )
        lines = [line.rstrip() for line in result.stdout.splitlines()]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def wait_for(self, condition, timeout=15, joined=True):
        """The screen once `condition(lines)` holds; fails with the screen past `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.screen(joined)
            if condition(lines):
                return lines
            if time.monotonic() > deadline:
                pytest.fail("the terminal never showed what was expected:\n" + "\n".join(lines))
            time.sleep(0.1)

    def keys(self, *keys):
        subprocess.run([*self._tmux, "send-keys", *keys], check=True, timeout=10)

    def resize(self, width):
        subprocess.run([*self._tmux, "resize-window", "-x", str(width)], check=True, timeout=10)
        self.width = width

    def kill(self):
        subprocess.run([*self._tmux, "kill-server"], capture_output=True, timeout=10)


_terminal_numbers = itertools.count()


@pytest.fixture
def terminal():
    """terminal(command, width) -> a Tmux running the shell command `command`; its server is
    killed afterwards. Skips when tmux is not installed."""
    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    opened = []

    def open_terminal(command, width):
        window = Tmux(f"orvane-test-{os.getpid()}-{next(_terminal_numbers)}", command, width)
        opened.append(window)
        return window

    yield open_terminal
    for window in opened:
        window.kill()


# --- orvanectl view: a running view and its event stream, as a browser meets them ----------

URL_LINE = re.compile(r"live view at http://(\S+):(\d+)/ \(Ctrl-C to stop\)")


class View:
    """A running orvanectl view and plain HTTP requests to it."""

    def __init__(self, process, lines):
        self.process = process
        line = lines(process.stdout).readline(timeout=30)
        match = URL_LINE.fullmatch(line or "")
        assert match, f"not the URL line: {line!r}; stderr: {self._stderr_so_far()}"
        self.host, self.port = match[1], int(match[2])
        self.stderr = lines(process.stderr)

    def _stderr_so_far(self):
        return self.process.stderr.read().decode() if self.process.poll() is not None else "..."

    def connect(self, timeout=10):
        host = "127.0.0.1" if self.host == "0.0.0.0" else self.host
        return http.client.HTTPConnection(host, self.port, timeout=timeout)

    def request(self, path, method="GET", headers=None):
        """(status, headers, body) of one request on a connection of its own."""
        connection = self.connect()
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def events(self):
        return EventStream(self.connect())

    def stop(self, stop=signal.SIGINT):
        """Sends `stop`; the exit status and the seconds it took to exit."""
        start = time.monotonic()
        self.process.send_signal(stop)
        status = self.process.wait(timeout=10)
        return status, time.monotonic() - start


class EventStream:
    """One /events connection, read message by message as EventSource reads it."""

    def __init__(self, connection):
        self.connection = connection
        connection.request("GET", "/events")
        self.response = connection.getresponse()
        self.raw = []  # the data lines received, as sent

    def message(self):
        """The next message's lines (comments included); None at the end of the stream."""
        lines = []
        while True:
            line = self.response.readline()
            if not line:
                return None
            line = line.decode().rstrip("\n")
            if line:
                lines.append(line)
            elif lines:
                return lines

    def event(self):
        """The next event's JSON, skipping comments; None at the end of the stream."""
        while (lines := self.message()) is not None:
            data = [line[len("data: "):] for line in lines if line.startswith("data: ")]
            if data:
                self.raw.append(data[0])
                return json.loads("\n".join(data))
        return None

    def events_for(self, seconds):
        end = time.monotonic() + seconds
        events = []
        while time.monotonic() < end:
            events.append(self.event())
        return events

    def close(self):
        self.connection.close()


@pytest.fixture
def start_view(spawn_ctl, output_lines):
    """start_view(sim, *args) -> a View serving `sim` on a free loopback port unless `args` say
    where; stopped at the end of the test, so that the next one has the chip to itself."""
    started = []

    def start(sim, *args):
        if "--listen" not in args:
            args = (*args, "--listen", "127.0.0.1:0")
        view = View(spawn_ctl("--uart", sim.port, "view", *args), output_lines)
        started.append(view)
        return view

    yield start
    for view in started:
        if view.process.poll() is None:
            view.process.send_signal(signal.SIGTERM)
            view.process.wait(timeout=10)
