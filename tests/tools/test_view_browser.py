"""orvanectl view's page in a real browser: headless Chromium driven by Selenium, the page served
by orvanectl view reading orvane-sim's chip on a pseudo-terminal. The page's state is read back
through window.orvaneView (what the model is drawn with, what the gauges show); the test reads
the server's event stream itself to know what the page should show.

Screenshots go to $ORVANE_ARTIFACTS (default build/artifacts).
"""

import math
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import ROOT, Simulator

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ARTIFACTS = os.environ.get("ORVANE_ARTIFACTS") or os.path.join(ROOT, "build", "artifacts")


def _missing_browser():
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("the Python package selenium")
    return missing


# ctest (ORVANECTL set) requires the browser; by hand without it, the module is skipped.
_MISSING = _missing_browser()
_NO_BROWSER = "the browser tests need " + ", ".join(_MISSING) + " (make deps installs them)"
if _MISSING and not os.environ.get("ORVANECTL"):
    pytest.skip(_NO_BROWSER, allow_module_level=True)


@pytest.fixture(scope="module", autouse=True)
def browser_available():
    if _MISSING:
        pytest.fail(_NO_BROWSER)


# The angle between two orientations, in degrees (q and -q are the same orientation).
def angle(a, b):
    na = math.sqrt(sum(a[k] ** 2 for k in "wxyz"))
    nb = math.sqrt(sum(b[k] ** 2 for k in "wxyz"))
    dot = abs(sum(a[k] * b[k] for k in "wxyz")) / (na * nb)
    return math.degrees(2 * math.acos(min(1.0, dot)))


IDENTITY = {"w": 1.0, "x": 0.0, "y": 0.0, "z": 0.0}


class Feed:
    """The server's event stream as the test reads it beside the page, on a thread: every event
    with the time it arrived."""

    def __init__(self, stream):
        self.events = []
        self._stream = stream
        self._lock = threading.Lock()
        self._closing = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            while (event := self._stream.event()) is not None:
                with self._lock:
                    self.events.append((time.monotonic(), event))
        except Exception:
            if not self._closing:
                raise

    def recent(self, seconds):
        """The events of the last `seconds`."""
        since = time.monotonic() - seconds
        with self._lock:
            return [event for arrived, event in self.events if arrived >= since]

    def wait(self, condition, timeout=10, what="the feed never showed what was expected"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                events = [event for _, event in self.events]
            if condition(events):
                return events
            time.sleep(0.05)
        pytest.fail(what)

    def close(self):
        if not self._closing:
            self._closing = True
            self._stream.connection.sock.shutdown(socket.SHUT_RDWR)  # ends a blocked read
            self._thread.join(timeout=5)
            self._stream.close()


@pytest.fixture
def start_sim(sim_path):
    """start_sim(*args) -> a running orvane-sim, stopped at the end of the test."""
    started = []

    def start(*args):
        started.append(Simulator(sim_path, list(args)))
        return started[-1]

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def serve(start_view):
    """serve(sim, *args) -> a running orvanectl view of `sim` (start_view's) with the test's own
    Feed of its events as `feed`."""
    feeds = []

    def start(sim, *args):
        view = start_view(sim, *args)
        view.url = f"http://127.0.0.1:{view.port}/"
        view.feed = Feed(view.events())
        feeds.append(view.feed)
        return view

    yield start
    for feed in feeds:
        feed.close()


def console_messages(driver, allowed=()):
    """The page's console warnings and errors (and the browser's own about the page), less the
    ones whose text holds one of `allowed`."""
    return [
        entry
        for entry in driver.get_log("browser")
        if entry["level"] in ("WARNING", "SEVERE")
        and not any(text in entry["message"] for text in allowed)
    ]


@pytest.fixture
def browser(request):
    """browser(block=(), arguments=()) -> a headless Chromium of 1280x800 CSS pixels with WebGL
    (SwiftShader) and these further command-line arguments; URLs matching a pattern in `block`
    fail to load. At the end of the test each one's
    screenshot is saved under ARTIFACTS."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    # Never let Selenium's driver manager look for a browser or a driver on the network.
    os.environ["SE_OFFLINE"] = "true"
    opened = []

    def open_browser(block=(), arguments=()):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         # WebGL on the CPU: headless Chromium has no GPU here.
                         "--use-angle=swiftshader", "--enable-unsafe-swiftshader", *arguments):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        opened.append(driver)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1280, "height": 800, "deviceScaleFactor": 1,
                                "mobile": False})
        if block:
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": list(block)})
        return driver

    yield open_browser
    os.makedirs(ARTIFACTS, exist_ok=True)
    name = re.sub(r"[^A-Za-z0-9_.]+", "-", request.node.name).strip("-")
    for number, driver in enumerate(opened):
        try:
            driver.save_screenshot(os.path.join(ARTIFACTS, f"view-{name}-{number}.png"))
        finally:
            driver.quit()


def page_state(driver):
    return driver.execute_script(
        "const v = window.orvaneView;"
        "return {connected: v.connected, events: v.events, last: v.last, renderer: v.renderer,"
        "        model: v.modelQuaternion(), drawn: v.drawn, gauges: v.gauges(),"
        "        reference: v.reference, hint: document.getElementById('hint').innerText,"
        "        status: document.getElementById('status').textContent};")


def wait_page(driver, condition, timeout=15, what="the page never showed what was expected"):
    deadline = time.monotonic() + timeout
    while True:
        state = page_state(driver)
        if condition(state):
            return state
        if time.monotonic() > deadline:
            pytest.fail(f"{what}; the page's state: {state}")
        time.sleep(0.1)


def open_page(driver, view):
    driver.get(view.url)
    return wait_page(driver, lambda s: s["connected"] and s["events"] > 0 and s["model"],
                     what="no events drawn on the page")


def assert_model_follows(driver, feed, looks=8, timeout=30):
    """Each time it is looked at, the model shows the orientation of the event it was drawn
    with, one the feed carried; it is drawn with `looks` different events and turns. Waits on
    what the page draws, not on time: a loaded machine draws late, not differently."""
    drawn = {}  # the model's quaternion by the time of the event drawn
    deadline = time.monotonic() + timeout
    while len(drawn) < looks or max(angle(first, q) for q in drawn.values()) <= 10:
        assert time.monotonic() < deadline, (
            f"the model was not drawn with {looks} events of the feed and turned: {drawn}")
        state = page_state(driver)
        model, event = state["model"], state["drawn"]
        # The sample's time tells the events of one server from another's.
        carried = {e["timestamp_ns"]: e["quat"] for e in feed.recent(3600)}
        if event["timestamp_ns"] in carried:
            quat = carried[event["timestamp_ns"]]
            assert event["quat"] == quat
            assert angle(model, quat) < 0.01, f"the model shows {model}, not the event's {quat}"
            drawn.setdefault(event["timestamp_ns"], model)
            first = next(iter(drawn.values()))
        time.sleep(0.1)


def coloured_pixels(driver, element_id, top=0, bottom=0):
    """How many pixels of a 2D canvas, less `top` and `bottom` CSS pixels, are drawn in a
    colour: the signals, the samples, the board; not the text, grid and background greys."""
    return driver.execute_script(
        "const [id, top, bottom] = arguments;"
        "const c = document.getElementById(id);"
        "const r = c.width / c.clientWidth;"
        "const d = c.getContext('2d')"
        "    .getImageData(0, top * r, c.width, c.height - (top + bottom) * r).data;"
        "let n = 0;"
        "for (let i = 0; i < d.length; i += 4) {"
        "  const hi = Math.max(d[i], d[i + 1], d[i + 2]), lo = Math.min(d[i], d[i + 1], d[i + 2]);"
        "  if (d[i + 3] > 64 && hi - lo > 60) n++;"
        "}"
        "return n;", element_id, top, bottom)


def wait_drawn(driver, element_id, least, what, timeout=30, **margins):
    """Waits until more than `least` pixels of the canvas are coloured: a plot has a line once
    two of its points have been drawn, which a loaded machine may not have done yet."""
    deadline = time.monotonic() + timeout
    while (n := coloured_pixels(driver, element_id, **margins)) <= least:
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: {n} coloured pixels on {element_id}")
        time.sleep(0.1)


def health_table(driver):
    """The bus health table's texts with the status and the event the page last received,
    read at once."""
    return driver.execute_script(
        "const text = (id) => document.getElementById(id).textContent;"
        "return [{rate: text('rate'), display_rate: text('display-rate'), missed: text('missed'),"
        "         write_failures: text('write-failures'), read_failures: text('read-failures'),"
        "         reconnect_attempts: text('reconnects'),"
        "         inconsistent_frames: text('inconsistent-frames'),"
        "         overruns_retried: text('overruns-retried'),"
        "         configurations_restored: text('configurations-restored'),"
        "         status: text('status')},"
        "        window.orvaneView.last];")


def shows_event(table, last):
    return table == {**table, "rate": f"{last['rate_hz']:.1f} Hz", "missed": str(last["missed"]),
                     **{key: str(value) for key, value in last["diagnostics"].items()}}


SPINNING = ("--script", "spin@0s:600s")  # 1200 °/s about the vertical for the whole test


def test_the_page_draws_the_feed_with_three_js_and_no_console_message(
        start_sim, serve, browser):
    view = serve(start_sim(*SPINNING))
    driver = browser()
    state = open_page(driver, view)

    assert state["renderer"] == "three"
    assert driver.find_element("id", "renderer-name").text.startswith("three.js r")
    assert_model_follows(driver, view.feed)
    # The plots and the magnetometer cloud are drawn, and the health table shows the feed's.
    for canvas in ("plot-accel", "plot-gyro", "plot-mag", "plot-euler"):
        # Between the labels at the top and the bottom: the signals' lines only.
        wait_drawn(driver, canvas, 40, "no lines", top=30, bottom=16)
    wait_drawn(driver, "mag-cloud", 20, "no magnetometer samples", bottom=16)
    table, last = health_table(driver)
    assert shows_event(table, last), (table, last)
    assert float(table["display_rate"].split()[0]) > 0
    # The default display rate is 30 Hz: told by the samples' own times, which a loaded
    # machine delays but does not bunch up as it does the arrivals.
    times = [event["t"] for event in view.feed.recent(3600)]
    gaps = sorted(b - a for a, b in zip(times, times[1:]))
    assert 0.02 <= gaps[len(gaps) // 2] <= 0.06, gaps  # not 10 Hz, not 100 Hz
    assert driver.find_element("id", "status").text == "connected"
    assert console_messages(driver) == []


@pytest.mark.parametrize("block, arguments, reason, browser_says", [
    # The only message is the browser's own about the blocked file.
    (["*/lib/three.min.js"], [], "three.js did not load", ["ERR_BLOCKED_BY_CLIENT"]),
    ([], ["--disable-webgl"], "WebGL is not available", []),
], ids=["three.js missing", "no WebGL"])
def test_without_three_js_or_webgl_the_canvas_renderer_draws_the_feed(
        start_sim, serve, browser, block, arguments, reason, browser_says):
    view = serve(start_sim(*SPINNING))
    driver = browser(block=block, arguments=arguments)
    state = open_page(driver, view)

    assert state["renderer"] == "canvas"
    assert driver.find_element("id", "renderer-name").text == (
        f"built-in canvas renderer ({reason})")
    assert_model_follows(driver, view.feed)
    wait_drawn(driver, "model-canvas", 1000, "no board drawn")
    assert console_messages(driver, allowed=browser_says) == []


def test_set_as_reference_shows_the_identity_and_clearing_it_the_orientation(
        start_sim, serve, browser):
    # Held still from 2 s of sensing, turned away from the start by then.
    view = serve(start_sim("--script", "rest@2s:600s"))
    view.feed.wait(lambda events: len(events) > 10 and all(
        angle(e["quat"], events[-1]["quat"]) < 1e-6 for e in events[-10:]),
        what="the simulated body never came to rest")
    held = view.feed.recent(1.0)[-1]["quat"]
    assert angle(held, IDENTITY) > 5
    driver = browser()
    state = open_page(driver, view)
    assert angle(state["model"], held) < 0.01

    driver.find_element("id", "set-reference").click()
    state = wait_page(driver, lambda s: angle(s["model"], IDENTITY) < 0.01,
                      what="the model did not show the identity after set as reference")
    assert angle(state["reference"], held) < 0.01

    driver.find_element("id", "clear-reference").click()
    state = wait_page(driver, lambda s: s["reference"] is None)
    wait_page(driver, lambda s: angle(s["model"], held) < 0.01,
              what="the model did not go back to the orientation")
    assert console_messages(driver) == []


SENSORS = ("sys", "gyro", "accel", "mag")


def test_the_gauges_and_the_hint_follow_the_calibration(start_sim, serve, browser):
    # The chip calibrates a step each time the test says so, once the page is ready.
    sim = start_sim("--calibration", "steps")
    view = serve(sim)
    driver = browser()
    open_page(driver, view)

    def levels(calibration):
        return {k: calibration[k] for k in SENSORS}

    state = page_state(driver)
    shown = [state["gauges"]]
    assert shown == [dict.fromkeys(SENSORS, 0)]
    while shown[-1] != dict.fromkeys(SENSORS, 3):
        assert len(shown) < 20, shown
        sim.process.send_signal(signal.SIGUSR1)
        events = view.feed.wait(lambda events: levels(events[-1]["calibration"]) != shown[-1],
                                what=f"the chip's calibration did not rise from {shown[-1]}")
        sent = events[-1]["calibration"]
        state = wait_page(driver, lambda s: s["gauges"] == levels(sent),
                          what=f"the gauges did not show {sent}")
        # What is shown is what the last event said (read at once).
        calibration = state["last"]["calibration"]
        assert state["gauges"] == levels(calibration)
        assert state["hint"] == (calibration["hint"].replace("; ", "\n") or "fully calibrated")
        shown.append(state["gauges"])
    # Levels only rise, through every step the chip went through.
    for before, after in zip(shown, shown[1:]):
        assert all(after[k] >= before[k] for k in after), shown
    assert len(shown) >= 10, shown
    assert state["hint"] == "fully calibrated"
    assert console_messages(driver) == []


def test_bus_health_shows_a_chip_that_stops_answering_and_comes_back(
        start_sim, serve, browser):
    view = serve(start_sim("--outage", "4:2000"))  # silent for 2 s every 4 s
    driver = browser()
    open_page(driver, view)

    def wait_status(status, what):
        deadline = time.monotonic() + 15
        while (table := health_table(driver)[0])["status"] != status:
            assert time.monotonic() < deadline, f"{what}: {table}"
            time.sleep(0.1)
        return table

    silent = wait_status("connected, no new samples", "the page did not say samples stopped")
    assert silent["display_rate"] == "0 Hz"
    wait_status("connected", "the page did not say that samples came again")
    table, last = health_table(driver)
    assert shows_event(table, last), (table, last)
    assert int(table["read_failures"]) > 0 and int(table["missed"]) > 0
    # Each counter says what it counts: the lost data is in the read failures and the samples
    # missed, whatever the reconnects say.
    assert counter_explanations(driver) == COUNTERS_EXPLAINED
    assert console_messages(driver) == []


# What the health table says each counter counts, so that a 0 is not read as "all is well".
COUNTERS_EXPLAINED = {
    "reading rate": "samples read from the chip per second",
    "display rate": "events this page received in the last second",
    "samples missed": "reader cycles that delivered no sample: a failed or late read",
    "write failures": "register writes that failed, each attempt",
    "read failures": "register and data reads that failed, each attempt: a chip that stops "
                     "answering shows here",
    "reconnect attempts": "chip resets after a single register kept failing; the data reads "
                          "never reset the chip: lost data shows in read failures and samples "
                          "missed, not here",
    "inconsistent frames": "data reads dropped because they contradicted themselves when read "
                           "again (corrupted on the bus)",
    "overruns retried": "serial requests the chip answered with a bus over-run, sent again: not "
                        "failures",
    "configurations restored": "resets of the chip the reader noticed, after which the recorded "
                               "configuration and offsets were written back",
    "temperature": "",
    "events received": "",
}


def counter_explanations(driver):
    """The health table's rows: each name with the text under it, as shown."""
    return dict(driver.execute_script(
        "return [...document.querySelectorAll('#counters th')].map((th) => {"
        "  const small = th.querySelector('small');"
        "  return [th.firstChild.textContent.trim(), small ? small.innerText.trim() : ''];"
        "});"))


def test_the_page_reconnects_after_the_server_restarts_on_the_same_port(
        start_sim, serve, browser):
    sim = start_sim(*SPINNING)
    view = serve(sim)
    driver = browser()
    open_page(driver, view)
    view.feed.close()
    assert view.stop()[0] == 0
    wait_page(driver, lambda s: not s["connected"], what="the page did not see the server go")
    assert driver.find_element("id", "status").text == "disconnected"
    before = page_state(driver)["events"]

    again = serve(sim, "--listen", f"127.0.0.1:{view.port}")
    state = wait_page(driver, lambda s: s["connected"] and s["events"] > before + 10,
                      what="the page did not reconnect")
    assert driver.find_element("id", "status").text == "connected"
    assert_model_follows(driver, again.feed)
    # The browser's own messages about the refused connections while the server was away.
    assert console_messages(driver, allowed=["/events", "ERR_CONNECTION_REFUSED"]) == []


def test_two_pages_at_once_both_follow_the_feed(start_sim, serve, browser):
    view = serve(start_sim(*SPINNING))
    pages = [browser(), browser()]
    for driver in pages:
        open_page(driver, view)
    for driver in pages:
        assert_model_follows(driver, view.feed, looks=4)
        assert console_messages(driver) == []


def test_a_page_refused_as_one_too_many_says_why_and_connects_once_there_is_room(
        start_sim, serve, browser):
    view = serve(start_sim(*SPINNING))  # the test's own feed is one of the pages
    others = [view.events() for _ in range(15)]
    try:
        assert [page.response.status for page in others] == [200] * 15
        driver = browser()
        driver.get(view.url)
        wait_page(driver, lambda s: s["status"] == "disconnected: already 16 pages open",
                  what="the page did not say why it was refused")
        others.pop().close()
        wait_page(driver, lambda s: s["status"] == "connected" and s["events"] > 0,
                  what="the page did not connect once there was room")
    finally:
        for page in others:
            page.close()
    # The browser's own messages about the refused requests.
    assert console_messages(driver, allowed=["/events", "503"]) == []
