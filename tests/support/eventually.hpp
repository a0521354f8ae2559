// Waiting in real time for something another thread (a reader, the simulator's ticker) does.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::test {

// True as soon as `condition()` holds; false once `limit` has passed without it.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvane::test
