// The in-process front end: an orvane::Transport that talks straight to a simulated chip.
#pragma once

#include <orvane/bno055.hpp>

#include "sim/chip.hpp"

#include <atomic>

namespace orvane::sim {

// Behaves like a bus: operations fail while it is closed, and open() can be made to fail to
// model a bus device that has gone away.
class ChipTransport final : public Transport {
  public:
    // `chip` must outlive the transport.
    explicit ChipTransport(Chip& chip) : chip_(chip) {}

    bool open() override;
    void close() override;
    std::string name() const override { return "simulated chip"; }
    bool write8(uint8_t reg, uint8_t value) override;
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t len) override;
    bool read8(uint8_t reg, uint8_t& value) override;
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t len) override;

    // While false, open() fails.
    void setOpenable(bool openable) { openable_ = openable; }
    bool isOpen() const { return open_; }
    unsigned opens() const { return opens_; }
    unsigned closes() const { return closes_; }

  private:
    Chip& chip_;
    std::atomic<bool> openable_{true};
    std::atomic<bool> open_{false};
    std::atomic<unsigned> opens_{0};
    std::atomic<unsigned> closes_{0};
};

}  // namespace orvane::sim
