"""Stream orientation at 50 Hz for two seconds with a callback on the reader's thread.

    python3 stream.py [DEVICE]    DEVICE: an i2c-dev node (default /dev/i2c-1), chip at 0x28
"""

import sys
import threading
import time

import orvane

device = sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"
imu = orvane.BNO055(address=0x28, device=device)
if imu.probe() != 0xA0:
    sys.exit(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c")
if not imu.begin(orvane.OpMode.NDOF):
    sys.exit(1)

latest: list[orvane.AllData] = []
lock = threading.Lock()


def on_data(data: orvane.AllData) -> None:
    # Runs on the reader's thread with the interpreter lock held: keep it short.
    with lock:
        latest.append(data)


imu.start_async_reading(50.0, on_data)
for _ in range(4):
    time.sleep(0.5)
    with lock:
        if latest:
            print(f"yaw {orvane.to_euler_degrees(latest[-1].quat).z:6.2f} deg "
                  f"after {len(latest)} samples")
imu.stop_async_reading()
sys.exit(0 if latest else 1)
