"""Pull samples at 100 Hz for two seconds: each comes with the time it was read.

    python3 stream_pull.py [DEVICE]    DEVICE: an i2c-dev node (default /dev/i2c-1), chip at 0x28
"""

import sys

import orvane

device = sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"
imu = orvane.BNO055(address=0x28, device=device)
if imu.probe() != 0xA0:
    sys.exit(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c")
if not imu.begin(orvane.OpMode.NDOF):
    sys.exit(1)

count = missed = 0
with imu.stream(100.0) as samples:
    start = None
    for sample in samples:  # waits for each; the reader's thread never runs Python
        start = start if start is not None else sample.timestamp_ns
        t = (sample.timestamp_ns - start) / 1e9
        count += 1
        missed += sample.missed
        if count % 50 == 0:
            yaw = orvane.to_euler_degrees(sample.data.quat).z
            print(f"t {t:5.2f} s  yaw {yaw:6.2f} deg  sample {sample.sequence}")
        if t >= 2.0:
            break
print(f"{count} samples, {missed} missed")
sys.exit(0 if count else 1)
