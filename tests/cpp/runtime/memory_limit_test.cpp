#include "runtime/memory_limit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "forked_child.h"

namespace {

// The limits are set in forked children, so that the test process keeps its address space.
void expect_exits_with_zero(pid_t child) {
    ASSERT_GT(child, 0);
    EXPECT_EQ(test_support::exit_status_of(child), 0);
}

// In a child: lowers the address-space limit to `wanted`, or exits passing where a lower limit is
// set already or the limit cannot be set.
void limit_address_space_or_pass(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) _exit(0);
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(0);
}

}  // namespace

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
        // Room for what the process has mapped now and a little more.
        limit_address_space_or_pass(4ull << 30);
        const bool small = MemoryLimit::has_room(16 << 20);
        const bool huge = MemoryLimit::has_room(std::size_t{8} << 30);
        _exit(small && !huge ? 0 : 1);
    }
    expect_exits_with_zero(child);
}

// The refusal names what was asked and what the process has: under an address-space limit, the
// limit less what is mapped already.
TEST(MemoryLimit, FollowsTheAddressSpaceLeftUnderTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#endif
    const pid_t child = fork();
    if (child == 0) {
        const rlim_t wanted = 6ull << 30;
        limit_address_space_or_pass(wanted);
        const double usable = static_cast<double>(MemoryLimit::usable_bytes());
        // Mapped now: the test binary, its libraries and the thread stacks of earlier tests.
        if (!(usable < static_cast<double>(wanted) && usable > 2e9)) _exit(1);
        try {
            MemoryLimit::check_fits(7e9, "Seven gigabytes");
            _exit(2);
        } catch (std::length_error const& e) {
            const std::string expected = fmt::format(
                "Seven gigabytes need about 7 GB, more than the {:.3g} GB of memory available",
                usable / 1e9);
            _exit(e.what() == expected ? 0 : 3);
        }
    }
    expect_exits_with_zero(child);
}

// On a task of a run the refusal names the room the call began with, and apart what the call has
// mapped since (here 100 MB standing for its threads' stacks): not a figure that drops by what the
// call's own threads took.
TEST(MemoryLimit, ATaskNamesTheRoomTheCallBeganWith) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#endif
    const pid_t child = fork();
    if (child == 0) {
        limit_address_space_or_pass(6ull << 30);
        const double at_start = static_cast<double>(MemoryLimit::usable_bytes());
        const MemoryLimit::CallStart start(MemoryLimit::run_start());
        const std::size_t held = 100 << 20;
        void* block =
            mmap(nullptr, held, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED) _exit(1);
        try {
            MemoryLimit::check_fits(7e9, "Seven gigabytes");
            _exit(2);
        } catch (std::length_error const& e) {
            const std::string expected = fmt::format(
                "Seven gigabytes need about 7 GB besides the 0.105 GB the call holds already, "
                "more than the {:.3g} GB of memory available",
                at_start / 1e9);
            _exit(e.what() == expected ? 0 : 3);
        }
    }
    expect_exits_with_zero(child);
}

TEST(MemoryLimit, SkipsTheCheckBelowTheThreshold) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#endif
    // Under a limit below what is mapped, a small estimate still passes without a look. What is
    // mapped is read with the heap spent, as it may be near the limit: the limit is no room then.
    const pid_t child = fork();
    if (child == 0) {
        MemoryLimit::usable_bytes();
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 1 << 20;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(0);
        // Every size class, so that no freed block is left for a stream's buffers either.
        void* blocks = nullptr;
        for (std::size_t size = 1 << 16; size >= 16; size -= 16)
            for (void* block; (block = std::malloc(size)) != nullptr; blocks = block)
                *static_cast<void**>(block) = blocks;
        const bool no_room = MemoryLimit::usable_bytes() == 0;
        while (blocks != nullptr) {
            void* next = *static_cast<void**>(blocks);
            std::free(blocks);
            blocks = next;
        }
        if (!no_room) _exit(1);
        MemoryLimit::check_fits(MemoryLimit::unchecked_bytes, "A small list");
        try {
            MemoryLimit::check_fits(MemoryLimit::unchecked_bytes + 1, "A larger list");
            _exit(2);
        } catch (std::length_error const&) {
            _exit(0);
        }
    }
    expect_exits_with_zero(child);
}

// malloc's own account of a block: its usable size and the size word before it. A block cut
// from a free one may keep a remainder too small to be a block of its own (less than 32 bytes),
// so on a heap earlier allocations left fragmented it can be 16 bytes larger, never smaller.
TEST(MemoryLimit, HeapBlocksAreSizedAsMallocSizesThem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator sizes blocks its own way";
#endif
    EXPECT_EQ(MemoryLimit::heap_block_bytes(0), 0.0);
    struct Case {
        std::size_t size;
        double block;  // on a heap with no free block to reuse
    };
    for (Case c : {Case{1, 32}, Case{8, 32}, Case{16, 32}, Case{24, 32}, Case{25, 48}, Case{40, 48},
                   Case{100, 112}, Case{1000, 1008}, Case{4096, 4112}}) {
        EXPECT_EQ(MemoryLimit::heap_block_bytes(static_cast<double>(c.size)), c.block) << c.size;
        void* block = std::malloc(c.size);
        ASSERT_NE(block, nullptr);
        const auto handed = static_cast<double>(malloc_usable_size(block) + sizeof(std::size_t));
        std::free(block);
        EXPECT_GE(handed, c.block) << c.size;
        EXPECT_LT(handed, c.block + 32) << c.size;
    }
}

struct CgroupCase {
    std::string name;
    std::string cgroup;  // /proc/self/cgroup
    // Mounts as "type root point options", the point below the fixture's directory.
    std::vector<std::string> mounts;
    // Files below the fixture's directory and their text.
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::uint64_t> limit;
};

class CgroupLimit : public testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimit, IsTheLeastLimitOfTheCgroupAndItsAncestors) {
    CgroupCase const& c = GetParam();
    char pattern[] = "/tmp/cgroup_limit_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    for (auto const& [path, text] : c.files) {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    }
    std::string mountinfo = "20 1 0:19 / / rw - ext4 /dev/root rw\n";
    int id = 30;
    for (auto const& mount : c.mounts) {
        std::istringstream fields(mount);
        std::string type, mount_root, point, options;
        fields >> type >> mount_root >> point >> options;
        mountinfo += fmt::format("{} 20 0:{} {} {} rw,relatime shared:1 - {} {} {}\n", id, id,
                                 mount_root, (root / point).string(), type, type, options);
        ++id;
    }
    EXPECT_EQ(MemoryLimit::detail::cgroup_limit(c.cgroup, mountinfo), c.limit);
    std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    MemoryLimit, CgroupLimit,
    testing::Values(
        CgroupCase{"v2_parent_limit",
                   "0::/a/b\n",
                   {"cgroup2 / unified rw"},
                   {{"unified/a/b/memory.max", "max\n"}, {"unified/a/memory.max", "1073741824\n"}},
                   1073741824},
        CgroupCase{"v2_own_limit_below_parent",
                   "0::/a/b\n",
                   {"cgroup2 / unified rw"},
                   {{"unified/a/b/memory.max", "5000\n"}, {"unified/a/memory.max", "9000\n"}},
                   5000},
        CgroupCase{"v2_no_limit",
                   "0::/a\n",
                   {"cgroup2 / unified rw"},
                   {{"unified/a/memory.max", "max\n"}},
                   std::nullopt},
        CgroupCase{"v1_memory_controller",
                   "5:cpu,cpuacct:/x\n4:memory:/x/y\n0::/\n",
                   {"cgroup / memory rw,memory", "cgroup / cpu rw,cpu,cpuacct"},
                   {{"memory/x/y/memory.limit_in_bytes", "2147483648\n"},
                    {"memory/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"cpu/x/memory.limit_in_bytes", "1\n"}},
                   2147483648},
        // A cgroup namespace shows the process's own cgroup as the mount's root.
        CgroupCase{"v1_namespaced_root",
                   "4:memory:/x/y\n",
                   {"cgroup /x/y memory rw,memory"},
                   {{"memory/memory.limit_in_bytes", "300000000\n"}},
                   300000000},
        CgroupCase{"hybrid_takes_the_least",
                   "4:memory:/x\n0::/x\n",
                   {"cgroup / memory rw,memory", "cgroup2 / unified rw"},
                   {{"memory/x/memory.limit_in_bytes", "700\n"}, {"unified/x/memory.max", "600\n"}},
                   600},
        CgroupCase{
            "unreadable", "4:memory:/gone\n", {"cgroup / memory rw,memory"}, {}, std::nullopt}),
    [](testing::TestParamInfo<CgroupCase> const& info) { return info.param.name; });
