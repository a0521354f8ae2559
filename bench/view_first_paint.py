"""How long a page of `orvanectl view` takes from its request to the first drawn model: headless
Chromium (Selenium, WebGL on the CPU as in the browser tests) loads the page of a view reading
orvane-sim on a pseudo-terminal. The page notes performance.now() when it first draws the model
with an event (window.orvaneView.firstDrawnMs): milliseconds from the page's request, measured
in the browser, so Selenium's own overhead is not in it.

Each cold load has the browser's cache off, so every file (three.js's 850 KB among them) is
sent; then a reload with the cache shows what validators save (three.js's bytes on the wire and
that reload's time are in the detail).

    python3 bench/view_first_paint.py --orvanectl build/tools/orvanectl --sim build/tools/orvane-sim

Prints one JSON line on standard output; {"skipped": ...} without Chromium or Selenium.
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

from view_cpu import Process

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
THREE_JS = "/lib/three.min.js"


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    os.environ["SE_OFFLINE"] = "true"  # never look for a browser or a driver on the network
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--use-angle=swiftshader", "--enable-unsafe-swiftshader"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1280, "height": 800, "deviceScaleFactor": 1,
                            "mobile": False})
    driver.execute_cdp_cmd("Network.enable", {})
    return driver


def first_paint(driver, load, timeout=60):
    """Loads the page with `load()`; the ms from its request to the first drawn model, the
    renderer and three.js's bytes on the wire."""
    load()
    deadline = time.monotonic() + timeout
    while True:
        state = driver.execute_script(
            "const v = window.orvaneView;"
            "const three = performance.getEntriesByName(location.origin + arguments[0]);"
            "return v && v.firstDrawnMs !== null ? {ms: v.firstDrawnMs, renderer: v.renderer,"
            "  three: three.length ? three[0].transferSize : null} : null;", THREE_JS)
        if state:
            return state
        if time.monotonic() > deadline:
            raise RuntimeError(f"no model drawn within {timeout} s")
        time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvanectl", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--loads", type=int, default=None, help="cold loads (default 5)")
    parser.add_argument("--quick", action="store_true", help="one load (smoke test)")
    args = parser.parse_args()
    loads = args.loads or (1 if args.quick else 5)
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("selenium")
    if missing:
        print(json.dumps({"skipped": "needs " + ", ".join(missing)}))
        return 0

    started = []
    driver = None
    try:
        sim = Process([args.sim, "--seed", "1"])
        started.append(sim)
        port = sim.first_line()
        view = Process([args.orvanectl, "--uart", port, "view", "--listen", "127.0.0.1:0"])
        started.append(view)
        url = re.fullmatch(r"live view at (http://\S+/) \(Ctrl-C to stop\)", view.first_line())
        if not url:
            raise RuntimeError("orvanectl view printed no URL line")
        driver = browser()
        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        cold = [first_paint(driver, lambda: driver.get(url[1])) for _ in range(loads)]
        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": False})
        first_paint(driver, lambda: driver.get(url[1]))  # fills the cache
        reload = first_paint(driver, driver.refresh)
    finally:
        if driver is not None:
            driver.quit()
        for p in reversed(started):
            p.stop()

    print(json.dumps({
        "first_paint_ms": round(statistics.median(s["ms"] for s in cold), 1),
        "cold_loads_ms": [round(s["ms"], 1) for s in cold],
        "reload_first_paint_ms": round(reload["ms"], 1),
        "three_js_bytes_cold": cold[-1]["three"],
        "three_js_bytes_reload": reload["three"],
        "renderer": cold[-1]["renderer"],
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
