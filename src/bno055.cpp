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

// Readers first, in the order async, raw, interrupt, so nothing uses the bus once it closes.
BNO055::Impl::~Impl() {
    asyncReader.stop();
    rawReader.stop();
    irqReader.stop();
    close_bus();
}

void BNO055::Impl::destroy(std::unique_ptr<Impl> impl) {
    if (!impl) return;
    const bool onOwnReader = impl->asyncReader.isCurrentThread() ||
                             impl->rawReader.isCurrentThread() || impl->irqReader.isCurrentThread();
    if (!onOwnReader) return;  // the usual teardown, in ~Impl

    // Inside one of the handle's own callbacks (or its logger, on a reader thread). That
    // thread cannot join itself and still uses the state once the callback returns: stop the
    // other readers in the usual order, and leave the state to this thread to destroy when
    // its loop ends.
    auto stopOrRelease = [](auto& reader) {
        if (!reader.isCurrentThread()) {
            reader.stop();
            return;
        }
        reader.running.store(false);
        reader.thread.detach();
    };
    stopOrRelease(impl->asyncReader);
    stopOrRelease(impl->rawReader);
    stopOrRelease(impl->irqReader);
    impl->destroyOnReaderExit = true;
    impl.release();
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

void BNO055::Impl::log(LogLevel level, std::string_view message) {
    if (logger) {
        logger(level, message);
        return;
    }
    // One complete line in one stream write: stdio locks stderr for the call, so lines from
    // several threads never interleave mid-line.
    constexpr std::string_view prefix = "[orvane::BNO055] ";
    const std::string_view tag = levelTag(level);
    std::string line;
    line.reserve(prefix.size() + tag.size() + 1 + message.size() + 1);
    line.append(prefix).append(tag).append(" ").append(message).append("\n");
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
}

BNO055::BNO055(const UARTConfig& config)
    : impl_(std::make_unique<Impl>(BusType::UART, config, 0, std::string_view{}, nullptr)) {}

BNO055::BNO055(uint8_t address, std::string_view device)
    : impl_(std::make_unique<Impl>(BusType::I2C, UARTConfig{}, address, device, nullptr)) {}

BNO055::BNO055(std::unique_ptr<Transport> transport)
    : impl_(std::make_unique<Impl>(BusType::I2C, UARTConfig{}, 0, std::string_view{},
                                   std::move(transport))) {}

BNO055::BNO055(BNO055&& other) noexcept = default;

BNO055& BNO055::operator=(BNO055&& other) noexcept {
    if (this != &other) {
        std::unique_ptr<Impl> old = std::move(impl_);
        impl_ = std::move(other.impl_);
        Impl::destroy(std::move(old));
    }
    return *this;
}

BNO055::~BNO055() {
    Impl::destroy(std::move(impl_));
}

void BNO055::setLogger(Logger logger) {
    impl_->logger = std::move(logger);
}

}  // namespace orvane
