"""The records and enums: constructors, attributes, printed forms and enum behaviour."""

import gc
import math

import pytest

import orvane


@pytest.mark.parametrize(
    "value, text",
    [
        (orvane.Vector3(), "<Vector3 x=0.000000 y=0.000000 z=0.000000>"),
        (orvane.Vector3(-1.5, 1e-7, 12.25), "<Vector3 x=-1.500000 y=0.000000 z=12.250000>"),
        (orvane.Quaternion(), "<Quaternion w=1.000000 x=0.000000 y=0.000000 z=0.000000>"),
        (orvane.AllData(),
         "<AllData accel=(0.000000,0.000000,0.000000) mag=(0.000000,0.000000,0.000000) "
         "gyro=(0.000000,0.000000,0.000000) euler=(0.000000,0.000000,0.000000) "
         "linear_accel=(0.000000,0.000000,0.000000) gravity=(0.000000,0.000000,0.000000) "
         "quat=(1.000000,0.000000,0.000000,0.000000) temp=0>"),
        (orvane.Vector3(x=math.inf, y=-math.inf), "<Vector3 x=inf y=-inf z=0.000000>"),
    ],
)
def test_printed_forms(value, text):
    assert repr(value) == text
    assert str(value) == text


def test_vector_fields_are_single_precision_and_keyword_constructible():
    assert orvane.Vector3(x=0.1).x == 0.10000000149011612
    v = orvane.Vector3(z=2)
    assert (v.x, v.y, v.z) == (0.0, 0.0, 2.0)
    q = orvane.Quaternion(0.5, y=1)
    assert (q.w, q.x, q.y, q.z) == (0.5, 0.0, 1.0, 0.0)
    with pytest.raises(TypeError):
        orvane.Vector3("a")
    assert orvane.Vector3(1, 2, 3) != orvane.Vector3(1, 2, 3)  # no equality for records


def test_records_without_a_constructor_refuse_construction():
    for cls in (orvane.CalibrationStatus, orvane.Diagnostics, orvane.RawSensorData):
        with pytest.raises(TypeError):
            cls()


def test_integer_fields_keep_their_range():
    d = orvane.AllData()
    d.temp = 127
    d.temp = -128
    for bad in (128, -129, "1"):
        with pytest.raises(TypeError):
            d.temp = bad
    assert d.temp == -128
    with pytest.raises(TypeError):
        d.accel = 1.0


def test_calibration_status_from_a_device(unreachable, started):
    status = started.get_calibration_status()
    assert isinstance(status, orvane.CalibrationStatus)
    status.sys = status.gyro = status.accel = status.mag = 3
    assert repr(status) == "<CalibrationStatus sys=3 gyro=3 accel=3 mag=3>"
    assert status.is_fully_calibrated()
    status.gyro = 2
    assert not status.is_fully_calibrated()
    for bad in (256, -1):
        with pytest.raises(TypeError):
            status.gyro = bad
    assert status.gyro == 2
    diag = unreachable.get_diagnostics()
    assert repr(diag) == ("<Diagnostics write_failures=0 read_failures=0 reconnect_attempts=0 "
                          "inconsistent_frames=0 overruns_retried=0 configurations_restored=0>")


def test_nested_records_are_views_that_keep_their_parent_alive():
    data = orvane.AllData()
    accel = data.accel
    accel.x = 5.0
    assert data.accel.x == 5.0
    data.quat = orvane.Quaternion(0.0, 1.0, 0.0, 0.0)  # assignment copies
    assert data.quat.x == 1.0
    del data
    gc.collect()
    accel.y = 1.0  # still usable: the view holds its parent
    assert (accel.x, accel.y) == (5.0, 1.0)


def test_enums_are_classic_enums_with_exported_members():
    assert orvane.AxisMapConfig.P1 == orvane.AxisMapConfig.P2  # both 0x24
    assert orvane.AxisMapConfig.P2.name == "P1"
    assert len(orvane.AxisMapConfig.__members__) == 8
    assert orvane.P1 is orvane.AxisMapSign.P1 and orvane.P1.value == 0x00
    assert orvane.NDOF == orvane.OpMode.NDOF
    assert orvane.OpMode(12) == orvane.OpMode.NDOF
    assert int(orvane.OpMode.AMG) == 7
    assert orvane.OpMode.NDOF != 12
    assert orvane.OpMode.Config != orvane.AxisMapSign.P1  # same value, different enums
    assert orvane.OpMode.NDOF != None  # noqa: E711
    assert {orvane.OpMode.NDOF: "fusion"}[orvane.OpMode(12)] == "fusion"
    with pytest.raises(TypeError):
        orvane.OpMode.NDOF < orvane.OpMode.AMG  # noqa: B015


def test_to_euler_degrees():
    e = orvane.to_euler_degrees(orvane.Quaternion())
    assert (e.x, e.y, e.z) == (0.0, 0.0, 0.0)
    c = math.cos(math.pi / 4)
    assert orvane.to_euler_degrees(orvane.Quaternion(c, 0, 0, -c)).z == pytest.approx(270.0)
    with pytest.raises(TypeError):
        orvane.to_euler_degrees(orvane.Vector3())
    assert "Convert Quaternion to Euler angles in degrees" in orvane.to_euler_degrees.__doc__
