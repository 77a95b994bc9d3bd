#include "runtime/permanent.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/calls/cancel.h"
#include "runtime/combinatorics.h"
#include "runtime/config.h"
#include "runtime/equilibration.h"
#include "runtime/instruction_set.h"
#include "runtime/parallel.h"
#include "runtime/permanent_exact.h"
#include "runtime/permanent_extended.h"
#include "runtime/permanent_split.h"
#include "runtime/permanent_walks.h"

using InstructionSet::Isa;
using Permanents::CompensatedSum;
using Permanents::RowSums;
using Permanents::RyserTables;
using Permanents::RyserWalk;
using Permanents::SeedSums;

namespace {

// The walk of the selected instruction set over row sums `r` (RowSums, or SplitRowSums of a split
// matrix), adding the magnitudes of its terms to `magnitude` unless it is null.
template <typename T, typename Sums>
CompensatedSum<T> glynn_walk(Sums& r, const SeedSums<T>& seed, std::size_t columns,
                             typename Permanents::Scalar<T>::Real* magnitude) {
    switch (InstructionSet::selected_isa()) {
        case Isa::avx512:
            return Permanents::glynn_avx512(r, seed, columns, magnitude);
        case Isa::avx2:
            return Permanents::glynn_avx2(r, seed, columns, magnitude);
        default:
            return Permanents::glynn_baseline(r, seed, columns, magnitude);
    }
}

}  // namespace

template <typename T>
T permanentGlynn(const MatrixView<T>& matrix) {
    return Permanents::glynn(matrix,
                             [](RowSums<T>& r, const SeedSums<T>& seed, std::size_t columns) {
                                 return glynn_walk<T>(r, seed, columns, nullptr);
                             });
}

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

namespace {

std::size_t task_count(double updates, std::size_t threads) {
    // A row update costs 0.1-0.3 ns; starting a thread costs 10-20 us, some 2^17 of them. Tasks
    // of at least 2^20 row updates keep that a small part of their run, so small matrices run as
    // one task.
    constexpr double min_task_updates = 1 << 20;
    const double fill = std::floor(updates / min_task_updates);
    return static_cast<std::size_t>(
        std::clamp(fill, 1.0, static_cast<double>(std::max<std::size_t>(threads, 1))));
}

}  // namespace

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

namespace {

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

// Ryser counts its 2^n subsets in 64 bits; Glynn's 2^(n-1) sign vectors would fit one more
// order, but would take centuries there too, so every kind stops where Ryser's counter does.
void check_order(std::size_t n, const char* kind) {
    if (n >= 64)
        throw std::invalid_argument(
            fmt::format("Cannot compute the permanent of a {0}x{0} matrix with {1}: the order "
                        "must be below 64",
                        n, kind));
}

// Chunks whose sums are held at once: the sum goes window after window of them, so its memory
// stays bounded whatever the order (one slot per chunk took 21 GiB at order 46). A window is
// seconds of work from order 30 on, against the tens of microseconds of starting its tasks.
constexpr std::uint64_t chunk_window = 1u << 12;

// A Glynn sum of `chunks` chunks on up to `tasks` tasks: each chunk's sum has its own slot in its
// window and the slots are added in chunk order, so the value does not depend on the thread count
// or the schedule. `chunk(c)` returns {sum, magnitude} of chunk c; tasks take chunks as they free
// up, and look at Ctrl-C and cancels between them.
template <typename T, typename Chunk>
std::pair<T, double> glynn_chunked(std::uint64_t chunks, std::size_t tasks, const Chunk& chunk) {
    using Part = std::pair<CompensatedSum<T>, double>;
    std::vector<Part> parts(std::min(chunks, chunk_window));
    CompensatedSum<T> sum;
    double magnitude = 0;
    for (std::uint64_t first = 0; first < chunks; first += chunk_window) {
        const std::uint64_t count = std::min(chunk_window, chunks - first);
        std::atomic<std::uint64_t> next{0};
        const auto take_chunks = [&] {
            for (std::uint64_t c = next.fetch_add(1, std::memory_order_relaxed); c < count;
                 c = next.fetch_add(1, std::memory_order_relaxed)) {
                if (first + c != 0) Calls::Poll::now();
                parts[c] = chunk(first + c);
            }
        };
        const std::size_t window_tasks = std::min<std::uint64_t>(tasks, count);
        if (window_tasks <= 1)
            take_chunks();
        else
            Parallel::run(
                window_tasks - 1, [&](std::size_t) { take_chunks(); }, take_chunks);
        for (std::uint64_t c = 0; c < count; ++c) {
            sum.add(parts[c].first);
            magnitude += parts[c].second;
        }
    }
    return {sum.value() * 2.0, 2 * magnitude};
}

// Glynn's sum of a square matrix of order n >= 2 in double precision, with the sum of the
// magnitudes of its terms.
template <typename T>
std::pair<T, double> glynn_threaded(const MatrixView<T>& matrix, std::size_t tasks) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    const Permanents::ColumnTable<T> table(matrix.data(), n, n, matrix.outerStride());
    return glynn_chunked<T>(Permanents::glynn_chunks(n), tasks, [&](std::uint64_t c) {
        RowSums<T> r(table, n);
        double magnitude = 0;
        const auto sum = Permanents::glynn_chunk(
            table, n, n, c, r, [&](auto&&... args) { return glynn_walk<T>(args..., &magnitude); });
        return std::pair{sum, magnitude};
    });
}

// Glynn's sum of a square matrix of order n >= 2 split as high + low (permanent_split.h), whose
// row sums are exact, with the sum of the magnitudes of its terms.
template <typename T>
std::pair<T, double> glynn_split_threaded(const RowMatrix<T>& high, const RowMatrix<T>& low,
                                          std::size_t tasks) {
    const std::size_t n = static_cast<std::size_t>(high.rows());
    const Permanents::ColumnTable<T> high_table(high.data(), n, n, n);
    const Permanents::ColumnTable<T> low_table(low.data(), n, n, n);
    return glynn_chunked<T>(Permanents::glynn_chunks(n), tasks, [&](std::uint64_t c) {
        Permanents::SplitRowSums<T> r(high_table, low_table, n);
        double magnitude = 0;
        const auto sum = Permanents::glynn_split_chunk(high_table, n, n, c, r, [&](auto&&... args) {
            return glynn_walk<T>(args..., &magnitude);
        });
        return std::pair{sum, magnitude};
    });
}

// |x|; std::abs of a complex value guards against overflow at several times the cost, and an
// overflow here only costs the floor below.
inline double magnitude(double x) {
    return std::abs(x);
}
inline double magnitude(const std::complex<double>& x) {
    return std::sqrt(std::norm(x));
}

// A floor of log perm|A|: n! times the geometric mean of |A|'s entries to the n-th power, -inf
// where an entry is 0. Gurvits' bound perm P >= n!/n^n cap P for nonnegative P, with
// cap P = inf_x prod_i (Px)_i / prod_i x_i >= n^n prod_ij p_ij^(1/n) by the AM-GM inequality
// (Px)_i = sum_j (1/n)(n p_ij x_j) >= prod_j (n p_ij x_j)^(1/n). The entries' product is formed
// with its exponent apart, each of its n^2 factors and |a| itself rounded once: less 4 n^2 u in
// all.
template <typename T>
double log_geometric_floor(const MatrixView<T>& matrix) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    double mantissa = 1;
    long exponent = 0;
    for (Eigen::Index i = 0; i < matrix.rows(); ++i)
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            const double m = magnitude(matrix(i, j));
            if (!(m > 0) || !std::isfinite(m)) return -HUGE_VAL;
            mantissa *= m;
            if (!(mantissa < 0x1p500 && mantissa > 0x1p-500)) {
                int e = 0;
                mantissa = std::frexp(mantissa, &e);
                exponent += e;
            }
        }
    const double nd = static_cast<double>(n);
    const double log_product = std::log(mantissa) + static_cast<double>(exponent) * std::log(2.0);
    return MathUtils::log_gamma(nd + 1) + log_product / nd - 1e-9 * (1 + std::abs(log_product));
}

// The accuracy the default promises: 10 cond 2^-53, cond = perm|A| / |perm A|.
constexpr double promised_error = 10;
constexpr double unit_roundoff = 0x1p-53;

// Bound on the error of the Glynn sum of a split matrix, whose walk forms every row sum within
// half an ulp (runtime README, "How a permanent is computed"): per term, its n row sums and n-1
// products round by (1 + u)^n (1 + 3u)^(n-1) (u for a real product), and the lanes add it
// with at most 9 roundings of the terms' magnitudes (8 groups plainly, then one Fast2Sum whose
// error may itself be off by a rounding); the sum then rounds once more. `magnitude` sums
// |re| + |im| of the terms, in plain additions that may have rounded it down by 2^-6 at the most.
// Terms and row sums below the normal range lose at most 2^-1074 each, 2^-1000 over any walk.
template <typename T>
double split_error(std::size_t n, T value, double magnitude) {
    const double nd = static_cast<double>(n);
    const double per_term = Permanents::Scalar<T>::complex ? 4 * nd + 8 : 2 * nd + 8;
    return unit_roundoff * (1.05 * per_term * magnitude + std::abs(value)) + 0x1p-1000;
}

// Scales the rows and columns of `a`, already equilibrated, by powers of two towards equal sums
// of magnitudes (max(|re|, |im|)), as a few rounds of Sinkhorn's scaling would; returns log2 of
// the factor back to the permanent of `a` as it was. The largest entries decide equilibration, and
// a row that a column far above the others normalised can leave the columns' other entries of
// very different sizes: Glynn's sums stay as exact, but their terms' magnitudes, which decide the
// check, grow with the columns' imbalance (4.6 times at n = 8 with columns 4^j apart). Row scales
// leave that ratio as it is.
template <typename T>
long balance(RowMatrix<T>& a) {
    constexpr int rounds = 3;
    const Eigen::Index n = a.rows();
    // 2^-round(log2 sum), or 0 to leave a line of zeros as it is; within the normal powers of
    // two, so that the factors below are finite.
    const auto exponent_of = [](double sum) {
        if (!(sum > 0) || !std::isfinite(sum)) return 0;
        int e = 0;
        const double fraction = std::frexp(sum, &e);
        return std::min(fraction < 0.7071067811865476 ? 1 - e : -e, 1000);
    };
    long total = 0;
    std::array<int, 64> rows, columns;
    for (int round = 0; round < rounds; ++round) {
        bool changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            double sum = 0;
            for (Eigen::Index j = 0; j < n; ++j) sum += Permanents::largest_part(a(i, j));
            rows[static_cast<std::size_t>(i)] = exponent_of(sum);
            changed = changed || rows[static_cast<std::size_t>(i)] != 0;
        }
        std::array<double, 64> row_factors;
        for (Eigen::Index i = 0; i < n; ++i)
            row_factors[static_cast<std::size_t>(i)] =
                Permanents::scale_by_power_of_two(1.0, rows[static_cast<std::size_t>(i)]);
        for (Eigen::Index j = 0; j < n; ++j) {
            double sum = 0;
            for (Eigen::Index i = 0; i < n; ++i)
                sum += Permanents::largest_part(a(i, j)) * row_factors[static_cast<std::size_t>(i)];
            columns[static_cast<std::size_t>(j)] = exponent_of(sum);
            changed = changed || columns[static_cast<std::size_t>(j)] != 0;
        }
        if (!changed) break;
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j)
                a(i, j) = Permanents::scale_by_power_of_two(
                    a(i, j),
                    rows[static_cast<std::size_t>(i)] + columns[static_cast<std::size_t>(j)]);
        for (Eigen::Index k = 0; k < n; ++k)
            total -= rows[static_cast<std::size_t>(k)] + columns[static_cast<std::size_t>(k)];
    }
    return total;
}

// Whether the nonzero entries of a square matrix hold a permutation (Kuhn's augmenting paths):
// where none does, every term of the permanent is 0 and so is the permanent, which the stages'
// bounds, relative to perm|A| = 0, could only reach in big integers.
template <typename T>
bool has_perfect_matching(const MatrixView<T>& matrix) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    std::array<int, 64> column_row;
    std::array<char, 64> seen;
    column_row.fill(-1);
    const auto augment = [&](auto&& self, std::size_t row) -> bool {
        for (std::size_t j = 0; j < n; ++j) {
            if (seen[j] ||
                matrix(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(j)) == T(0))
                continue;
            seen[j] = 1;
            if (column_row[j] < 0 || self(self, static_cast<std::size_t>(column_row[j]))) {
                column_row[j] = static_cast<int>(row);
                return true;
            }
        }
        return false;
    };
    for (std::size_t i = 0; i < n; ++i) {
        seen.fill(0);
        if (!augment(augment, i)) return false;
    }
    return true;
}

// prod_i sum_j |a_ij|, rounded up: it bounds every row sum's product, and so a Glynn sum's
// magnitude (times sqrt 2 for |re| + |im| of complex terms). Each |a| is within 1.5 u, and one
// that underflows costs less than 2^-1000 of a scaled row's sum, whose largest entry is near 1:
// the factor 1.01 covers both.
template <typename T>
double absolute_row_product(const MatrixView<T>& matrix) {
    double rows = 1;
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        double sum = 0;
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) sum += magnitude(matrix(i, j));
        rows *= 1.01 * sum;
    }
    return rows;
}

// A floor of perm|A| from the split walk of |A|, whose terms cancel far less than A's: its value
// less its bound, the magnitudes' own roundings (half an ulp each) taken off; -inf where |A|
// does not split.
template <typename T>
double absolute_floor(const MatrixView<T>& matrix, std::size_t tasks) {
    const RowMatrix<double> absolute = matrix.cwiseAbs();
    RowMatrix<double> high, low;
    if (!Permanents::split_exactly(MatrixView<double>(absolute), high, low)) return -HUGE_VAL;
    const auto [value, magnitude] = glynn_split_threaded<double>(high, low, tasks);
    const double n = static_cast<double>(matrix.rows());
    return (value - split_error<double>(matrix.rows(), value, magnitude)) *
           (1 - 2 * n * unit_roundoff);
}

// Whether `error`, a bound on how far a permanent `value` of `matrix` can be off, keeps the
// promise: error <= 10 2^-53 perm|A|, with perm|A| >= |perm A| >= |value| - error, or, where
// that floor is too low, the floor log_geometric_floor gives, or else, where that is still too
// low and `walk_tasks` is not 0, the split walk of |A| on that many tasks.
template <typename T>
bool within_promise(const MatrixView<T>& matrix, T value, double error,
                    std::size_t walk_tasks = 0) {
    if (!std::isfinite(error) || !std::isfinite(std::abs(value))) return false;
    const double limit = promised_error * unit_roundoff;
    if (error <= limit * (std::abs(value) - error)) return true;
    if (std::log(error) <= std::log(limit) + log_geometric_floor(matrix)) return true;
    return walk_tasks != 0 && error <= limit * absolute_floor(matrix, walk_tasks);
}

// Bound on the error of the extended-precision sum (permanent_extended.h), from the magnitude of
// its terms: a term of exact row sums comes out within 4 n^2 u^2 of its magnitude (twice that
// here); the sum adds the terms with TwoSum, and their errors and first-order corrections (n u
// of a term at most) plainly, over 2^(n-1) terms; it rounds once at the end. Row sums of one
// matrix updated with TwoSum are each within 2^34 u^2 of the row's absolute sum over a chunk.
template <typename T>
double extended_error(const MatrixView<T>& matrix, T value, double magnitude, bool split) {
    const std::size_t n = static_cast<std::size_t>(matrix.rows());
    const double nd = static_cast<double>(n);
    const double u2 = unit_roundoff * unit_roundoff;
    const double terms = std::ldexp(1.0, static_cast<int>(n) - 1);
    const double drift = split ? 0 : 0x1p34 * nd * absolute_row_product(matrix);
    return unit_roundoff * std::abs(value) +
           u2 * ((8 * nd * nd + terms * (nd + 1) * unit_roundoff) * 1.05 * magnitude + drift) +
           0x1p-1000;
}

// The extended-precision Glynn sum of a square matrix of order n >= 2, or of its split halves
// `matrix` + `low`.
template <typename T>
T glynn_extended(const MatrixView<T>& matrix, const MatrixView<T>* low, std::size_t tasks) {
    const Permanents::ExtendedGlynn<T> glynn(matrix, low);
    return glynn_chunked<T>(Permanents::glynn_chunks(glynn.n()), tasks,
                            [&](std::uint64_t c) {
                                return std::pair{glynn.chunk(c), 0.0};
                            })
        .first;
}

// Orders up to which the default adds up the n! products of the definition: beyond, they cost
// more than the extended sum, and complex ones no longer keep the promise without a check.
constexpr std::size_t by_terms_order = 4;

// Whether every real and imaginary part of `matrix` is 0 or within 2^+-240: products of up to
// four of them, and sums of 24 such products, then stay within the normal range.
template <typename T>
bool within_terms_range(const MatrixView<T>& matrix) {
    const auto fits = [](double x) {
        const double m = std::abs(x);
        return m == 0 || (m >= 0x1p-240 && m <= 0x1p240);
    };
    for (Eigen::Index i = 0; i < matrix.rows(); ++i)
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            if constexpr (Permanents::Scalar<T>::complex) {
                if (!fits(matrix(i, j).real()) || !fits(matrix(i, j).imag())) return false;
            } else if (!fits(matrix(i, j))) {
                return false;
            }
        }
    return true;
}

// The permanent of an order n <= 4 as the sum of its n! products, added with TwoSum, within
// ((n - 1) sqrt 5 + 1.1) u perm|A|: each product of n entries rounds by at most sqrt 5 u a complex
// multiplication (u a real one), so the computed one is within (n - 1) sqrt 5 u (1 + 4u) of its
// magnitude, and the magnitudes add up to perm|A|; TwoSum keeps the sum's roundings exactly but
// in its error part, added plainly (24 u^2 perm|A| at most), and the value rounds once. Within
// within_terms_range no partial product leaves the normal range but by cancelling in one part,
// which costs less than 2^-100 of its magnitude. So, 7.8 u perm|A| at most, no check needed.
template <typename T>
T permanent_by_terms(const MatrixView<T>& matrix) {
    const int n = static_cast<int>(matrix.rows());
    std::array<int, by_terms_order> columns{0, 1, 2, 3};
    Permanents::CompensatedSum<T> sum;
    do {
        T product = matrix(0, columns[0]);
        for (int i = 1; i < n; ++i) product = Permanents::times(product, matrix(i, columns[i]));
        sum.add(product);
    } while (std::next_permutation(columns.begin(), columns.begin() + n));
    return sum.value();
}

// Orders up to which the default takes the extended sum first: a real one costs a third of a
// complex one, where real blocks more often need the walk of |A| too.
template <typename T>
constexpr std::size_t extended_first_order = Permanents::Scalar<T>::complex ? 8 : 10;

// Seconds a row of a term takes on one core, with a margin for cores other work slows.
constexpr double glynn_row_seconds[2] = {0.2e-9, 0.5e-9};
constexpr double split_row_seconds[2] = {0.4e-9, 0.8e-9};
constexpr double extended_row_seconds[2] = {3e-9, 10e-9};
// Big integers: some hundred limb operations a row.
constexpr double exact_row_seconds[2] = {100e-9, 400e-9};
constexpr double ryser_row_seconds[2] = {0.3e-9, 0.6e-9};

}  // namespace

template <typename T>
PermanentCall<T>::PermanentCall(const MatrixView<T>& matrix, const std::string& ptype) {
    if (matrix.rows() != matrix.cols()) throw std::runtime_error("Input should have size [N,N]");
    const Config settings = config.snapshot();
    threads_ = max_thread_count(settings);
    n_ = static_cast<std::size_t>(matrix.rows());
    if constexpr (std::is_same_v<T, long long>) {
        if (ptype == "glynn") throw std::invalid_argument("Cannot use Glynn for int");
        method_ = Method::ryser;
    } else {
        method_ = ptype == "glynn" ? Method::glynn
                  : ptype.empty()  ? Method::certified
                                   : Method::ryser;
    }
    check_order(n_, method_ == Method::ryser ? "Ryser" : "Glynn");
    if (n_ != 0 && matrix.data() == nullptr) throw std::invalid_argument("A is null");
    // Glynn's sums need two columns; smaller orders are Ryser's at no cost in accuracy.
    if (method_ != Method::ryser && n_ < 2) method_ = Method::ryser;
    if constexpr (std::is_same_v<T, long long>) {
        matrix_ = matrix;
    } else {
        const Permanents::Equilibration scale = Permanents::equilibrate(matrix);
        matrix_ = Permanents::scaled(matrix, scale);
        exponent_ = scale.exponent();
        // NaN and inf pass through the plain sum as IEEE arithmetic has them; no bound holds there.
        if (method_ == Method::certified && !matrix_.allFinite()) method_ = Method::glynn;
        if (method_ == Method::certified && n_ > extended_first_order<T>)
            exponent_ += balance(matrix_);
    }
}

template <typename T>
void PermanentCall<T>::finish(T scaled_value) {
    if constexpr (std::is_same_v<T, long long>)
        value_ = scaled_value;
    else
        value_ = Permanents::scale_by_power_of_two(scaled_value, exponent_);
    done_ = true;
}

template <typename T>
double PermanentCall<T>::seconds() const {
    if (done_) return 0;
    const bool complex = Permanents::Scalar<T>::complex;
    const double n = static_cast<double>(n_);
    double row_seconds = 0, rows = 0;
    std::size_t tasks = 1;
    switch (method_) {
        case Method::ryser:
            row_seconds = ryser_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_));
            tasks = ryser_task_count(static_cast<unsigned>(n_), threads_);
            break;
        case Method::exact:
            row_seconds = exact_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_) - 1);
            break;
        case Method::extended:
            row_seconds = extended_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_) - 1);
            tasks = std::min<std::uint64_t>(threads_, Permanents::glynn_chunks(n_));
            break;
        case Method::certified:
            row_seconds = split_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_) - 1);
            tasks =
                std::min<std::uint64_t>(task_count(rows, threads_), Permanents::glynn_chunks(n_));
            break;
        default:
            row_seconds = glynn_row_seconds[complex];
            rows = std::ldexp(n, static_cast<int>(n_) - 1);
            tasks =
                std::min<std::uint64_t>(task_count(rows, threads_), Permanents::glynn_chunks(n_));
    }
    return rows * row_seconds / static_cast<double>(std::max<std::size_t>(tasks, 1));
}

template <typename T>
void PermanentCall<T>::run() {
    const MatrixView<T> matrix(matrix_);
    if constexpr (std::is_same_v<T, long long>) {
        finish(ryser_threaded<T>(matrix, threads_));
    } else {
        const double rows = std::ldexp(static_cast<double>(n_), static_cast<int>(n_) - 1);
        switch (method_) {
            case Method::ryser:
                finish(ryser_threaded<T>(matrix, threads_));
                break;
            case Method::glynn:
                finish(glynn_threaded<T>(matrix, task_count(rows, threads_)).first);
                break;
            case Method::certified: {
                if (n_ <= by_terms_order && within_terms_range(matrix)) {
                    finish(permanent_by_terms(matrix));
                    break;
                }
                if (!has_perfect_matching(matrix)) {
                    finish(T(0));
                    break;
                }
                const bool split = Permanents::split_exactly(matrix, high_, low_);
                if (!split) high_.resize(0, 0);
                // Terms of few rows rarely outweigh perm|A| by the split bound's factor 4n + 8,
                // and their extended sum costs less than a double sum and its floor: taken first,
                // its magnitude bounded by the rows' absolute sums.
                if (!split || n_ <= extended_first_order<T>) {
                    magnitude_ = 1.5 * absolute_row_product(matrix);
                    method_ = Method::extended;
                    break;
                }
                const auto [value, magnitude] =
                    glynn_split_threaded<T>(high_, low_, task_count(rows, threads_));
                magnitude_ = magnitude;
                // The walk of |A| costs less than the extended sum; for a real A about as much
                // as the walk of A, which it then follows.
                if (within_promise(matrix, value, split_error(n_, value, magnitude),
                                   task_count(rows, threads_)))
                    finish(value);
                else
                    method_ = Method::extended;
                break;
            }
            case Method::extended: {
                const bool split = high_.size() != 0;
                const MatrixView<T> high(high_), low(low_);
                const T value = split ? glynn_extended<T>(high, &low, threads_)
                                      : glynn_extended<T>(matrix, nullptr, threads_);
                if (within_promise(matrix, value, extended_error(matrix, value, magnitude_, split)))
                    finish(value);
                else
                    method_ = Method::exact;
                break;
            }
            case Method::exact:
                finish(glynn_exact<T>(matrix));
        }
    }
}

template <typename T>
T permanent_driver(const MatrixView<T>& matrix, const std::string& ptype) {
    PermanentCall<T> call(matrix, ptype);
    while (!call.done()) call.run();
    return call.value();
}

long long permanent_in(const MatrixView<long long>& matrix, const std::string& ptype) {
    return permanent_driver<long long>(matrix, ptype);
}

double permanent_fl(const MatrixView<double>& matrix, const std::string& ptype) {
    return permanent_driver<double>(matrix, ptype);
}

std::complex<double> permanent_cx(const MatrixView<std::complex<double>>& matrix,
                                  const std::string& ptype) {
    return permanent_driver<std::complex<double>>(matrix, ptype);
}

template class PermanentCall<long long>;
template class PermanentCall<double>;
template class PermanentCall<std::complex<double>>;
template double permanentGlynn<double>(const MatrixView<double>&);
template std::complex<double> permanentGlynn<std::complex<double>>(
    const MatrixView<std::complex<double>>&);
template long long permanentRyserRange<long long>(const long long*, unsigned long, unsigned long,
                                                  unsigned int);
template double permanentRyserRange<double>(const double*, unsigned long, unsigned long,
                                            unsigned int);
template std::complex<double> permanentRyserRange<std::complex<double>>(const std::complex<double>*,
                                                                        unsigned long,
                                                                        unsigned long,
                                                                        unsigned int);
