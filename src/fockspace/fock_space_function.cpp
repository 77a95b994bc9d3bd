/*
 * Implements a sparse real-valued function over Fock states, held in a hash map, with
 * construction, sums, scaling, trimming and conversion to a distribution. Scaling goes through
 * rewrite_values, marked all-or-none, while other passes poll for cancellation per entry.
 * Conversion to FockSpaceDistribution checks the map first and only then moves or copies it.
 */
#include "fockspace/fock_space_function.h"

#include <cmath>
#include <stdexcept>

#include "fockspace/fock_space_distribution.h"
#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_copy.h"
#include "runtime/calls/release_worker.h"
#include "runtime/calls/undoable_rewrite.h"

FockSpaceFunction::FockSpaceFunction(FockState const& fs, double value) : FockSpaceFunction() {
    map_.emplace(fs, value);
}

FockSpaceFunction::FockSpaceFunction(FsArray const& fsa, std::vector<double> const& values,
                                     double threshold) {
    // Unlike the distribution constructor, values are kept by magnitude, so negative ones survive,
    // and nothing is renormalised.
    insert_kept(fsa, values, [threshold](double value) { return std::abs(value) > threshold; });
}

void FockSpaceFunction::set(FockState const& fs, double value) {
    if (value == 0.0) return;
    map_.insert_or_assign(fs, value);
}

double FockSpaceFunction::weight() const {
    double sum = 0.0;
    Calls::Poll poll;
    for (auto const& entry : map_) {
        poll();
        sum += entry.second;
    }
    return sum;
}

void FockSpaceFunction::normalize(Calls::Midway midway) {
    const double w = weight();
    // A weight of 0, a negative one or one at most 1e-16 leaves the values as they are instead of
    // being divided by.
    if (w > 1e-16) divide(w, midway);
}

void FockSpaceFunction::trim(double threshold) {
    Calls::Poll poll;
    for (auto it = map_.begin(); it != map_.end();) {
        poll();
        if (std::abs(it->second) <= threshold)
            it = map_.erase(it);
        else
            ++it;
    }
}

// All or none: a Ctrl-C midway leaves every value as it was.
FockSpaceFunction& FockSpaceFunction::operator*=(double factor) {
    Calls::rewrite_values(map_, [factor](double v) { return v * factor; });
    return *this;
}

FockSpaceFunction& FockSpaceFunction::divide(double divisor, Calls::Midway midway) {
    Calls::rewrite_values(
        map_, [divisor](double v) { return v / divisor; }, midway);
    return *this;
}

FockSpaceFunction FockSpaceFunction::operator-() const& {
    FockSpaceFunction copy(*this);
    // Negating the copy reuses the in-place rvalue form.
    return -std::move(copy);
}

FockSpaceFunction FockSpaceFunction::operator-() && {
    Calls::Poll poll;
    for (auto& entry : map_) {
        poll();
        entry.second = -entry.second;
    }
    return std::move(*this);
}

FockSpaceFunction& FockSpaceFunction::operator+=(FockSpaceFunction const& other) {
    Calls::Poll poll;
    for (auto const& [state, value] : other.map_) {
        poll();
        // A state missing here is inserted at 0 first; sums that cancel to 0 stay stored until
        // trim removes them.
        map_[state] += value;
    }
    return *this;
}

FockSpaceFunction& FockSpaceFunction::operator-=(FockSpaceFunction const& other) {
    Calls::Poll poll;
    for (auto const& [state, value] : other.map_) {
        poll();
        map_[state] -= value;
    }
    return *this;
}

FockSpaceDistribution FockSpaceFunction::toFSD(double threshold) && {
    // Checked before the map moves out, so a failure leaves this function whole.
    FockSpaceDistribution::check(map_, threshold);
    map_type map(std::move(map_));
    map_.clear();
    // Already checked, so taken as trusted; trim then erases at the threshold and renormalises,
    // and cannot find every entry below it.
    FockSpaceDistribution d(std::move(map), true, 0.0);
    const Calls::ReleaseOnInterrupt release(d);
    d.trim(threshold);
    return d;
}

FockSpaceDistribution FockSpaceFunction::toFSD(double threshold) const& {
    return FockSpaceDistribution(Calls::polled_copy(map_), false, threshold);
}
