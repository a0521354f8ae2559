// Kept in its own translation unit so the compiler never sees the replaced operators inline
// next to the standard library's allocations.
#include "tests/support/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> counted{0};
}

long orvane::test::allocations() {
    return counted.load();
}

void* operator new(std::size_t size) {
    ++counted;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
