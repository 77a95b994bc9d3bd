#include "permanents/permanent_ryser.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "permanents/chunked_sum.h"
#include "permanents/permanent.h"
#include "permanents/permanent_walks.h"
#include "runtime/instruction_set.h"
#include "runtime/parallel.h"

using InstructionSet::Isa;
using Permanents::CompensatedSum;
using Permanents::RyserTables;
using Permanents::RyserWalk;
using Permanents::task_count;

// At most 256 blocks: enough that threads taking blocks as they free up end together on a
// machine whose cores are not all equally free. At least 2^14 subsets each, so that forming a
// block's tables costs nothing next to walking it (a small matrix is one block).
namespace {
unsigned long ryser_block_size(unsigned int n) {
    return 1ul << std::max(static_cast<int>(n) - 8, std::min(static_cast<int>(n), 14));
}

// The terms of [from, to) block after block of `ryser_block_size` subsets, each block's sum
// formed on its own: the terms of a block and their sum are the same whichever task walks it.
template <typename T>
CompensatedSum<T> ryser_blocks(const RyserTables<T>& tables, unsigned long from, unsigned long to) {
    const unsigned long block = ryser_block_size(tables.n());
    CompensatedSum<T> sum;
    for (unsigned long start = from; start < to;) {
        const unsigned long end = std::min(to, (start / block + 1) * block);
        const RyserWalk<T> walk{tables, start, end};
        switch (InstructionSet::selected_isa()) {
            case Isa::avx512:
                sum.add(Permanents::ryser_avx512(walk));
                break;
            case Isa::avx2:
                sum.add(Permanents::ryser_avx2(walk));
                break;
            default:
                sum.add(Permanents::ryser_baseline(walk));
        }
        start = end;
    }
    return sum;
}
}  // namespace

template <typename T>
T permanentRyserRange(const T* data, unsigned long from, unsigned long to, unsigned int n) {
    if (from >= to) return T(0);
    if (n == 0) return from == 0 ? T(1) : T(0);
    return ryser_blocks(RyserTables<T>(data, n), from, to).value();
}

std::size_t ryser_task_count(unsigned int n, std::size_t threads) {
    return task_count(std::ldexp(static_cast<double>(n), static_cast<int>(n)), threads);
}

int dec2idxarr(std::vector<int>& list, int& change, unsigned long code, int count) {
    change = 0;
    if (count == 0) {
        for (unsigned long rest = code; rest != 0; rest &= rest - 1)
            list[count++] = std::countr_zero(rest);
        return count;
    }
    if (code == 0) return 0;
    int i = 0;
    for (int j = 0; j < 64; ++j) {
        const bool set = code >> j & 1ul;
        if (set) {
            if (i == count) {
                list[count] = j;
                change = j + 1;
                return count + 1;
            }
            if (list[i] == j) {
                ++i;
                if ((code >> j >> 1) == 0) return i;
            } else {
                std::copy_backward(list.begin() + i, list.begin() + count,
                                   list.begin() + count + 1);
                list[i] = j;
                change = j + 1;
                return count + 1;
            }
        } else if (i < count && list[i] == j) {
            std::copy(list.begin() + i + 1, list.begin() + count, list.begin() + i);
            change = ~j;
            return count - 1;
        }
    }
    return count;
}

namespace Permanents {

template <typename T>
T ryser_threaded(const MatrixView<T>& matrix, std::size_t threads) {
    const std::size_t n = matrix.rows();
    if (n == 0) return T(1);
    if (n >= 64)
        throw std::invalid_argument(
            fmt::format("Cannot compute the permanent of a {0}x{0} matrix with Ryser: the order "
                        "must be below 64",
                        n));
    if (matrix.data() == nullptr) throw std::invalid_argument("A is null");

    // The kernel reads rows packed; a strided view from C++ is packed once here.
    RowMatrix<T> packed;
    const T* data = matrix.data();
    if (static_cast<std::size_t>(matrix.outerStride()) != n) {
        packed = matrix;
        data = packed.data();
    }

    const unsigned long total = 1ul << n;
    const unsigned long tasks = ryser_task_count(static_cast<unsigned>(n), threads);
    const RyserTables<T> tables(data, static_cast<unsigned>(n));
    // One task runs here: a thread of its own would only add its start-up, which on a busy
    // machine can outweigh a small permanent many times over.
    if (tasks == 1) return ryser_blocks(tables, 1, total).value();

    // Tasks take blocks as they free up, so a core that other work slows holds back only the
    // block it is on. Each block's sum has its own slot and the slots are added in block order,
    // as one task adds them: the value does not depend on the thread count or the schedule.
    const unsigned long block = ryser_block_size(static_cast<unsigned>(n));
    const unsigned long blocks = total / block;
    std::vector<CompensatedSum<T>> parts(blocks);
    std::atomic<unsigned long> next{0};
    const auto take_blocks = [&] {
        for (unsigned long b = next.fetch_add(1, std::memory_order_relaxed); b < blocks;
             b = next.fetch_add(1, std::memory_order_relaxed))
            parts[b] = ryser_blocks(tables, b == 0 ? 1 : b * block, (b + 1) * block);
    };
    // The calling thread takes blocks too: threads that a busy machine is slow to start then
    // find less or nothing left, instead of holding the call back.
    Parallel::run(
        tasks - 1, [&](std::size_t) { take_blocks(); }, take_blocks);

    CompensatedSum<T> sum;
    for (const auto& part : parts) sum.add(part);
    return sum.value();
}

template long long ryser_threaded<long long>(const MatrixView<long long>&, std::size_t);
template double ryser_threaded<double>(const MatrixView<double>&, std::size_t);
template std::complex<double> ryser_threaded<std::complex<double>>(
    const MatrixView<std::complex<double>>&, std::size_t);

}  // namespace Permanents

template long long permanentRyserRange<long long>(const long long*, unsigned long, unsigned long,
                                                  unsigned int);
template double permanentRyserRange<double>(const double*, unsigned long, unsigned long,
                                            unsigned int);
template std::complex<double> permanentRyserRange<std::complex<double>>(const std::complex<double>*,
                                                                        unsigned long,
                                                                        unsigned long,
                                                                        unsigned int);
