// Running part of a test in a child of fork(), as a program that forks while it reads would.
// Link support/fork_child.cpp beside it: it keeps LeakSanitizer out of the children.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace orvane::test {

// Runs `child` in a forked child, which then leaves through std::exit with the value `child`
// returned: its atexit handlers and static destructors run, as in a program's normal exit.
// Returns the child's exit status, or nothing when it has not ended normally within `limit`
// (a child still running then is killed).
template <class Child>
std::optional<int> exitStatusOfChild(std::chrono::seconds limit, Child child) {
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) std::exit(child());
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 || std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace orvane::test
