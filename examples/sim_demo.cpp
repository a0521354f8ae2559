// Talks to the simulated chip through the Transport interface: identify it, switch it to
// nine-axis fusion and print a few orientation samples.
#include "sim/chip.hpp"
#include "sim/transport.hpp"

#include <cstdio>

int main() {
    using namespace orvane;
    sim::Chip chip(detail::clock());
    sim::ChipTransport bus(chip);
    if (!bus.open()) return 1;

    uint8_t id = 0;
    bus.read8(reg::CHIP_ID, id);
    std::printf("CHIP_ID 0x%02X (%s)\n", id, bus.name().c_str());

    bus.write8(reg::OPR_MODE, static_cast<uint8_t>(OpMode::NDOF));
    for (int i = 0; i < 5; ++i) {
        detail::sleepMs(100);
        uint8_t b[45];
        if (!bus.readLen(reg::ACC_DATA_X_LSB, b, sizeof b)) return 1;
        auto word = [&](int at) { return static_cast<int16_t>(b[at] | (b[at + 1] << 8)); };
        std::printf("heading %7.2f  roll %6.2f  pitch %6.2f deg   accel %6.2f %6.2f %6.2f m/s2\n",
                    word(18) / 16.0, word(20) / 16.0, word(22) / 16.0, word(0) / 100.0,
                    word(2) / 100.0, word(4) / 100.0);
    }
    bus.close();
    return 0;
}
