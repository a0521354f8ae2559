"""Fixtures for the Python suite: one simulated chip on the simulated /dev/i2c-1 per process
(umockdev serves one testbed per process), and devices on it."""

import gc

import pytest

import orvane
import orvane_testsim


@pytest.fixture(scope="session")
def sim():
    return orvane_testsim.SimBus()


@pytest.fixture
def chip(sim):
    """The simulated chip sensing in NDOF (configuration mode has no outputs to deliver)."""
    sim.set_absent(False)
    sim.set_address_busy(False)
    sim.set_calibration_status(0)
    sim.set_mode(12)
    sim.clear_transactions()
    return sim


@pytest.fixture
def device(chip):
    dev = orvane.BNO055(0x28, chip.device_path)
    yield dev
    del dev
    gc.collect()


@pytest.fixture(scope="module")
def started(sim):
    """A device brought up once for a whole module (bring-up takes most of a second)."""
    sim.set_absent(False)
    dev = orvane.BNO055(0x28, sim.device_path)
    assert dev.begin()
    yield dev
    del dev
    gc.collect()


@pytest.fixture
def unreachable():
    """A device whose bus cannot be opened: every access fails quickly. The path is outside
    /dev on purpose: umockdev's preload (0.17) keeps an entry for every failed open of a /dev
    path while a testbed is active, and aborts the process after about fifty."""
    return orvane.BNO055(device="/nonexistent/i2c-1")
