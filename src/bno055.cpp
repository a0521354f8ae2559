// The device handle: construction, teardown, moves and the message sink.
#include "impl.hpp"

#include <iostream>
#include <utility>

namespace orvane {

BNO055::Impl::Impl(BusType type, const UARTConfig& uart, uint8_t address, std::string_view device,
                   std::unique_ptr<Transport> customTransport)
    : busType(type),
      uartConfig(uart),
      i2cAddress(address),
      i2cDevice(device),
      transport(std::move(customTransport)) {}

// Readers first, in the order async, raw, interrupt, motion events, so nothing uses the bus once it
// closes.
BNO055::Impl::~Impl() {
    asyncReader.stop();
    rawReader.stop();
    irqReader.stop();
    motionReader.stop();
    close_bus();
}

void BNO055::Impl::destroy(std::unique_ptr<Impl>& owner) {
    Impl* impl = owner.get();
    if (!impl) return;
    impl->tearingDown = true;  // a callback can no longer start a reader

    // Stop and join the readers while `owner` still holds the state: a callback in flight may
    // use the rest of the handle and completes normally. On one of the handle's own reader
    // threads (the handle destroyed inside its callback, or its logger) that thread cannot join
    // itself and still uses the state once the callback returns: it is released, and destroys
    // the state itself when its loop ends.
    bool onOwnReader = false;
    auto stopOrRelease = [&](auto& reader) {
        if (!reader.isCurrentThread()) {
            reader.stop();
            return;
        }
        onOwnReader = true;
        reader.release();
    };
    stopOrRelease(impl->asyncReader);
    stopOrRelease(impl->rawReader);
    stopOrRelease(impl->irqReader);
    stopOrRelease(impl->motionReader);
    if (onOwnReader) {
        impl->destroyOnReaderExit = true;
        owner.release();
    } else {
        owner.reset();  // ~Impl closes the bus
    }
}

namespace {

std::string_view levelTag(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "[DEBUG]";
        case LogLevel::Info: return "[INFO]";
        case LogLevel::Warning: return "[WARNING]";
        case LogLevel::Error: return "[ERROR]";
    }
    return "";
}

}  // namespace

void BNO055::logToStderr(LogLevel level, std::string_view message) {
    constexpr std::string_view prefix = "[orvane::BNO055] ";
    const std::string_view tag = levelTag(level);
    std::string line;
    line.reserve(prefix.size() + tag.size() + 1 + message.size() + 1);
    line.append(prefix).append(tag).append(" ").append(message).append("\n");
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void BNO055::Impl::log(LogLevel level, std::string_view message) {
    if (logger) {
        logger(level, message);
        return;
    }
    BNO055::logToStderr(level, message);
}

BNO055::BNO055(const UARTConfig& config)
    : impl_(std::make_unique<Impl>(BusType::UART, config, 0, std::string_view{}, nullptr)) {}

BNO055::BNO055(uint8_t address, std::string_view device)
    : impl_(std::make_unique<Impl>(BusType::I2C, UARTConfig{}, address, device, nullptr)) {}

BNO055::BNO055(std::unique_ptr<Transport> transport)
    : impl_(std::make_unique<Impl>(BusType::I2C, UARTConfig{}, 0, std::string_view{},
                                   std::move(transport))) {}

BNO055::BNO055(BNO055&& other) noexcept = default;

// The old state is torn down first, while this handle still refers to it, so its callbacks in
// flight finish against their own state.
BNO055& BNO055::operator=(BNO055&& other) noexcept {
    if (this != &other) {
        Impl::destroy(impl_);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

BNO055::~BNO055() {
    Impl::destroy(impl_);
}

void BNO055::setLogger(Logger logger) {
    impl_->logger = std::move(logger);
}

}  // namespace orvane
