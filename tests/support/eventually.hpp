// Waiting in real time for something another thread (a reader, the simulator's ticker) does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Runs `body`, failing the whole program if it has not returned within `limit`: a deadlock
// must fail the test, not hang the suite.
template <class Body>
void withinTime(std::chrono::seconds limit, const char* what, Body body) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done) {
            std::fprintf(stderr, "%s: still not done after %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
        }
    });
    body();
    done = true;
    watchdog.join();
}

}  // namespace orvane::test
