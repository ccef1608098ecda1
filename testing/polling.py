"""Waiting in Python tests for a state another process reaches, by asking again until it holds."""

import time


def wait_until(predicate, limit=10):
    """Asks `predicate` every 20 ms until it answers true or `limit` seconds have passed; returns
    its last answer, so a caller can assert on it."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()
