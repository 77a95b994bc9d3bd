#include "runtime/memory_limit.h"

#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace MemoryLimit {

namespace {

// What a thread that has no arena maps besides its stack: glibc then gives each of its blocks (its
// thread-locals, its first allocations) a mapping of its own, a page at least.
constexpr double thread_margin = 1 << 20;

std::string read_file(std::string const& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

bool lists_memory(std::string const& list) {
    return (',' + list + ',').find(",memory,") != std::string::npos;
}

void lower(std::optional<std::uint64_t>& least, std::uint64_t value) {
    least = std::min(least.value_or(value), value);
}

// Lowers `least` to the limits of `dir` and of its ancestors up to `top`, the hierarchy's mount
// point: a parent's limit binds its children too.
void lower_to_limits(std::optional<std::uint64_t>& least, std::string dir, std::string const& top,
                     std::string const& file) {
    for (;;) {
        std::uint64_t value = 0;
        // "max" (v2) has no digits; v1 writes its "no limit" as a huge page-rounded number.
        if (std::sscanf(read_file(dir + "/" + file).c_str(), "%lu", &value) == 1)
            lower(least, value);
        if (dir.size() <= top.size()) return;
        dir.erase(dir.rfind('/'));
    }
}

// Physical memory and the cgroup limit: read once, as moving a process between cgroups or
// changing their limits under a running call is rare and the files cost a dozen system calls.
std::uint64_t fixed_bytes() {
    static const std::uint64_t bytes = [] {
        std::optional<std::uint64_t> least =
            detail::cgroup_limit(read_file("/proc/self/cgroup"), read_file("/proc/self/mountinfo"));
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && page_size > 0)
            lower(least, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
        return least.value_or(std::numeric_limits<std::uint64_t>::max());
    }();
    return bytes;
}

std::optional<std::uint64_t> address_space_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// What the limit counts: every mapping of the process, touched or not (thread stacks, libraries,
// arenas, the heap). Read without the heap: near the limit a stream's buffers may not be had, and
// the whole limit would then pass for room.
std::optional<std::uint64_t> mapped_bytes() {
    char text[128];
    const int file = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    unsigned long pages = 0;
    if (std::sscanf(text, "%lu", &pages) != 1) return std::nullopt;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
}

std::uint64_t room_under(std::uint64_t cap, std::uint64_t mapped) {
    return cap > mapped ? cap - mapped : 0;
}

// The limit less what is mapped now; none without a limit. Read at each check, as a caller may
// lower its limit at any time.
std::optional<std::uint64_t> address_space_left() {
    const auto cap = address_space_limit();
    if (!cap) return std::nullopt;
    const auto mapped = mapped_bytes();
    return mapped ? room_under(*cap, *mapped) : *cap;
}

}  // namespace

std::optional<std::uint64_t> detail::cgroup_limit(std::string const& cgroup,
                                                  std::string const& mountinfo) {
    // /proc/self/cgroup: "0::/path" for v2, "id:memory,...:/path" for v1's memory controller.
    std::optional<std::string> v2_path, v1_path;
    std::istringstream lines(cgroup);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            v2_path = line.substr(second + 1);
        else if (lists_memory(controllers))
            v1_path = line.substr(second + 1);
    }
    std::optional<std::uint64_t> least;
    // mountinfo: "id parent dev root mount-point options ... - type source super-options".
    std::istringstream mounts(mountinfo);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field, type, source, options;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-") {
        }
        fields >> type >> source >> options;
        const bool is_v2 = v2_path && type == "cgroup2";
        if (!is_v2 && !(v1_path && type == "cgroup" && lists_memory(options))) continue;
        const std::string& path = is_v2 ? *v2_path : *v1_path;
        // The mount shows the hierarchy from `root` on; a path outside it (another namespace's
        // view) is read at the mount point itself.
        std::string dir = point;
        if (root == "/")
            dir += path;
        else if (path.compare(0, root.size(), root) == 0)
            dir += path.substr(root.size());
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        lower_to_limits(least, dir, point, is_v2 ? "memory.max" : "memory.limit_in_bytes");
    }
    return least;
}

std::uint64_t usable_bytes() {
    const auto left = address_space_left();
    return std::min(fixed_bytes(), left.value_or(std::numeric_limits<std::uint64_t>::max()));
}

void detail::refuse(double bytes, std::uint64_t usable, std::string const& what) {
    // On a task, the room the call began with; what the call took since is named apart.
    double held = 0;
    const auto cap = address_space_limit();
    if (mapped_at_start && cap) {
        const auto at_start = std::min(fixed_bytes(), room_under(*cap, *mapped_at_start));
        if (at_start > usable) held = static_cast<double>(at_start - usable);
    }
    const double available = (static_cast<double>(usable) + held) / 1e9;
    if (held < unchecked_bytes)
        throw std::length_error(
            fmt::format("{} need about {:.3g} GB, more than the {:.3g} GB of memory available",
                        what, bytes / 1e9, static_cast<double>(usable) / 1e9));
    throw std::length_error(fmt::format(
        "{} need about {:.3g} GB besides the {:.3g} GB the call holds already, more than the "
        "{:.3g} GB of memory available",
        what, bytes / 1e9, held / 1e9, available));
}

double thread_bytes() {
    static const double bytes = [] {
        std::size_t stack = std::size_t{8} << 20;
        std::size_t guard = 0;
        pthread_attr_t attr;
        if (pthread_getattr_default_np(&attr) == 0) {
            std::size_t size = 0;
            if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
            if (pthread_attr_getguardsize(&attr, &guard) != 0) guard = 0;
            pthread_attr_destroy(&attr);
        }
        return static_cast<double>(stack + guard);
    }();
    return bytes;
}

namespace {

// What a lone thread without an arena needs besides its stack: the results and its margin. None
// when that would leave room for an arena, which glibc then reserves, or when the tasks allocate
// block after block: without an arena each is a mapping of a page at least.
std::optional<double> without_arena() {
    if (detail::kept_blocks > 0) return std::nullopt;
    const double bytes = detail::kept_room + thread_margin;
    if (bytes >= arena_bytes) return std::nullopt;
    return bytes;
}

// A thread's stack and arena beside the results, with room to make the arena.
double with_arenas(double threads) {
    return detail::kept_room + thread_margin + threads * (thread_bytes() + arena_bytes) +
           arena_bytes;
}

}  // namespace

std::size_t threads_that_fit(std::size_t wanted) {
    if (wanted == 0) return 0;
    const auto left = address_space_left();
    if (!left) return wanted;
    const auto room = static_cast<double>(*left);
    const auto alone = without_arena();
    const double lone = alone ? *alone + thread_bytes() : with_arenas(1);
    if (room < lone) detail::refuse(lone, *left, "A thread of the run and its results");
    const double fit = std::floor((room - with_arenas(0)) / (thread_bytes() + arena_bytes));
    if (fit <= 1) return 1;
    return fit < static_cast<double>(wanted) ? static_cast<std::size_t>(fit) : wanted;
}

std::optional<std::uint64_t> run_start() {
    if (detail::mapped_at_start) return detail::mapped_at_start;
    if (!address_space_limit()) return std::nullopt;
    return mapped_bytes();
}

ArenaFence::ArenaFence(std::size_t threads) {
    if (threads != 1) return;
    const auto left = address_space_left();
    if (!left || static_cast<double>(*left) >= with_arenas(1)) return;
    // What the thread's stack leaves: threads_that_fit let it run without an arena.
    const double room = static_cast<double>(*left) - thread_bytes();
    if (room < arena_bytes) return;
    const double page = static_cast<double>(sysconf(_SC_PAGE_SIZE));
    bytes_ = static_cast<std::size_t>(room - arena_bytes + page);
    // Like has_room's probe: counted against the limit, never touched.
    void* block =
        mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block != MAP_FAILED) block_ = block;
}

ArenaFence::~ArenaFence() {
    if (block_ != nullptr) munmap(block_, bytes_);
}

bool has_room(std::size_t bytes) {
    if (bytes == 0) return true;  // mmap refuses an empty mapping
    // Counted against the address-space limit, yet never touched: no page is made.
    void* probe =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

}  // namespace MemoryLimit
