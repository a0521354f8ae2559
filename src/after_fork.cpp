#include "after_fork.hpp"

#include <pthread.h>

#include <atomic>

namespace orvane::detail {
namespace {

std::atomic<uint64_t> generation{0};
std::mutex takeover;

// The handlers only touch what fork() itself guarantees is free: the forking thread took the
// takeover lock before the fork.
void beforeFork() {
    takeover.lock();
}
void inParent() {
    takeover.unlock();
}
void inChild() {
    generation.fetch_add(1, std::memory_order_acq_rel);
    takeover.unlock();
}

}  // namespace

uint64_t forkGeneration() {
    static const bool registered = ::pthread_atfork(&beforeFork, &inParent, &inChild) == 0;
    (void)registered;
    return generation.load(std::memory_order_acquire);
}

std::mutex& takeoverMutex() {
    return takeover;
}

}  // namespace orvane::detail
