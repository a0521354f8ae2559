// Time passing for a simulated chip on a real-time clock while nothing touches its bus, so its
// interrupt engines run and its INT pin rises on time.
#pragma once

#include "sim/chip.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::sim {

class ChipTicker {
  public:
    // Calls chip.advance() every `period` of real time on a thread of its own until destroyed;
    // the chip's pin callback runs there for the edges it raises. The chip must outlive it.
    explicit ChipTicker(Chip& chip, std::chrono::microseconds period = std::chrono::milliseconds(2))
        : thread_([this, &chip, period] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!stopped_.wait_for(lock, period, [this] { return stop_; })) {
                  lock.unlock();
                  chip.advance();
                  lock.lock();
              }
          }) {}

    ~ChipTicker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }

    ChipTicker(const ChipTicker&) = delete;
    ChipTicker& operator=(const ChipTicker&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace orvane::sim
