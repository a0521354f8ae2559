"""Stream orientation from a BNO055 for a few seconds.

    python3 stream_orientation.py [DEVICE]    DEVICE: an i2c-dev node (default /dev/i2c-1)

A typed example, like the others: `mypy --strict examples/python` checks them against the
module's type information.
"""

from __future__ import annotations

import sys
import threading
import time

import orvane


def main(device: str = "/dev/i2c-1", seconds: float = 3.0) -> int:
    imu = orvane.BNO055(address=0x28, device=device)
    if imu.probe() != 0xA0:
        print(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c",
              file=sys.stderr)
        return 1
    if not imu.begin(orvane.OpMode.NDOF):
        return 1

    latest: list[orvane.AllData] = []
    lock = threading.Lock()

    def on_data(data: orvane.AllData) -> None:
        with lock:
            latest[:] = [data]

    imu.start_async_reading(50.0, on_data)
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.5)
            with lock:
                sample = latest[0] if latest else None
            if sample is not None:
                e: orvane.Vector3 = orvane.to_euler_degrees(sample.quat)
                print(f"roll {e.x:7.2f}  pitch {e.y:6.2f}  yaw {e.z:6.2f}  temp {sample.temp} C")
    finally:
        imu.stop_async_reading()

    status = imu.get_calibration_status()
    if status is not None and status.is_fully_calibrated():
        offsets: list[int] = imu.get_sensor_offsets()
        print("calibrated; offsets", offsets)
    diag: orvane.Diagnostics = imu.get_diagnostics()
    print(diag)
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"))
