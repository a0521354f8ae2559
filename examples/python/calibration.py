"""Restore a saved calibration, or wait for the chip to calibrate and save it.

    python3 calibration.py FILE [DEVICE]    DEVICE: an i2c-dev node (default /dev/i2c-1)
"""

import os
import stat
import sys
import time

import orvane

if len(sys.argv) < 2:
    sys.exit("usage: calibration.py FILE [DEVICE]")
path = sys.argv[1]
# Checked first: a first run has no file yet, which is no error, and the file is never written
# over something that is not one (a device node given first by mistake).
saved = os.path.exists(path)
if saved and not stat.S_ISREG(os.stat(path).st_mode):
    sys.exit(f"calibration.py: {path} is not a file (usage: calibration.py FILE [DEVICE])")
device = sys.argv[2] if len(sys.argv) > 2 else "/dev/i2c-1"
imu = orvane.BNO055(address=0x28, device=device)
if imu.probe() != 0xA0:
    sys.exit(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c")
if not imu.begin(orvane.OpMode.NDOF):
    sys.exit(1)
if saved:
    if not imu.load_calibration_file(path):
        sys.exit(1)
    print("restored calibration from", path)
    sys.exit(0)
print("no saved calibration yet: it will be saved once the chip is calibrated")
print("calibrating: keep still, then turn through six orientations and a figure eight, until "
      "every level (sys, gyro, accel, mag) reaches 3, for up to 60 s; orvane-sim calibrates only "
      "when started with --calibration progress:SECONDS or full", flush=True)
status = None
for _ in range(600):
    status = imu.get_calibration_status() or status
    if status is not None and status.is_fully_calibrated():
        if not imu.save_calibration_file(path):
            sys.exit(1)
        print("saved calibration to", path)
        sys.exit(0)
    time.sleep(0.1)
if status is None:
    sys.exit("not calibrated after 60 s (the levels could not be read)")
sys.exit(f"not calibrated after 60 s (sys={status.sys} gyro={status.gyro} "
         f"accel={status.accel} mag={status.mag})")
