"""Record five seconds at 100 Hz into NumPy arrays and plot the orientation to PLOT (a PNG) when
matplotlib is installed.

    python3 record_numpy.py [PLOT [DEVICE]]    PLOT: a .png file (default orientation.png),
                                               DEVICE: an i2c-dev node (default /dev/i2c-1)
"""

import importlib
import sys

try:
    import numpy as np
except ImportError:
    sys.exit("record_numpy.py needs NumPy: pip install numpy")

import orvane

plot = sys.argv[1] if len(sys.argv) > 1 else "orientation.png"
# The plot's name comes first and the device last, as in every example: a device node given
# alone is refused here rather than written over.
if not plot.lower().endswith(".png"):
    sys.exit(f"record_numpy.py: PLOT must name a .png file, not {plot} "
             "(usage: record_numpy.py [PLOT [DEVICE]])")
device = sys.argv[2] if len(sys.argv) > 2 else "/dev/i2c-1"
imu = orvane.BNO055(address=0x28, device=device)
if imu.probe() != 0xA0:
    sys.exit(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c")
if not imu.begin(orvane.OpMode.NDOF):
    sys.exit(1)

columns = imu.record(5.0, 100.0)  # a dict of NumPy arrays, one row per sample
t, euler = columns["t"], np.degrees(columns["euler"])  # the driver gives radians
print(f"{len(t)} samples over {t[-1]:.2f} s, {int(columns['missed'].sum())} missed")
print(f"heading from {euler[0, 2]:.1f} to {euler[-1, 2]:.1f}")

try:
    pyplot = importlib.import_module("matplotlib.pyplot")
except ImportError:
    print("matplotlib is not installed (pip install matplotlib): no plot")
    sys.exit(0)
pyplot.switch_backend("Agg")
for axis, name in enumerate(("roll", "pitch", "heading")):
    pyplot.plot(t, euler[:, axis], label=name)
pyplot.xlabel("t (s)")
pyplot.ylabel("degrees")
pyplot.legend()
pyplot.savefig(plot)
print(f"plot saved to {plot}")
