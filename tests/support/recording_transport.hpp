// A transport test double that records every call, outliving the transport itself, so tests
// can check what a handle did to its bus even after the handle destroyed it.
#pragma once

#include <orvane/bno055.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::test {

// Stands in for a real bus and turns each call made on it into a line of text in a shared log. The
// transport holds the log through a shared_ptr, so a test that keeps its own reference can still
// read the entries after the handle has destroyed the transport. Adding and copying both take the
// log's mutex, so calls from several threads go in one at a time.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;

    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so the caller can examine it while other threads keep
    // adding.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

class RecordingTransport final : public Transport {
  public:
    explicit RecordingTransport(std::shared_ptr<CallLog> log, bool openResult = true)
        : log_(std::move(log)), openResult_(openResult) {}
    ~RecordingTransport() override { log_->add("~Transport"); }

    bool open() override {
        log_->add("open");
        return openResult_;
    }
    void close() override { log_->add("close"); }
    bool write8(uint8_t reg, uint8_t value) override {
        log_->add("write8 " + std::to_string(reg) + " " + std::to_string(value));
        return true;
    }
    bool writeLen(uint8_t reg, const uint8_t*, uint8_t len) override {
        log_->add("writeLen " + std::to_string(reg) + " len " + std::to_string(len));
        return true;
    }
    bool read8(uint8_t reg, uint8_t& value) override {
        log_->add("read8 " + std::to_string(reg));
        // 0xA0 is the BNO055's chip ID, so an identity check passes.
        value = 0xA0;
        return true;
    }
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t len) override {
        log_->add("readLen " + std::to_string(reg) + " len " + std::to_string(len));
        for (uint8_t i = 0; i < len; ++i)
            buffer[i] = i;
        return true;
    }

  private:
    std::shared_ptr<CallLog> log_;
    bool openResult_;
};

}  // namespace orvane::test
