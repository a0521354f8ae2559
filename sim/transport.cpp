/*
 * Forwards register reads and writes to the chip while open_ is set, and otherwise fails them
 * without reaching it.
 */
#include "sim/transport.hpp"

namespace orvane::sim {

bool ChipTransport::open() {
    ++opens_;
    // Read only here, so clearing openable_ leaves an open transport working until close() or the
    // next open().
    open_ = openable_.load();
    return open_;
}

void ChipTransport::close() {
    ++closes_;
    open_ = false;
}

bool ChipTransport::write8(uint8_t reg, uint8_t value) {
    return open_ && chip_.write(reg, &value, 1);
}

bool ChipTransport::writeLen(uint8_t reg, const uint8_t* data, uint8_t len) {
    return open_ && chip_.write(reg, data, len);
}

bool ChipTransport::read8(uint8_t reg, uint8_t& value) {
    return open_ && chip_.read(reg, &value, 1);
}

bool ChipTransport::readLen(uint8_t reg, uint8_t* buffer, uint8_t len) {
    return open_ && chip_.read(reg, buffer, len);
}

}  // namespace orvane::sim
