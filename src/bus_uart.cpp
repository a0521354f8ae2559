// The serial bus with the chip's UART framing. Not built yet: a handle configured for the
// serial bus cannot open it, so every register access fails and is counted as such.
#include "impl.hpp"

namespace orvane {

bool BNO055::Impl::open_uart() {
    return false;
}
bool BNO055::Impl::uart_read8(uint8_t, uint8_t&) {
    return false;
}
bool BNO055::Impl::uart_readLen(uint8_t, uint8_t*, uint8_t) {
    return false;
}
bool BNO055::Impl::uart_write8(uint8_t, uint8_t) {
    return false;
}
bool BNO055::Impl::uart_writeLen(uint8_t, const uint8_t*, uint8_t) {
    return false;
}

}  // namespace orvane
