// What a child of fork() inherits: copies of the parent's objects, but only the thread that
// forked. A thread the parent's objects refer to does not exist there, and a lock or condition
// variable may have been held or waited on by one of the threads that stayed behind. Objects
// that hold threads, locks or condition variables for readers take over their copies in the child
// on first use: they forget those threads and renew those locks.
// Internal: not installed, not part of the API.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>

namespace orvane::detail {

// How many forks lie between the process that started the library's first reader and this one:
// one more in each child. Lock-free; the first call registers the fork handlers.
uint64_t forkGeneration();

// Held while an object takes over its copy in a child, and only then (never while waiting for
// anything); fork() takes it first, so a child never inherits it held.
std::mutex& takeoverMutex();

// Gives `object` a new state where it stands, without running its destructor: in a child, a
// lock or condition variable that a thread of the parent held or waited on can be neither
// released nor destroyed (glibc waits for the waiters). Reusing the storage ends the old
// object's life.
template <class T>
void renewInChild(T& object) {
    ::new (static_cast<void*>(&object)) T();
}

}  // namespace orvane::detail
