/*
 * Computes exact binomial coefficients that stop with an error on overflow, counts partitions of n
 * into parts of size at most k by recursion, and returns log|Gamma| through the reentrant
 * lgamma_r. It also lists every way to split sorted distinct elements into successive disjoint
 * groups of the given sizes. That listing recurses once per size: each level walks the position
 * tuples in lexicographic order, takes the chosen elements as the group and passes the rest down.
 * One Poll is shared by every level, so a cancel stops the whole recursion.
 */
#include "runtime/combinatorics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"

namespace MathUtils {

std::int64_t comb(unsigned int n, unsigned int k) {
    if (n < k) return 0;
    // By symmetry the loop runs over the smaller side; C(10, 8) takes t = 2 steps.
    const unsigned int t = std::min(k, n - k);
    // C(n, i) grows with i up to t, so the first intermediate that overflows tells the result does.
    unsigned __int128 r = 1;
    for (unsigned int i = 1; i <= t; ++i) {
        // The product is C(n, i-1)·(n+1-i) = i·C(n, i), so the division is exact; for C(5, 2), r
        // goes 1·5/1 = 5, then 5·4/2 = 10.
        r = r * (n + 1 - i) / i;
        if (r > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
            throw std::overflow_error(
                fmt::format("binomial coefficient C({}, {}) exceeds 64 bits", n, k));
    }
    return static_cast<std::int64_t>(r);
}

int partitions(int n, int k) {
    if (k <= 0 || n < 0) return 0;
    if (k == 1) return 1;
    int count = 0;
    // Each m is what remains after taking some number of parts equal to k; partitions(4, 2) adds m
    // = 4, 2 and 0, each 1, for 3.
    for (int m = n; m >= 0; m -= k) count += partitions(m, k - 1);
    return count;
}

double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

}  // namespace MathUtils

namespace Utils {

namespace {

// The number of ways grows factorially: one poller for the whole recursion lets Ctrl-C stop it.
std::vector<Way> collect(std::vector<int> const& elements, std::span<const int> sizes, Way& prefix,
                         Calls::Poll& poll) {
    // No sizes left: the prefix as it stands is one complete way.
    if (sizes.empty()) return {prefix};
    const int k = sizes.front();
    if (k < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    const int count = static_cast<int>(elements.size());
    if (k == 0 || k > count) return {};

    std::vector<Way> ways;
    // Millions of ways take a second to free: not before Ctrl-C's answer.
    const Calls::ReleaseOnInterrupt release(ways);
    std::vector<int> positions(static_cast<std::size_t>(k));
    std::iota(positions.begin(), positions.end(), 0);
    Group group(static_cast<std::size_t>(k));
    std::vector<int> rest;
    // k is at most count here, so the subtraction cannot wrap.
    rest.reserve(elements.size() - group.size());
    while (true) {
        poll();
        rest.clear();
        for (int p = 0, g = 0; p < count; ++p) {
            if (g < k && positions[static_cast<std::size_t>(g)] == p)
                group[static_cast<std::size_t>(g++)] = elements[static_cast<std::size_t>(p)];
            else
                rest.push_back(elements[static_cast<std::size_t>(p)]);
        }
        prefix.push_back(group);
        // The rest keeps the input's order, so the next level also gets sorted elements.
        std::vector<Way> found = collect(rest, sizes.subspan(1), prefix, poll);
        prefix.pop_back();
        ways.insert(ways.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));

        // Next position tuple in lexicographic order.
        int i = k - 1;
        while (i >= 0 && positions[static_cast<std::size_t>(i)] == count - k + i) --i;
        if (i < 0) break;
        // The rightmost position below its maximum count-k+i advances and the ones after it follow
        // on; with count 4 and k 2: (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
        ++positions[static_cast<std::size_t>(i)];
        for (int j = i + 1; j < k; ++j)
            positions[static_cast<std::size_t>(j)] = positions[static_cast<std::size_t>(j - 1)] + 1;
    }
    return ways;
}

}  // namespace

std::vector<Way> get_combinations(std::vector<int> const& elements, std::span<const int> sizes,
                                  Way& prefix) {
    Calls::Poll poll;
    return collect(elements, sizes, prefix, poll);
}

std::vector<Way> get_combinations(std::ranges::iota_view<int, int> elements,
                                  std::span<const int> sizes, Way& prefix) {
    return get_combinations(std::vector<int>(elements.begin(), elements.end()), sizes, prefix);
}

}  // namespace Utils
