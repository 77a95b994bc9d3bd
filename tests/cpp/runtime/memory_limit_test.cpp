#include "runtime/memory_limit.h"

#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(MemoryLimit, UsableBytesAreAtMostThePhysicalMemory) {
    const auto physical =
        static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    EXPECT_GT(MemoryLimit::usable_bytes(), 0u);
    EXPECT_LE(static_cast<double>(MemoryLimit::usable_bytes()), physical);
}

TEST(MemoryLimit, RefusesWhatCannotFitNamingTheSize) {
    EXPECT_NO_THROW(MemoryLimit::check_fits(0.0, "nothing"));
    EXPECT_NO_THROW(MemoryLimit::check_fits(1e6, "a megabyte"));
    for (double bytes : {1e30, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
        try {
            MemoryLimit::check_fits(bytes, "Too many things");
            ADD_FAILURE() << bytes << " accepted";
        } catch (std::length_error const& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Too many things need about ", 0), 0u) << text;
            EXPECT_NE(text.find(" GB, more than the "), std::string::npos) << text;
        }
    }
}

// Under an address-space limit a batch that would not fit is seen before anything is allocated;
// in a child, so that the limit stays there.
TEST(MemoryLimit, HasRoomFollowsTheAddressSpaceLimit) {
    EXPECT_TRUE(MemoryLimit::has_room(0));
    EXPECT_TRUE(MemoryLimit::has_room(1 << 20));
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#endif
    const pid_t child = fork();
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        // Room for what the process has mapped now and a little more.
        const rlim_t wanted = 4ull << 30;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) _exit(0);
        limit.rlim_cur = wanted;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(0);
        const bool small = MemoryLimit::has_room(16 << 20);
        const bool huge = MemoryLimit::has_room(std::size_t{8} << 30);
        _exit(small && !huge ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
