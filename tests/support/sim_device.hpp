// Handles wired to a simulated chip on a virtual clock, with every library message captured.
#pragma once

#include "src/impl.hpp"

#include "sim/chip.hpp"
#include "sim/transport.hpp"
#include "sim/virtual_clock.hpp"

#include <ios>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

// A chip that boots well inside the 600 ms the driver waits after a reset, for tests that
// assert begin()'s exact waits without the polls of a real chip's 650 ms boot.
inline sim::ChipOptions quickBootChip() {
    sim::ChipOptions o;
    o.bootTime = 550ms;
    return o;
}

struct Message {
    LogLevel level;
    std::string text;
    bool operator==(const Message& o) const { return level == o.level && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const Message& m) {
    return os << "(" << int(m.level) << ", \"" << m.text << "\")";
}

// A register write as the chip saw it.
struct Write {
    uint8_t page;
    uint8_t reg;
    std::vector<uint8_t> bytes;
    bool operator==(const Write& o) const {
        return page == o.page && reg == o.reg && bytes == o.bytes;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Write& w) {
    os << "{p" << int(w.page) << " 0x" << std::hex << int(w.reg) << ":";
    for (uint8_t b : w.bytes)
        os << " 0x" << int(b);
    return os << std::dec << "}";
}

inline Write W(uint8_t reg, uint8_t value, uint8_t page = 0) {
    return {page, reg, {value}};
}

// A simulated chip on a virtual clock installed as the driver's clock, with the history
// tests assert on: the chip's transactions, the driver's waits and its messages.
struct SimBench {
    sim::VirtualClock clock;
    sim::ScopedDriverClock installClock{clock};
    sim::Chip chip;
    std::mutex messagesMutex;
    std::vector<Message> messages;

    explicit SimBench(sim::ChipOptions options) : chip(clock, options) {}

    BNO055::Logger logger() {
        return [this](LogLevel level, std::string_view text) {
            std::lock_guard<std::mutex> lock(messagesMutex);
            messages.push_back({level, std::string(text)});
        };
    }

    // Writes the chip acknowledged (applied or not), in order.
    std::vector<Write> writes() {
        std::vector<Write> out;
        for (const sim::Transaction& t : chip.transactions()) {
            if (t.op == sim::Op::Write && sim::acknowledged(t.outcome)) {
                out.push_back({t.page, t.reg, t.bytes});
            }
        }
        return out;
    }

    // When the chip acknowledged its first write since the transaction log was last cleared.
    std::optional<detail::Micros> firstWriteTime() {
        for (const sim::Transaction& t : chip.transactions()) {
            if (t.op == sim::Op::Write && sim::acknowledged(t.outcome)) return t.time;
        }
        return std::nullopt;
    }

    // The chip's interrupt registers, INT_MSK to GYR_AM_SET on page 1.
    std::vector<uint8_t> interruptRegisters() {
        std::vector<uint8_t> out;
        for (uint8_t r = reg::INT_MSK; r <= reg::GYR_AM_SET; ++r)
            out.push_back(chip.peek(1, r));
        return out;
    }

    size_t count(sim::Op op, uint8_t reg) {
        size_t n = 0;
        for (const sim::Transaction& t : chip.transactions())
            n += t.op == op && t.reg == reg;
        return n;
    }

    std::vector<Message> takeMessages() {
        std::lock_guard<std::mutex> lock(messagesMutex);
        return std::exchange(messages, {});
    }

    std::vector<int> waitsMs() {
        std::vector<int> out;
        for (auto w : clock.waits())
            out.push_back(static_cast<int>(w.count() / 1000));
        return out;
    }

    void clearHistory() {
        chip.clearTransactions();
        clock.clearWaits();
        takeMessages();
    }
};

// The handle's private state on the simulated chip, for the register and bring-up layers.
struct SimDevice : SimBench {
    sim::ChipTransport* bus;  // owned by impl
    Impl impl;

    explicit SimDevice(sim::ChipOptions options = {})
        : SimBench(options),
          bus(new sim::ChipTransport(chip)),
          impl(BusType::I2C, BNO055::UARTConfig{}, 0, "", std::unique_ptr<Transport>(bus)) {
        impl.logger = logger();
    }

    // Open the bus the way begin() does.
    void open() {
        std::lock_guard<std::mutex> lock(impl.busMutex);
        impl.open_i2c();
    }
};

// A public handle on the simulated chip.
struct SimHandle : SimBench {
    sim::ChipTransport* bus;  // owned by imu
    BNO055 imu;

    explicit SimHandle(sim::ChipOptions options = {})
        : SimBench(options),
          bus(new sim::ChipTransport(chip)),
          imu(std::unique_ptr<Transport>(bus)) {
        imu.setLogger(logger());
    }
};

}  // namespace orvane::test
