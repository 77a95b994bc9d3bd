#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace test_support {

// How a forked child ended: its exit status, 100 + the signal that ended it, or -1 when it had
// not ended within `patience` (it is killed then), so that a stuck child fails its test instead
// of holding up the whole run.
inline int exit_status_of(pid_t child,
                          std::chrono::milliseconds patience = std::chrono::minutes(1)) {
    if (child <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        const pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        if (waited < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

}  // namespace test_support
