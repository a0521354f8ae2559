#include <unistd.h>

namespace {

const pid_t testProcess = ::getpid();

}  // namespace

// LeakSanitizer's check at exit locks the whole allocator, whose locks a forked child may have
// inherited held by a thread of its parent (the reader it forked beside): the child would hang
// in the check rather than in anything of ours. Its leaks are the parent's, checked there.
// Seen by the sanitizer runtime only with default visibility (the tests build with hidden).
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return ::getpid() != testProcess ? 1 : 0;
}
