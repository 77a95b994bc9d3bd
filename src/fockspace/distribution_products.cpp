/*
 * Forms tensor and merge products of FockSpaceFunction and FockSpaceDistribution values, and
 * products of either with a single FockState. Single-state products map each entry through
 * TensorProd or Merge into a new hash map. Pairwise and list products reserve space where a size
 * is known, then delegate to the kernels with threshold t. Long walks poll for cancellation, and a
 * partly built map is released apart if Ctrl-C interrupts it. pow builds its power through the
 * list tensor product with t = 0.
 */
#include "fockspace/distribution_products.h"

#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "fockspace/product_kernels.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/release_worker.h"

namespace {

using Map = std::unordered_map<FockState, double>;
using MathUtils::detail::factor_of;
using MathUtils::detail::Merge;
using MathUtils::detail::TensorProd;

using MathUtils::detail::pair_reserve;
using MathUtils::detail::reserved_size;

template <typename List>
bool has_empty_factor(List const& list) {
    // One empty factor makes the whole product empty, so the kernels are never run on it.
    for (auto const& factor : list)
        if (factor_of(factor).size() == 0) return true;
    return false;
}

[[noreturn]] void throw_empty_distribution() {
    // Raised where a distribution result would have no entries to normalize.
    throw std::runtime_error("Unable to normalize an empty distribution");
}

// Stores each entry of `c` under the state `key` makes of it: a walk as long as the caller's
// operand, so polled, and what it built is released apart on a Ctrl-C.
template <typename Container, typename Key>
void with_each(Container const& c, Map& map, Key const& key) {
    const Calls::ReleaseOnInterrupt release(map);
    Calls::Poll poll;
    for (auto const& [s, p] : c) {
        poll();
        // emplace keeps the first value if two entries map to the same state.
        map.emplace(key(s), p);
    }
}

template <typename Op, typename Result, typename Container>
Result with_state(Container const& c, FockState const& fs, bool state_first) {
    const Op op;
    Map map;
    // The load factor is set before reserve, because reserve sizes the buckets from it. The map
    // then holds c.size() entries without rehashing.
    map.max_load_factor(1.0);
    map.reserve(c.size());
    // state_first puts fs's modes before the entry's modes; otherwise the entry's modes come
    // first.
    with_each(c, map, [&](FockState const& s) { return state_first ? op(fs, s) : op(s, fs); });
    if constexpr (std::is_same_v<Result, FockSpaceFunction>)
        return FockSpaceFunction(std::move(map), true);
    else
        return FockSpaceDistribution(std::move(map), true, 0.0);
}

template <typename List>
FockSpaceFunction function_tensor_product(List const& list, double t) {
    // An empty list gives an empty function, and a single factor is returned as a copy.
    if (list.empty()) return {};
    if (list.size() == 1) return factor_of(list.front());
    if (has_empty_factor(list)) return {};
    FockSpaceFunction out;
    out.reserve(reserved_size(list));
    {
        const Calls::ReleaseOnInterrupt release(out);
        // Products are grown from the zero-mode state with weight 1.0.
        MathUtils::inner_tensor_product(list, out, FockState(), 1.0, t);
    }
    return out;
}

template <typename List>
FockSpaceFunction function_merge_product(List const& list, double t) {
    if (list.empty()) return {};
    if (list.size() == 1) return factor_of(list.front());
    if (has_empty_factor(list)) return {};
    FockSpaceFunction out;
    {
        const Calls::ReleaseOnInterrupt release(out);
        // A merge starts from the vacuum on the first factor's mode count, so every factor is
        // taken to share that count.
        MathUtils::inner_merge(list, out, FockState(*factor_of(list.front()).get_m()), 1.0, t);
    }
    return out;
}

template <typename List>
FockSpaceDistribution distribution_tensor_product(List const& list, double t) {
    // An empty list gives the distribution of the zero-mode state, while a merge of an empty list
    // throws.
    if (list.empty()) return FockSpaceDistribution(FockState());
    if (list.size() == 1) return factor_of(list.front());
    if (has_empty_factor(list)) throw_empty_distribution();
    Map map;
    map.max_load_factor(1.0);
    map.reserve(reserved_size(list));
    {
        const Calls::ReleaseOnInterrupt release(map);
        MathUtils::inner_tensor_product(list, map, FockState(), 1.0, t);
    }
    return FockSpaceDistribution(std::move(map), false, 0.0);
}

template <typename List>
FockSpaceDistribution distribution_merge_product(List const& list, double t) {
    if (list.empty()) throw_empty_distribution();
    if (list.size() == 1) return factor_of(list.front());
    // .value() throws std::bad_optional_access if the first factor has no mode count.
    const FockState vacuum(factor_of(list.front()).get_m().value());
    if (has_empty_factor(list)) throw_empty_distribution();
    Map map;
    map.max_load_factor(1.0);
    {
        const Calls::ReleaseOnInterrupt release(map);
        MathUtils::inner_merge(list, map, vacuum, 1.0, t);
    }
    return FockSpaceDistribution(std::move(map), false, 0.0);
}

}  // namespace

FockSpaceFunction tensor(FockSpaceFunction const& f, FockState const& fs) {
    return with_state<TensorProd, FockSpaceFunction>(f, fs, false);
}

FockSpaceFunction tensor(FockState const& fs, FockSpaceFunction const& f) {
    return with_state<TensorProd, FockSpaceFunction>(f, fs, true);
}

FockSpaceFunction merge(FockSpaceFunction const& f, FockState const& fs) {
    return with_state<Merge, FockSpaceFunction>(f, fs, false);
}

FockSpaceFunction operator*(FockSpaceFunction const& f, FockState const& fs) {
    return tensor(f, fs);
}

FockSpaceFunction operator*(FockState const& fs, FockSpaceFunction const& f) {
    return tensor(fs, f);
}

FockSpaceDistribution tensor(FockSpaceDistribution const& d, FockState const& fs) {
    return with_state<TensorProd, FockSpaceDistribution>(d, fs, false);
}

FockSpaceDistribution tensor(FockState const& fs, FockSpaceDistribution const& d) {
    return with_state<TensorProd, FockSpaceDistribution>(d, fs, true);
}

FockSpaceDistribution merge(FockSpaceDistribution const& d, FockState const& fs) {
    return with_state<Merge, FockSpaceDistribution>(d, fs, false);
}

FockSpaceDistribution operator*(FockSpaceDistribution const& d, FockState const& fs) {
    Map map;
    map.max_load_factor(1.0);
    map.reserve(d.size());
    // The entry's modes come first, then fs's.
    with_each(d, map, [&](FockState const& s) { return s * fs; });
    return FockSpaceDistribution(std::move(map), false, 0.0);
}

FockSpaceDistribution operator*(FockState const& fs, FockSpaceDistribution const& d) {
    Map map;
    map.max_load_factor(1.0);
    map.reserve(d.size());
    // fs's modes come first, then the entry's.
    with_each(d, map, [&](FockState const& s) { return fs * s; });
    return FockSpaceDistribution(std::move(map), false, 0.0);
}

FockSpaceFunction tensor_product(FockSpaceFunction const& a, FockSpaceFunction const& b) {
    // Threshold 0.0 is passed to the kernel.
    return tensor_product(a, b, 0.0);
}

FockSpaceFunction tensor_product(FockSpaceFunction const& a, FockSpaceFunction const& b, double t) {
    FockSpaceFunction out;
    // pair_reserve sizes the result from both operands and t before the kernel fills it.
    out.reserve(pair_reserve(a, b, t));
    const Calls::ReleaseOnInterrupt release(out);
    MathUtils::detail::inner_tensor_product<TensorProd>(a, b, out, t);
    return out;
}

FockSpaceFunction operator*(FockSpaceFunction const& a, FockSpaceFunction const& b) {
    return tensor_product(a, b);
}

FockSpaceFunction merge_product(FockSpaceFunction const& a, FockSpaceFunction const& b) {
    FockSpaceFunction out;
    const Calls::ReleaseOnInterrupt release(out);
    // Uses the kernel overload without a threshold.
    MathUtils::detail::inner_tensor_product<Merge>(a, b, out);
    return out;
}

FockSpaceFunction merge_product(FockSpaceFunction const& a, FockSpaceFunction const& b, double t) {
    FockSpaceFunction out;
    const Calls::ReleaseOnInterrupt release(out);
    MathUtils::detail::inner_tensor_product<Merge>(a, b, out, t);
    return out;
}

FockSpaceFunction operator*(FockSpaceDistribution const& a, FockSpaceFunction const& b) {
    // A mixed product converts the distribution to a function, so the result is a function.
    return tensor_product(a.toFockSpaceFunction(), b);
}

FockSpaceFunction operator*(FockSpaceFunction const& a, FockSpaceDistribution const& b) {
    return tensor_product(a, b.toFockSpaceFunction());
}

FockSpaceDistribution tensor_product(FockSpaceDistribution const& a, FockSpaceDistribution const& b,
                                     double t) {
    Map map;
    map.max_load_factor(1.0);
    // The load factor is set before reserve, which sizes the buckets from it.
    map.reserve(pair_reserve(a, b, t));
    {
        const Calls::ReleaseOnInterrupt release(map);
        MathUtils::detail::inner_tensor_product<TensorProd>(a, b, map, t);
    }
    return FockSpaceDistribution(std::move(map), false, 0.0);
}

FockSpaceDistribution operator*(FockSpaceDistribution const& a, FockSpaceDistribution const& b) {
    return tensor_product(a, b, 0.0);
}

FockSpaceDistribution merge_product(FockSpaceDistribution const& a, FockSpaceDistribution const& b,
                                    double t) {
    Map map;
    // No reserve is made here, unlike the tensor case, so the map grows as the merge fills it.
    map.max_load_factor(1.0);
    {
        const Calls::ReleaseOnInterrupt release(map);
        MathUtils::detail::inner_tensor_product<Merge>(a, b, map, t);
    }
    return FockSpaceDistribution(std::move(map), false, 0.0);
}

FockSpaceFunction tensor_product(std::vector<FockSpaceFunction> const& list, double t) {
    return function_tensor_product(list, t);
}

FockSpaceFunction tensor_product(
    std::vector<std::reference_wrapper<FockSpaceFunction const>> const& list, double t) {
    return function_tensor_product(list, t);
}

FockSpaceFunction merge_product(std::vector<FockSpaceFunction> const& list, double t) {
    return function_merge_product(list, t);
}

FockSpaceFunction merge_product(std::vector<std::reference_wrapper<FockSpaceFunction>> const& list,
                                double t) {
    return function_merge_product(list, t);
}

FockSpaceDistribution tensor_product(std::vector<FockSpaceDistribution> const& list, double t) {
    return distribution_tensor_product(list, t);
}

FockSpaceDistribution tensor_product(
    std::vector<std::reference_wrapper<FockSpaceDistribution const>> const& list, double t) {
    return distribution_tensor_product(list, t);
}

FockSpaceDistribution merge_product(std::vector<FockSpaceDistribution> const& list, double t) {
    return distribution_merge_product(list, t);
}

FockSpaceDistribution merge_product(
    std::vector<std::reference_wrapper<FockSpaceDistribution const>> const& list, double t) {
    return distribution_merge_product(list, t);
}

FockSpaceFunction FockSpaceFunction::pow(std::size_t k) const {
    // Raises to the power k through the list tensor product with threshold 0.
    return MathUtils::tensor_power(*this, k, get_m(),
                                   [](auto const& list) { return tensor_product(list, 0.0); });
}

FockSpaceDistribution FockSpaceDistribution::pow(std::size_t k) const {
    return MathUtils::tensor_power(*this, k, get_m(),
                                   [](auto const& list) { return tensor_product(list, 0.0); });
}
