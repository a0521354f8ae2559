"""Bring the chip up and read every output once.

    python3 read_once.py [DEVICE]    DEVICE: an i2c-dev node (default /dev/i2c-1), chip at 0x28
"""

import sys

import orvane

device = sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"
imu = orvane.BNO055(address=0x28, device=device)
if imu.probe() != 0xA0:
    sys.exit(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c")
if not imu.begin(orvane.OpMode.NDOF):
    sys.exit(1)
data = imu.get_all_data()
if data is None:
    sys.exit(1)
e = orvane.to_euler_degrees(data.quat)
print(f"roll {e.x:.2f} pitch {e.y:.2f} yaw {e.z:.2f} deg")
print(f"gravity {data.gravity.x:.2f} {data.gravity.y:.2f} {data.gravity.z:.2f} m/s^2")
print(f"temperature {data.temp} C")
