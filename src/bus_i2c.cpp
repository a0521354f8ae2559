// The bottom of the driver: opening the bus and exactly one bus transaction per call.
// These operations never lock, retry, count or log (except the open errors); the register
// layer above them does.
#include "file_io.hpp"
#include "impl.hpp"
#include "serial_frame.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orvane {

bool BNO055::Impl::open_i2c() {
    if (fd >= 0) return true;
    if (transport) {
        const bool ok = transport->open();
        if (ok) fd = kTransportOpenFd;
        return ok;
    }
    if (busType == BusType::UART) return open_uart();

    // A path holding a NUL would open the device the part before the NUL names: refused.
    fd = detail::holdsNul(i2cDevice) ? -1 : ::open(i2cDevice.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        log(LogLevel::Error, "Failed to open I2C device: " + i2cDevice);
        return false;
    }
    const bool bound = ::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(i2cAddress)) == 0;
    // i2c-dev refuses an address a kernel driver is bound to: on boards whose device tree
    // declares the chip, the kernel's own driver for it holds the address.
    i2cAddressHeld = !bound && errno == EBUSY;
    if (!bound) {
        if (i2cAddressHeld) {
            char address[5];
            std::snprintf(address, sizeof address, "0x%02X", i2cAddress);
            log(LogLevel::Error, std::string("Failed to set I2C slave address ") + address +
                                     " on " + i2cDevice +
                                     ": a kernel driver is bound to it (EBUSY); unbind that "
                                     "driver or remove the device tree overlay that declares "
                                     "the chip");
        } else {
            log(LogLevel::Error, "Failed to set I2C slave address");
        }
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

void BNO055::Impl::close_bus() {
    if (fd < 0) return;
    if (transport) {
        transport->close();
    } else {
        ::close(fd);  // an error here leaves nothing to undo
    }
    fd = -1;
}

namespace {

// One combined write-register-then-read transaction, as the chip expects for every read.
bool i2cReadRegisters(int fd, uint8_t address, uint8_t reg, uint8_t* buffer, uint8_t len) {
    i2c_msg msgs[2];
    msgs[0].addr = address;
    msgs[0].flags = 0;
    msgs[0].len = 1;
    msgs[0].buf = &reg;
    msgs[1].addr = address;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = len;
    msgs[1].buf = buffer;
    i2c_rdwr_ioctl_data transfer{msgs, 2};
    return ::ioctl(fd, I2C_RDWR, &transfer) >= 0;
}

bool writeAll(int fd, const uint8_t* bytes, size_t count) {
    return ::write(fd, bytes, count) == static_cast<ssize_t>(count);
}

}  // namespace

void BNO055::Impl::keepWriteGap() {
    // Normal power asks nothing of the clock.
    if (writeGapUntil > detail::Micros{0}) detail::clock().sleepUntil(writeGapUntil);
}

void BNO055::Impl::afterWrite(uint8_t reg, const uint8_t* data, uint8_t len, bool ok) {
    auto covers = [&](uint8_t r) { return reg <= r && r < reg + len; };
    const bool before = slowPowerMode;
    // PWR_MODE and SYS_TRIGGER exist on page 0 only; a reset brings back normal power.
    if (ok && covers(reg::PWR_MODE)) slowPowerMode = (data[reg::PWR_MODE - reg] & 3) != 0;
    if (ok && covers(reg::SYS_TRIGGER) && (data[reg::SYS_TRIGGER - reg] & 0x20))
        slowPowerMode = false;
    // A write that enters or leaves a slow mode is one made in it; so is one that may not have
    // landed.
    writeGapUntil =
        before || slowPowerMode ? detail::clock().now() + kSlowModeWriteGap : detail::Micros{0};
}

bool BNO055::Impl::read8_raw(uint8_t reg, uint8_t& value) {
    keepWriteGap();
    if (transport) return transport->read8(reg, value);
    if (fd < 0) return false;
    if (busType == BusType::UART) return uart_read8(reg, value);
    return i2cReadRegisters(fd, i2cAddress, reg, &value, 1);
}

bool BNO055::Impl::readLen_raw(uint8_t reg, uint8_t* buffer, uint8_t len) {
    keepWriteGap();
    if (transport) return transport->readLen(reg, buffer, len);
    if (fd < 0) return false;
    if (busType == BusType::UART) return uart_readLen(reg, buffer, len);
    return i2cReadRegisters(fd, i2cAddress, reg, buffer, len);
}

bool BNO055::Impl::write8_raw(uint8_t reg, uint8_t value) {
    keepWriteGap();
    bool ok = false;
    if (transport) {
        ok = transport->write8(reg, value);
    } else if (fd < 0) {
        return false;
    } else if (busType == BusType::UART) {
        ok = uart_write8(reg, value);
    } else {
        const uint8_t frame[2] = {reg, value};
        ok = writeAll(fd, frame, sizeof frame);
    }
    afterWrite(reg, &value, 1, ok);
    return ok;
}

bool BNO055::Impl::writeLen_raw(uint8_t reg, const uint8_t* data, uint8_t len) {
    keepWriteGap();
    bool ok = false;
    if (transport) {
        ok = transport->writeLen(reg, data, len);
    } else if (fd < 0 || len > detail::kMaxWriteLen) {
        return false;
    } else if (busType == BusType::UART) {
        ok = uart_writeLen(reg, data, len);
    } else {
        uint8_t frame[detail::kMaxWriteLen + 1];
        frame[0] = reg;
        if (len > 0) std::memcpy(frame + 1, data, len);
        ok = writeAll(fd, frame, size_t{len} + 1);
    }
    afterWrite(reg, data, len, ok);
    return ok;
}

}  // namespace orvane
