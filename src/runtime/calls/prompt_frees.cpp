#include "runtime/calls/prompt_frees.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Calls {

namespace {

// GLIBC_TUNABLES as the process started with it: glibc reads it once, at start-up, so a value a
// host set later (os.environ before the import) chose nothing. /proc/self/environ keeps the
// environment the process was started with; without /proc, the current one is the best guess.
[[maybe_unused]] std::optional<std::string> initial_tunables() {
    constexpr std::string_view key = "GLIBC_TUNABLES=";
    std::ifstream environ("/proc/self/environ", std::ios::binary);
    if (!environ) {
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        return tunables ? std::optional<std::string>(tunables) : std::nullopt;
    }
    std::string entry;
    while (std::getline(environ, entry, '\0'))
        if (entry.starts_with(key)) return entry.substr(key.size());
    return std::nullopt;
}

}  // namespace

void merge_small_frees_at_once() {
#if defined(__GLIBC__)
    const std::optional<std::string> tunables = initial_tunables();
    if (tunables && tunables->find("glibc.malloc.mxfast") != std::string::npos) return;
    // No fast bins: a small free goes to the thread's cache or is merged with its neighbours at
    // once, a bounded step.
    mallopt(M_MXFAST, 0);
#endif
}

}  // namespace Calls
