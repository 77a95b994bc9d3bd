#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// In a forked child, limits the address space to `room` bytes beyond what is mapped now. Exits
// with `unlimited` where a limit is set already or the mapped size cannot be read, with `refused`
// where the system refuses the limit.
inline void limit_address_space(double room, int unlimited, int refused) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    if (limit.rlim_cur != RLIM_INFINITY) _exit(unlimited);
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) _exit(unlimited);
    std::fclose(statm);
    const double mapped = static_cast<double>(pages) * static_cast<double>(getpagesize());
    limit.rlim_cur = static_cast<rlim_t>(mapped + room);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(refused);
}

}  // namespace test_support
