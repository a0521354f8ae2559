"""Whole interpreters: exit with readers running, and the interrupt reader on real kernel edge
notifications (a private UTS namespace, as root)."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

EXIT_WITH_READERS = textwrap.dedent(
    """
    import time
    import orvane, orvane_testsim

    sim = orvane_testsim.SimBus()
    sim.set_mode(12)  # sensing: configuration mode has no outputs to deliver
    dev = orvane.BNO055(0x28, sim.device_path)
    got = []
    assert dev.start_async_reading(500.0, got.append)
    assert dev.start_raw_async_reading(500.0, lambda r: got.append(r))
    dev.start_interrupt_driven_reading(-1, got.append)  # no GPIO here: refused
    sim.poke(0, 0x37, 0x40)  # INT_STA: any-motion, seen by every look
    assert dev.start_motion_event_polling(500.0, got.append)
    while len(got) < 20:
        time.sleep(0.001)
    # leave with every reader still running
    """
)


# A device freed inside its own callback leaves its reader thread to end on its own, here
# while the interpreter is already on its way out.
EXIT_AFTER_SELF_FREE = textwrap.dedent(
    """
    import threading
    import orvane, orvane_testsim

    sim = orvane_testsim.SimBus()
    sim.set_mode(12)  # sensing: configuration mode has no outputs to deliver
    holder = {"device": orvane.BNO055(0x28, sim.device_path)}
    dropped = threading.Event()

    def drop(record):
        if holder.pop("device", None) is not None:
            dropped.set()

    assert holder["device"].start_async_reading(500.0, drop)
    assert dropped.wait(5)
    """
)


# Daemon threads still using devices while the interpreter exits: a 50 Hz reader runs, and
# each thread named on the command line keeps doing its kind of work until the process ends.
EXIT_WITH_DAEMONS = textwrap.dedent(
    """
    import gc, sys, threading, time
    import orvane, orvane_testsim

    sim = orvane_testsim.SimBus()
    sim.set_mode(12)  # sensing: configuration mode has no outputs to deliver
    dev = orvane.BNO055(0x28, sim.device_path)
    got, laps = [], []
    assert dev.start_async_reading(50.0, got.append)

    def construct():
        while True:
            orvane.BNO055(0x28, sim.device_path)
            laps.append(1)

    def restart():
        d = orvane.BNO055(0x28, sim.device_path)
        while True:
            d.start_raw_async_reading(500.0, lambda r: None)
            d.stop_raw_async_reading()
            laps.append(1)

    def drop():
        while True:
            d = orvane.BNO055(0x28, sim.device_path)
            d.start_async_reading(500.0, lambda r: None)
            d.start_raw_async_reading(500.0, lambda r: None)
            time.sleep(0.002)
            del d  # destroyed with both readers running
            laps.append(1)

    def cycles():
        # Freed by the garbage collector on whichever thread runs it, its own reader included.
        while True:
            d = orvane.BNO055(0x28, sim.device_path)
            d.start_async_reading(500.0, lambda r: gc.collect())
            ring = [d]
            ring.append(ring)
            del d, ring
            time.sleep(0.002)
            laps.append(1)

    for work in sys.argv[1:]:
        threading.Thread(target=globals()[work], daemon=True).start()
    while len(got) < 3 or len(laps) < 20:
        time.sleep(0.002)
    """
)


# The library's messages routed to Python's logging while readers and a daemon thread keep
# logging through the exit.
EXIT_WHILE_LOGGING = textwrap.dedent(
    """
    import logging, sys, threading, time
    import orvane, orvane_testsim

    logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="%(name)s %(message)s")
    orvane.set_log_destination("logging")
    sim = orvane_testsim.SimBus()
    sim.set_mode(12)  # sensing: configuration mode has no outputs to deliver
    dev = orvane.BNO055(0x28, sim.device_path)
    got = []
    assert dev.start_async_reading(500.0, got.append)

    def complain():
        d = orvane.BNO055(0x28, sim.device_path)
        while True:
            d.load_calibration_file("/nonexistent/cal.bin")  # an error line each time
            d.start_raw_async_reading(500.0, lambda r: None)
            d.stop_raw_async_reading()

    threading.Thread(target=complain, daemon=True).start()
    while len(got) < 20:
        time.sleep(0.002)
    """
)


def run(code, *args, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout
    )


def assert_clean_exit(result, attempt):
    assert result.returncode == 0, (attempt, result.returncode, result.stderr[-2000:])
    for sign in ("Fatal", "terminate", "Segmentation"):
        assert sign not in result.stderr, (attempt, result.stderr[-2000:])


@pytest.mark.parametrize("script", [EXIT_WITH_READERS, EXIT_AFTER_SELF_FREE])
def test_the_interpreter_exits_cleanly_with_readers_running(script):
    for attempt in range(15):
        assert_clean_exit(run(script), attempt)


@pytest.mark.parametrize(
    "work",
    [["construct"], ["restart"], ["drop"], ["cycles"], ["construct", "restart", "drop", "cycles"]],
)
def test_the_interpreter_exits_cleanly_whatever_daemon_threads_do_with_devices(work):
    for attempt in range(20):
        try:
            result = run(EXIT_WITH_DAEMONS, *work, timeout=30)
        except subprocess.TimeoutExpired:
            result = None
        assert result is not None, "attempt %d: the interpreter hung at exit" % attempt
        assert_clean_exit(result, attempt)


# A daemon thread inside begin() while the interpreter exits: on a chip that never answers
# (begin() would poll for about two minutes), or on one that answers, where begin() ends
# somewhere around the exit (after the delay given, in seconds, the main thread leaves).
EXIT_DURING_BEGIN = textwrap.dedent(
    """
    import sys, threading, time
    import orvane, orvane_testsim

    absent, delay = sys.argv[1] == "absent", float(sys.argv[2])
    sim = orvane_testsim.SimBus()
    sim.set_absent(absent)
    dev = orvane.BNO055(0x28, sim.device_path)
    entered = threading.Event()

    def bring_up():
        entered.set()
        dev.begin()

    threading.Thread(target=bring_up, daemon=True).start()
    assert entered.wait(10)
    time.sleep(delay)
    print("leaving at", time.monotonic(), flush=True)
    """
)


@pytest.mark.parametrize("chip", ["absent", "present"])
def test_the_interpreter_exits_at_once_while_a_daemon_thread_is_inside_begin(chip):
    # begin() takes about 0.8 s on a chip that answers: the exit falls before, at and after
    # its end.
    for attempt, delay in enumerate([0.1, 0.5, 0.7, 0.75, 0.8, 0.85, 0.9, 1.2]):
        try:
            result = run(EXIT_DURING_BEGIN, chip, str(delay), timeout=30)
        except subprocess.TimeoutExpired:
            result = None
        ended = time.monotonic()
        assert result is not None, "attempt %d: the exit waited for begin()" % attempt
        assert_clean_exit(result, attempt)
        leaving = float(result.stdout.split("leaving at")[1])
        assert ended - leaving < 5, "attempt %d: the exit took %.1f s" % (attempt, ended - leaving)


# An exit function registered before the module is imported runs after the module's own.
START_AFTER_EXIT_HOOK = textwrap.dedent(
    """
    import atexit

    def late():
        dev = orvane.BNO055(0x28, sim.device_path)
        print("started:", dev.start_async_reading(50.0, print),
              dev.start_raw_async_reading(50.0, print),
              dev.start_interrupt_driven_reading(-1, print),
              dev.start_motion_event_polling(50.0, print))
        dev.stop_async_reading()  # harmless

    atexit.register(late)
    import orvane, orvane_testsim
    sim = orvane_testsim.SimBus()
    """
)


def test_the_interpreter_exits_cleanly_while_messages_go_to_python_logging():
    for attempt in range(15):
        try:
            result = run(EXIT_WHILE_LOGGING, timeout=30)
        except subprocess.TimeoutExpired:
            result = None
        assert result is not None, "attempt %d: the interpreter hung at exit" % attempt
        assert_clean_exit(result, attempt)
        assert "orvane Starting background async reading thread..." in result.stdout
        assert "orvane Failed to open calibration file for reading: /nonexistent" in result.stdout


def test_readers_are_refused_once_the_interpreter_is_exiting():
    result = run(START_AFTER_EXIT_HOOK)
    assert_clean_exit(result, 0)
    assert "started: False False False False" in result.stdout


GPIO_EDGES = textwrap.dedent(
    """
    import ctypes, os, socket, sys, time

    # Host name changes raise POLLPRI on /proc/sys/kernel/hostname, as a GPIO edge does on its
    # value file; a private UTS namespace keeps them to this process.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x04000000) != 0:  # CLONE_NEWUTS
        print("a private UTS namespace was refused"); sys.exit(77)

    import orvane, orvane_testsim

    # Under the testbed, /sys is served from its directory: the gpio tree goes there.
    sim = orvane_testsim.SimBus()
    sim.set_mode(12)  # sensing: configuration mode has no outputs to deliver
    gpio = os.path.join(sim.testbed_root, "sys/class/gpio")
    os.makedirs(os.path.join(gpio, "gpio17"))
    for name in ("export", "unexport", "gpio17/direction", "gpio17/edge"):
        open(os.path.join(gpio, name), "w").close()
    os.symlink("/proc/sys/kernel/hostname", os.path.join(gpio, "gpio17/value"))

    def value_file_open():
        fds = "/proc/self/fd"
        links = []
        for fd in os.listdir(fds):
            try:
                links.append(os.readlink(os.path.join(fds, fd)))
            except OSError:
                pass
        return "/proc/sys/kernel/hostname" in links

    dev = orvane.BNO055(0x28, sim.device_path)
    got = []
    assert dev.start_interrupt_driven_reading(gpio_pin=17, callback=got.append)
    end = time.monotonic() + 5
    while not value_file_open():
        assert time.monotonic() < end, "the reader never opened the value file"
        time.sleep(0.005)
    time.sleep(0.05)
    for n in range(1, 4):
        socket.sethostname("edge%d" % n)
        end = time.monotonic() + 5
        while len(got) < n and time.monotonic() < end:
            time.sleep(0.002)
        assert len(got) == n, (n, len(got))
    dev.stop_interrupt_driven_reading()
    assert all(type(r) is orvane.RawSensorData for r in got)
    with open(os.path.join(gpio, "unexport")) as f:
        assert f.read() == "17"
    print("edges delivered:", len(got))
    """
)


def test_the_interrupt_reader_delivers_raw_data_on_each_edge():
    result = run(GPIO_EDGES)
    if result.returncode == 77:
        pytest.skip("GPIO edges need root: " + result.stdout.strip())
    assert result.returncode == 0, result.stdout + result.stderr[-2000:]
    assert "edges delivered: 3" in result.stdout


# A process forks while a reader or a stream of its device runs, and the child does what the
# command line says before leaving the normal way; the parent waits for it up to a bound and
# its own reader runs on.
FORK_WHILE_READING = textwrap.dedent(
    """
    import ctypes, gc, logging, os, sys, time
    import orvane, orvane_testsim

    feed, child_does = sys.argv[1:3]
    if "logging" in sys.argv[3:]:
        logging.basicConfig(stream=sys.stderr, level=logging.INFO)
        orvane.set_log_destination("logging")  # messages through the module's pump thread
    sim = orvane_testsim.SimBus()
    sim.set_mode(12)  # sensing: configuration mode has no outputs to deliver
    dev = orvane.BNO055(0x28, sim.device_path)
    got = []
    stream = None
    if feed == "stream":
        stream = dev.stream(500)
    else:
        assert dev.start_async_reading(500.0, got.append)

    def count():
        if stream is not None:
            sample = stream.pop(timeout=0.01)
            if sample is not None:
                got.append(sample)
        return len(got)

    while count() < 5:
        time.sleep(0.001)

    pid = os.fork()
    if pid == 0:
        # The simulated bus is the parent's (its server thread stayed there): a reference that is
        # never dropped keeps the child's exit from tearing it down.
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(sim))
        if child_does == "stop":
            dev.stop_async_reading()
        elif child_does == "close":
            stream.close()
            assert stream.ended
            list(stream)  # what was queued, then the end
            assert stream.pop(timeout=None) is None
        elif child_does == "destroy":
            del dev
            gc.collect()
            if stream is not None:
                assert stream.ended
        sys.exit(0)  # the exit hook and finalisation, as at the end of a script

    end = time.monotonic() + 20
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > end:
            os.kill(pid, 9)
            print("the child hung"); sys.exit(3)
        time.sleep(0.005)
    before = count()
    while count() < before + 5:  # the parent's reader runs on
        time.sleep(0.001)
    print("parent reads on")
    """
)


@pytest.mark.parametrize(
    "feed, child_does, extra",
    [
        ("callback", "exit", ""),
        ("callback", "stop", "logging"),
        ("callback", "destroy", ""),
        ("stream", "exit", "logging"),
        ("stream", "close", ""),
        ("stream", "destroy", ""),
    ],
)
def test_a_child_of_fork_leaves_normally_whatever_ran_in_its_parent(feed, child_does, extra):
    for attempt in range(3):
        result = run(FORK_WHILE_READING, feed, child_does, extra, timeout=60)
        assert result.returncode == 0 and "parent reads on" in result.stdout, (
            attempt,
            result.returncode,
            result.stdout,
            result.stderr[-2000:],
        )
