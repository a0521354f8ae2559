"""Wait for the device to move (any-motion), then report when it is put down (still for 2 s).
The chip runs in low-power mode meanwhile.

    python3 wake_on_motion.py [DEVICE]    DEVICE: an i2c-dev node (default /dev/i2c-1), chip at 0x28

The chip watches its own sensors; this polls its interrupt status 50 times a second. With the
chip's INT pin wired to a GPIO, start_motion_event_reading(gpio, ...) waits on its edges instead.
"""

import sys
import threading

import orvane

device = sys.argv[-1] if len(sys.argv) > 1 else "/dev/i2c-1"
imu = orvane.BNO055(address=0x28, device=device)
if imu.probe() != 0xA0:
    sys.exit(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c")
if not imu.begin(orvane.OpMode.NDOF):
    sys.exit(1)

config = orvane.InterruptConfig(
    # m/s² between two samples: a bump, a lift
    any_motion=orvane.AnyMotionConfig(enabled=True, drives_pin=True, threshold=1.0),
    # below 0.3 m/s² on every axis for 2 s counts as put down
    no_motion=orvane.NoMotionConfig(enabled=True, drives_pin=True, threshold=0.3, duration=2.0),
)
if not imu.set_interrupt_config(config):
    sys.exit(1)
# While it lies still, only the accelerometer runs; the any-motion wakes the other sensors.
imu.enter_low_power_mode()

moved = threading.Event()
put_down = threading.Event()


def on_event(event: orvane.MotionEvent) -> None:
    # Runs on the reader's thread with the interpreter lock held: keep it short.
    if orvane.MotionSource.ANY_MOTION in event.sources:
        moved.set()
    if moved.is_set() and orvane.MotionSource.NO_MOTION in event.sources:
        put_down.set()


imu.start_motion_event_polling(50.0, on_event)
moved.wait()
print("woke on motion", flush=True)
put_down.wait()
print("put down")
imu.stop_motion_event_reading()
