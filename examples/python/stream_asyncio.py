"""Read samples in an asyncio program: the stream is waited on by the event loop itself, beside
other tasks, for two seconds.

    python3 stream_asyncio.py [DEVICE]    DEVICE: an i2c-dev node (default /dev/i2c-1), chip at 0x28
"""

import asyncio
import sys

import orvane


async def report(imu: orvane.BNO055) -> int:
    count = 0
    with imu.stream(50.0) as samples:
        async for sample in samples:
            count += 1
            if count % 25 == 0:
                heading = orvane.to_euler_degrees(sample.data.quat).z
                print(f"heading {heading:6.2f} deg after {count} samples")
            if count == 100:
                break
    return count


async def main(imu: orvane.BNO055) -> int:
    # Another task keeps running while the loop waits for samples.
    ticker = asyncio.create_task(asyncio.sleep(3600))
    try:
        return await asyncio.wait_for(report(imu), timeout=10)
    finally:
        ticker.cancel()


device = sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"
imu = orvane.BNO055(address=0x28, device=device)
if imu.probe() != 0xA0:
    sys.exit(f"no BNO055 answers on {device}: connect one, or serve one with orvane-sim --i2c")
if not imu.begin(orvane.OpMode.NDOF):
    sys.exit(1)
sys.exit(0 if asyncio.run(main(imu)) == 100 else 1)
