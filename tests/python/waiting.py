"""Waiting in real time for what a reader thread does."""

import time


def wait_for(condition, timeout=5.0):
    """True as soon as `condition()` holds; False once `timeout` seconds have passed."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True
