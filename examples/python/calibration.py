"""Restore a saved calibration, or wait for the chip to calibrate and save it.

    python3 calibration.py FILE [DEVICE]    DEVICE: an i2c-dev node (default /dev/i2c-1)
"""

import sys
import time

import orvane

if len(sys.argv) < 2:
    sys.exit("usage: calibration.py FILE [DEVICE]")
path = sys.argv[1]
device = sys.argv[2] if len(sys.argv) > 2 else "/dev/i2c-1"
imu = orvane.BNO055(address=0x28, device=device)
if imu.probe() != 0xA0:
    sys.exit(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c")
if not imu.begin(orvane.OpMode.NDOF):
    sys.exit(1)
if imu.load_calibration_file(path):
    print("restored calibration from", path)
    sys.exit(0)
print("calibrating: keep still, then turn through six orientations and a figure eight")
for _ in range(600):
    status = imu.get_calibration_status()
    if status is not None and status.is_fully_calibrated():
        if not imu.save_calibration_file(path):
            sys.exit(1)
        print("saved calibration to", path)
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
