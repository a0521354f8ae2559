// Pull samples with their read times from a stream at 100 Hz for two seconds: the reader's
// thread fills the stream's queue, and this thread pops when it is ready, waiting at most
// 100 ms for each sample.
//   stream_pull [PORT]   PORT: a serial port (default /dev/ttyUSB0), or an i2c-dev node
#include "open_device.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    auto imu = openDevice(argc > 1 ? argv[1] : "/dev/ttyUSB0");
    if (!imu || !imu->begin(orvane::OpMode::NDOF)) return 1;

    auto stream = imu->openStream(100.0);
    if (!stream) return 1;  // the async reader already runs
    std::optional<int64_t> first;
    long samples = 0;
    uint64_t missed = 0;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        const std::optional<orvane::AllDataSample> s = stream->pop(100ms);
        if (!s) {
            std::fprintf(stderr, "no sample within 100 ms\n");
            continue;
        }
        // Timestamps are CLOCK_MONOTONIC nanoseconds, taken when the sample's read completed.
        if (!first) first = s->timestamp_ns;
        const double t = static_cast<double>(s->timestamp_ns - *first) * 1e-9;
        ++samples;
        missed += s->missed;  // reader cycles lost, and samples a full queue dropped
        if (s->sequence % 50 == 0) {
            const orvane::Vector3 e = orvane::toEulerDegrees(s->data.quat);
            std::printf("#%" PRIu64 " at %.3f s: yaw %6.2f deg, %u missed before it\n", s->sequence,
                        t, e.z, s->missed);
        }
    }
    stream->close();
    std::printf("%ld samples in 2 s, %" PRIu64 " missed\n", samples, missed);
    return 0;
}
