#include "runtime/calls/prompt_frees.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Calls {

void merge_small_frees_at_once() {
#if defined(__GLIBC__)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.mxfast") != nullptr) return;
    // No fast bins: a small free goes to the thread's cache or is merged with its neighbours at
    // once, a bounded step.
    mallopt(M_MXFAST, 0);
#endif
}

}  // namespace Calls
