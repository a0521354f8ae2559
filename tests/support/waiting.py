"""Waiting in real time for what another thread or process does: the Python suite's and the
tools suite's one wait helper (pytest finds it through `pythonpath` in pyproject.toml)."""

import time


def wait_for(condition, timeout=5.0):
    """True as soon as `condition()` holds; False once `timeout` seconds have passed."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True
