"""
Linux driver for the Bosch BNO055 nine-axis orientation sensor
"""
# Type information for the package `orvane` (PEP 561 stub-only package). Generated
# from the module with pybind11-stubgen, then reviewed: numbers are plain int and float,
# callbacks are typed by the record they receive, offsets are a list of 22 ints; the classes
# carry pybind11's metaclass. mypy.stubtest checks it against the module (check_package.sh).
from __future__ import annotations
import collections.abc
import typing
__all__: list[str] = ['AMG', 'ANY_MOTION', 'AccGyro', 'AccMag', 'AccOnly', 'AllData', 'AllDataSample', 'AnyMotionConfig', 'AxisMapConfig', 'AxisMapSign', 'BNO055', 'CalibrationStatus', 'Compass', 'Config', 'Diagnostics', 'GYRO_ANY_MOTION', 'GYRO_HIGH_RATE', 'GyroAnyMotionConfig', 'GyroHighRateConfig', 'GyroOnly', 'HIGH_G', 'HighGConfig', 'IMUPlus', 'InterruptConfig', 'M4G', 'MagGyro', 'MagOnly', 'MotionEvent', 'MotionSource', 'NDOF', 'NDOF_FMC_Off', 'NO_MOTION', 'NoMotionConfig', 'OpMode', 'P0', 'P1', 'P2', 'P3', 'P4', 'P5', 'P6', 'P7', 'Quaternion', 'RawSample', 'RawSensorData', 'Stream', 'Vector3', 'get_log_destination', 'set_log_destination', 'to_euler_degrees']
@typing.type_check_only
class _pybind11_type(type):
    """The metaclass pybind11 gives the classes it defines (pybind11_builtins.pybind11_type)."""
class OpMode(metaclass=_pybind11_type):
    """
    Members:
    
      Config
    
      AccOnly
    
      MagOnly
    
      GyroOnly
    
      AccMag
    
      AccGyro
    
      MagGyro
    
      AMG
    
      IMUPlus
    
      Compass
    
      M4G
    
      NDOF_FMC_Off
    
      NDOF
    """
    AMG: typing.ClassVar[OpMode]
    AccGyro: typing.ClassVar[OpMode]
    AccMag: typing.ClassVar[OpMode]
    AccOnly: typing.ClassVar[OpMode]
    Compass: typing.ClassVar[OpMode]
    Config: typing.ClassVar[OpMode]
    GyroOnly: typing.ClassVar[OpMode]
    IMUPlus: typing.ClassVar[OpMode]
    M4G: typing.ClassVar[OpMode]
    MagGyro: typing.ClassVar[OpMode]
    MagOnly: typing.ClassVar[OpMode]
    NDOF: typing.ClassVar[OpMode]
    NDOF_FMC_Off: typing.ClassVar[OpMode]
    __members__: typing.ClassVar[dict[str, OpMode]]
    @typing.overload
    def __eq__(self, other: OpMode) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: OpMode) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class AxisMapConfig(metaclass=_pybind11_type):
    """
    Members:
    
      P0
    
      P1
    
      P2
    
      P3
    
      P4
    
      P5
    
      P6
    
      P7
    """
    P0: typing.ClassVar[AxisMapConfig]
    P1: typing.ClassVar[AxisMapConfig]
    P2: typing.ClassVar[AxisMapConfig]
    P3: typing.ClassVar[AxisMapConfig]
    P4: typing.ClassVar[AxisMapConfig]
    P5: typing.ClassVar[AxisMapConfig]
    P6: typing.ClassVar[AxisMapConfig]
    P7: typing.ClassVar[AxisMapConfig]
    __members__: typing.ClassVar[dict[str, AxisMapConfig]]
    @typing.overload
    def __eq__(self, other: AxisMapConfig) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: AxisMapConfig) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class AxisMapSign(metaclass=_pybind11_type):
    """
    Members:
    
      P0
    
      P1
    
      P2
    
      P3
    
      P4
    
      P5
    
      P6
    
      P7
    """
    P0: typing.ClassVar[AxisMapSign]
    P1: typing.ClassVar[AxisMapSign]
    P2: typing.ClassVar[AxisMapSign]
    P3: typing.ClassVar[AxisMapSign]
    P4: typing.ClassVar[AxisMapSign]
    P5: typing.ClassVar[AxisMapSign]
    P6: typing.ClassVar[AxisMapSign]
    P7: typing.ClassVar[AxisMapSign]
    __members__: typing.ClassVar[dict[str, AxisMapSign]]
    @typing.overload
    def __eq__(self, other: AxisMapSign) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: AxisMapSign) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class Vector3(metaclass=_pybind11_type):
    def __init__(self, x: float = 0.0, y: float = 0.0, z: float = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def x(self) -> float:
        ...
    @x.setter
    def x(self, arg0: float) -> None:
        ...
    @property
    def y(self) -> float:
        ...
    @y.setter
    def y(self, arg0: float) -> None:
        ...
    @property
    def z(self) -> float:
        ...
    @z.setter
    def z(self, arg0: float) -> None:
        ...
class Quaternion(metaclass=_pybind11_type):
    def __init__(self, w: float = 1.0, x: float = 0.0, y: float = 0.0, z: float = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def w(self) -> float:
        ...
    @w.setter
    def w(self, arg0: float) -> None:
        ...
    @property
    def x(self) -> float:
        ...
    @x.setter
    def x(self, arg0: float) -> None:
        ...
    @property
    def y(self) -> float:
        ...
    @y.setter
    def y(self, arg0: float) -> None:
        ...
    @property
    def z(self) -> float:
        ...
    @z.setter
    def z(self, arg0: float) -> None:
        ...
class CalibrationStatus(metaclass=_pybind11_type):
    # No Python constructor: instances come from a BNO055 method or a reader callback.
    def __init__(self) -> typing.NoReturn: ...
    def __repr__(self) -> str:
        ...
    def is_fully_calibrated(self) -> bool:
        ...
    @property
    def accel(self) -> int:
        ...
    @accel.setter
    def accel(self, arg0: int) -> None:
        ...
    @property
    def gyro(self) -> int:
        ...
    @gyro.setter
    def gyro(self, arg0: int) -> None:
        ...
    @property
    def mag(self) -> int:
        ...
    @mag.setter
    def mag(self, arg0: int) -> None:
        ...
    @property
    def sys(self) -> int:
        ...
    @sys.setter
    def sys(self, arg0: int) -> None:
        ...
class Diagnostics(metaclass=_pybind11_type):
    # No Python constructor: instances come from a BNO055 method or a reader callback.
    def __init__(self) -> typing.NoReturn: ...
    def __repr__(self) -> str:
        ...
    @property
    def configurations_restored(self) -> int:
        ...
    @configurations_restored.setter
    def configurations_restored(self, arg0: int) -> None:
        ...
    @property
    def inconsistent_frames(self) -> int:
        ...
    @inconsistent_frames.setter
    def inconsistent_frames(self, arg0: int) -> None:
        ...
    @property
    def overruns_retried(self) -> int:
        ...
    @overruns_retried.setter
    def overruns_retried(self, arg0: int) -> None:
        ...
    @property
    def read_failures(self) -> int:
        ...
    @read_failures.setter
    def read_failures(self, arg0: int) -> None:
        ...
    @property
    def reconnect_attempts(self) -> int:
        ...
    @reconnect_attempts.setter
    def reconnect_attempts(self, arg0: int) -> None:
        ...
    @property
    def write_failures(self) -> int:
        ...
    @write_failures.setter
    def write_failures(self, arg0: int) -> None:
        ...
class RawSensorData(metaclass=_pybind11_type):
    # No Python constructor: instances come from a BNO055 method or a reader callback.
    def __init__(self) -> typing.NoReturn: ...
    accel: Vector3
    gyro: Vector3
    mag: Vector3
    def __repr__(self) -> str:
        ...
class AllData(metaclass=_pybind11_type):
    accel: Vector3
    euler: Vector3
    gravity: Vector3
    gyro: Vector3
    linear_accel: Vector3
    mag: Vector3
    quat: Quaternion
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def temp(self) -> int:
        ...
    @temp.setter
    def temp(self, arg0: int) -> None:
        ...
class MotionSource(metaclass=_pybind11_type):
    """
    Members:
    
      GYRO_ANY_MOTION
    
      GYRO_HIGH_RATE
    
      HIGH_G
    
      ANY_MOTION
    
      NO_MOTION
    """
    ANY_MOTION: typing.ClassVar[MotionSource]
    GYRO_ANY_MOTION: typing.ClassVar[MotionSource]
    GYRO_HIGH_RATE: typing.ClassVar[MotionSource]
    HIGH_G: typing.ClassVar[MotionSource]
    NO_MOTION: typing.ClassVar[MotionSource]
    __members__: typing.ClassVar[dict[str, MotionSource]]
    @typing.overload
    def __eq__(self, other: MotionSource) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: MotionSource) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
# Motion source settings. Units: m/s² (accelerometer thresholds), rad/s (gyroscope thresholds),
# s (no-motion duration), ms (high-g and high-rate durations). `axes` is a subset of "xyz".
# BNO055.set_interrupt_config raises ValueError for a value the chip's register cannot hold.
class AnyMotionConfig(metaclass=_pybind11_type):
    def __init__(self, *, enabled: bool = False, drives_pin: bool = False, threshold: float = 0.0, samples: int = 1, axes: str = 'xyz') -> None:
        ...
    @property
    def axes(self) -> str:
        ...
    @axes.setter
    def axes(self, arg0: str) -> None:
        ...
    @property
    def drives_pin(self) -> bool:
        ...
    @drives_pin.setter
    def drives_pin(self, arg0: bool) -> None:
        ...
    @property
    def enabled(self) -> bool:
        ...
    @enabled.setter
    def enabled(self, arg0: bool) -> None:
        ...
    @property
    def samples(self) -> int:
        ...
    @samples.setter
    def samples(self, arg0: int) -> None:
        ...
    @property
    def threshold(self) -> float:
        ...
    @threshold.setter
    def threshold(self, arg0: float) -> None:
        ...
class NoMotionConfig(metaclass=_pybind11_type):
    def __init__(self, *, enabled: bool = False, drives_pin: bool = False, slow_motion: bool = False, threshold: float = 0.0, duration: float = 5.0, samples: int = 1, axes: str = 'xyz') -> None:
        ...
    @property
    def axes(self) -> str:
        ...
    @axes.setter
    def axes(self, arg0: str) -> None:
        ...
    @property
    def drives_pin(self) -> bool:
        ...
    @drives_pin.setter
    def drives_pin(self, arg0: bool) -> None:
        ...
    @property
    def enabled(self) -> bool:
        ...
    @enabled.setter
    def enabled(self, arg0: bool) -> None:
        ...
    @property
    def duration(self) -> float:
        ...
    @duration.setter
    def duration(self, arg0: float) -> None:
        ...
    @property
    def samples(self) -> int:
        ...
    @samples.setter
    def samples(self, arg0: int) -> None:
        ...
    @property
    def slow_motion(self) -> bool:
        ...
    @slow_motion.setter
    def slow_motion(self, arg0: bool) -> None:
        ...
    @property
    def threshold(self) -> float:
        ...
    @threshold.setter
    def threshold(self, arg0: float) -> None:
        ...
class HighGConfig(metaclass=_pybind11_type):
    def __init__(self, *, enabled: bool = False, drives_pin: bool = False, threshold: float = 0.0, duration: float = 32.0, axes: str = 'xyz') -> None:
        ...
    @property
    def axes(self) -> str:
        ...
    @axes.setter
    def axes(self, arg0: str) -> None:
        ...
    @property
    def drives_pin(self) -> bool:
        ...
    @drives_pin.setter
    def drives_pin(self, arg0: bool) -> None:
        ...
    @property
    def enabled(self) -> bool:
        ...
    @enabled.setter
    def enabled(self, arg0: bool) -> None:
        ...
    @property
    def duration(self) -> float:
        ...
    @duration.setter
    def duration(self, arg0: float) -> None:
        ...
    @property
    def threshold(self) -> float:
        ...
    @threshold.setter
    def threshold(self, arg0: float) -> None:
        ...
class GyroAnyMotionConfig(metaclass=_pybind11_type):
    def __init__(self, *, enabled: bool = False, drives_pin: bool = False, threshold: float = 0.0, samples: int = 4, awake_samples: int = 8, filtered: bool = True, axes: str = 'xyz') -> None:
        ...
    @property
    def axes(self) -> str:
        ...
    @axes.setter
    def axes(self, arg0: str) -> None:
        ...
    @property
    def drives_pin(self) -> bool:
        ...
    @drives_pin.setter
    def drives_pin(self, arg0: bool) -> None:
        ...
    @property
    def enabled(self) -> bool:
        ...
    @enabled.setter
    def enabled(self, arg0: bool) -> None:
        ...
    @property
    def awake_samples(self) -> int:
        ...
    @awake_samples.setter
    def awake_samples(self, arg0: int) -> None:
        ...
    @property
    def filtered(self) -> bool:
        ...
    @filtered.setter
    def filtered(self, arg0: bool) -> None:
        ...
    @property
    def samples(self) -> int:
        ...
    @samples.setter
    def samples(self, arg0: int) -> None:
        ...
    @property
    def threshold(self) -> float:
        ...
    @threshold.setter
    def threshold(self, arg0: float) -> None:
        ...
class GyroHighRateConfig(metaclass=_pybind11_type):
    def __init__(self, *, enabled: bool = False, drives_pin: bool = False, threshold: float = 0.0, hysteresis: float = 0.0, duration: float = 65.0, filtered: bool = True, axes: str = 'xyz') -> None:
        ...
    @property
    def axes(self) -> str:
        ...
    @axes.setter
    def axes(self, arg0: str) -> None:
        ...
    @property
    def drives_pin(self) -> bool:
        ...
    @drives_pin.setter
    def drives_pin(self, arg0: bool) -> None:
        ...
    @property
    def enabled(self) -> bool:
        ...
    @enabled.setter
    def enabled(self, arg0: bool) -> None:
        ...
    @property
    def duration(self) -> float:
        ...
    @duration.setter
    def duration(self, arg0: float) -> None:
        ...
    @property
    def filtered(self) -> bool:
        ...
    @filtered.setter
    def filtered(self, arg0: bool) -> None:
        ...
    @property
    def hysteresis(self) -> float:
        ...
    @hysteresis.setter
    def hysteresis(self, arg0: float) -> None:
        ...
    @property
    def threshold(self) -> float:
        ...
    @threshold.setter
    def threshold(self, arg0: float) -> None:
        ...
class InterruptConfig(metaclass=_pybind11_type):
    any_motion: AnyMotionConfig
    gyro_any_motion: GyroAnyMotionConfig
    gyro_high_rate: GyroHighRateConfig
    high_g: HighGConfig
    no_motion: NoMotionConfig
    def __init__(self, *, any_motion: AnyMotionConfig = ..., no_motion: NoMotionConfig = ..., high_g: HighGConfig = ..., gyro_any_motion: GyroAnyMotionConfig = ..., gyro_high_rate: GyroHighRateConfig = ...) -> None:
        ...
class MotionEvent(metaclass=_pybind11_type):
    # No Python constructor: instances come from the motion event reader.
    def __init__(self) -> typing.NoReturn: ...
    def __repr__(self) -> str:
        ...
    @property
    def sources(self) -> list[MotionSource]:
        """The sources that fired (never empty)."""
    @property
    def timestamp_ns(self) -> int:
        """When INT_STA was read, in ns of CLOCK_MONOTONIC (time.monotonic_ns())."""
class AllDataSample(metaclass=_pybind11_type):
    """
    An AllData with the time it was read (from a stream).
    """
    # No Python constructor: instances come from a stream.
    def __init__(self) -> typing.NoReturn: ...
    def __repr__(self) -> str:
        ...
    @property
    def data(self) -> AllData:
        ...
    @property
    def missed(self) -> int:
        ...
    @property
    def sequence(self) -> int:
        ...
    @property
    def timestamp_ns(self) -> int:
        ...
class RawSample(metaclass=_pybind11_type):
    """
    A RawSensorData with the time it was read (from a stream).
    """
    def __init__(self) -> typing.NoReturn: ...
    def __repr__(self) -> str:
        ...
    @property
    def data(self) -> RawSensorData:
        ...
    @property
    def missed(self) -> int:
        ...
    @property
    def sequence(self) -> int:
        ...
    @property
    def timestamp_ns(self) -> int:
        ...
_Sample = typing.TypeVar("_Sample", AllDataSample, RawSample)
# Generic in the stub only: the sample type follows the kind the stream was opened with. The
# NumPy columns are typed loosely so that the stub needs no NumPy.
class Stream(typing.Generic[_Sample], metaclass=_pybind11_type):
    def __init__(self) -> typing.NoReturn: ...
    def __aiter__(self) -> Stream[_Sample]:
        ...
    def __anext__(self) -> collections.abc.Awaitable[_Sample]:
        ...
    def __enter__(self) -> Stream[_Sample]:
        ...
    def __exit__(self, *args: object) -> bool:
        ...
    def __iter__(self) -> Stream[_Sample]:
        ...
    def __next__(self) -> _Sample:
        ...
    def close(self) -> None:
        ...
    def fileno(self) -> int:
        ...
    def pop(self, timeout: float | None = None) -> _Sample | None:
        ...
    def read_numpy(self, n: int, timeout: float | None = None) -> dict[str, typing.Any]:
        ...
    @property
    def dropped(self) -> int:
        ...
    @property
    def ended(self) -> bool:
        ...
    @property
    def kind(self) -> str:
        ...
    @property
    def max_latency(self) -> float:
        ...
class BNO055(metaclass=_pybind11_type):
    """
    One BNO055 on an i2c-dev bus. A device may be used from several threads at once. Every method that touches the bus or waits on the chip releases the GIL for its whole length (a bring-up takes most of a second, a reconnect to a silent chip longer), so other threads and the readers' callbacks run meanwhile.
    """
    # A device path holding a NUL character ("\0") never opens: begin() returns False.
    def __init__(self, address: int = 0x28, device: str = '/dev/i2c-1') -> None:
        ...
    def __enter__(self) -> BNO055:
        ...
    def __exit__(self, *args: object) -> bool:
        ...
    def begin(self, mode: OpMode = ...) -> bool:
        ...
    def close(self) -> None:
        ...
    def disable_auto_calibration(self) -> None:
        ...
    # With a filepath holding a NUL character ("\0"), begin() loads nothing and no save happens.
    def enable_auto_calibration(self, filepath: str) -> None:
        ...
    def enter_low_power_mode(self) -> None:
        """
        Low-power mode: after the no-motion time only the accelerometer runs, until an any-motion wakes the rest; the settings are those of set_interrupt_config. Failures are logged, not raised.
        """
    def enter_normal_mode(self) -> None:
        ...
    def enter_suspend_mode(self) -> None:
        ...
    def get_accelerometer(self) -> Vector3 | None:
        ...
    def get_all_data(self) -> AllData | None:
        """
        Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C transactions vs reading sensors individually. None when the read failed, or when the frame contradicted itself on two reads, or (fusion modes, once the bus garbled) no two reads agreed (bytes garbled on the bus; counted in Diagnostics.inconsistent_frames).
        """
    def get_calibration_status(self) -> CalibrationStatus | None:
        ...
    def get_diagnostics(self) -> Diagnostics:
        ...
    def get_euler_angles(self) -> Vector3 | None:
        ...
    def get_interrupt_config(self) -> InterruptConfig | None:
        """
        The settings the chip holds, in the same units (rounded to what its registers hold), or None when they cannot be read.
        """
    def get_gravity(self) -> Vector3 | None:
        ...
    def get_gyroscope(self) -> Vector3 | None:
        ...
    def get_linear_acceleration(self) -> Vector3 | None:
        ...
    def get_magnetometer(self) -> Vector3 | None:
        ...
    def get_mode(self) -> OpMode:
        ...
    def get_quaternion(self) -> Quaternion | None:
        ...
    def get_raw_sensor_data(self) -> RawSensorData | None:
        ...
    def get_sensor_offsets(self) -> list[int]:
        ...
    def get_temperature(self) -> int | None:
        ...
    # load_calibration_file and save_calibration_file return False (and print why) on any
    # failure. A filepath holding a NUL character ("\0") fails that way, before any file or bus
    # access: it is neither cut at the NUL nor refused with ValueError.
    def load_calibration_file(self, filepath: str) -> bool:
        ...
    def probe(self) -> int | None:
        ...
    def read_interrupt_status(self) -> list[MotionSource]:
        """
        The sources that fired since INT_STA was last read (reading clears it). Raises RuntimeError("Failed to read INT_STA") when it cannot be read.
        """
    def reset(self) -> bool:
        ...
    def reset_interrupt(self) -> bool:
        """
        Release the latched INT pin. False when the write did not land.
        """
    def save_calibration_file(self, filepath: str) -> bool:
        ...
    def set_axis_remap(self, config: AxisMapConfig) -> None:
        """
        Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or will auto-switch.
        """
    def set_axis_sign(self, sign: AxisMapSign) -> None:
        """
        Set axis sign remapping (P0-P7 per datasheet Table 3-37).
        """
    def set_ext_crystal_use(self, use_xtal: bool) -> None:
        ...
    def set_interrupt_config(self, config: InterruptConfig) -> bool:
        """
        Check every value, then record the settings (begin() and every reconnect write them back) and write them in one configuration window. Raises ValueError naming the field and the allowed range for a value its register cannot hold (nothing is written). False when the ranges could not be read or a write did not land.
        """
    def set_mode(self, mode: OpMode) -> None:
        ...
    def set_sensor_offsets(self, data: collections.abc.Sequence[int]) -> None:
        ...
    def record(self, seconds: float, rate_hz: float, kind: typing.Literal["all", "raw"] = "all") -> dict[str, typing.Any]:
        ...
    def set_reader_options(self, *, fifo_priority: int = 0, cpu: int = -1, timer_slack_ns: int = -1) -> None:
        ...
    # capacity: at most 1048576 samples (ValueError naming the maximum otherwise); the queue is
    # allocated whole when the stream opens.
    @typing.overload
    def stream(
        self, rate_hz: float, kind: typing.Literal["all"] = "all", capacity: int = 1024, *, max_latency: float = 0.0
    ) -> Stream[AllDataSample]:
        ...
    @typing.overload
    def stream(
        self, rate_hz: float, kind: typing.Literal["raw"], capacity: int = 1024, *, max_latency: float = 0.0
    ) -> Stream[RawSample]:
        ...
    def start_async_reading(
        self, rate_hz: float, callback: collections.abc.Callable[[AllData], object] | None
    ) -> bool:
        """
        Start background async polling at rate_hz Hz. Callback(AllData) called from C++ thread with GIL held.
        """
    def start_interrupt_driven_reading(
        self, gpio_pin: int, callback: collections.abc.Callable[[RawSensorData], object] | None
    ) -> bool:
        """
        Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires on rising edge.
        """
    def start_motion_event_polling(
        self, rate_hz: float, callback: collections.abc.Callable[[MotionEvent], object] | None
    ) -> bool:
        """
        Read INT_STA rate_hz times a second and, when a source fired, release the pin and call callback(MotionEvent) from a C++ thread with the GIL held. False when the motion event reader already runs.
        """
    def start_motion_event_reading(
        self, gpio_pin: int, callback: collections.abc.Callable[[MotionEvent], object] | None
    ) -> bool:
        """
        On each rising edge of sysfs GPIO gpio_pin: read INT_STA, release the pin and, when a source fired, call callback(MotionEvent) from a C++ thread with the GIL held. False when the motion event reader already runs or the pin's sysfs value file cannot be opened (logged).
        """
    def start_raw_async_reading(
        self, rate_hz: float, callback: collections.abc.Callable[[RawSensorData], object] | None
    ) -> bool:
        """
        Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) called from C++ thread.
        """
    def stop_async_reading(self) -> None:
        """
        Stop the background async reading thread.
        """
    def stop_interrupt_driven_reading(self) -> None:
        """
        Stop the GPIO IRQ-driven reading thread.
        """
    def stop_motion_event_reading(self) -> None:
        """
        Stop the motion event reader.
        """
    def stop_raw_async_reading(self) -> None:
        """
        Stop the background raw async reading thread.
        """
def get_log_destination() -> typing.Literal['stderr', 'logging', 'none']:
    ...
def set_log_destination(destination: typing.Literal['stderr', 'logging', 'none']) -> None:
    ...
def to_euler_degrees(q: Quaternion) -> Vector3:
    """
    Convert Quaternion to Euler angles in degrees
    """
__version__: str
AMG: OpMode
ANY_MOTION: MotionSource
AccGyro: OpMode
AccMag: OpMode
AccOnly: OpMode
Compass: OpMode
Config: OpMode
GYRO_ANY_MOTION: MotionSource
GYRO_HIGH_RATE: MotionSource
GyroOnly: OpMode
HIGH_G: MotionSource
IMUPlus: OpMode
M4G: OpMode
MagGyro: OpMode
MagOnly: OpMode
NDOF: OpMode
NO_MOTION: MotionSource
NDOF_FMC_Off: OpMode
P0: AxisMapSign
P1: AxisMapSign
P2: AxisMapSign
P3: AxisMapSign
P4: AxisMapSign
P5: AxisMapSign
P6: AxisMapSign
P7: AxisMapSign
