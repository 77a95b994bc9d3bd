#pragma once

#include <atomic>
#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/matrix.h"

// Gurvits' randomised estimate of the permanent of a square matrix: the mean of
// prod(x) * prod_i (row_i . x) over `n_iter` random sign vectors x, with the half-width of its
// 99 % confidence interval. The samples are shared among the configured number of threads, each
// share's stream seeded from the caller's generator and summed in sample order, so a seeded call
// gives the same bits for a given thread count, however the threads ran: a thread done with its
// share computes samples of another's, which are summed in their place. The matrix is scaled by
// powers of two first, as the permanent is, and the estimate and half-width scaled back; a matrix
// whose nonzero entries hold no permutation gives (0, 0). `ptype` is accepted and ignored. A cancel
// or Ctrl-C of the caller's call ends them with KeyboardInterruptException.
std::pair<double, double> estimate_permanent_fl(const MatrixView<double>& matrix,
                                                unsigned int n_iter, const std::string& ptype = "");
std::pair<std::complex<double>, double> estimate_permanent_cx(
    const MatrixView<std::complex<double>>& matrix, unsigned int n_iter,
    const std::string& ptype = "");

// T is double or std::complex<double>; `threads` of 0 counts as 1. n_iter = 0 throws
// std::invalid_argument. The tasks poll the interrupt flag (Calls::Poll).
template <typename T>
std::pair<T, double> permanentGurvits(const MatrixView<T>& matrix, unsigned int n_iter,
                                      unsigned int threads);

// Samples per task: one task when n_iter < t, else t shares of ceil(n_iter / t) while samples
// remain, the last taking the rest (possibly 0).
std::vector<unsigned int> computeIterationPerThread(unsigned int n_iter, unsigned int t);

namespace Permanents::detail {

// Tests' view of the estimate's steals, read when a call starts.
struct GurvitsSteals {
    // Holds the first share's owner until every other task has ended or is held, and the first
    // thief of a piece of that share of two claims or more until another task has taken from the
    // piece or every other task has ended; no task ends before every task has started. So a call of
    // two tasks or more whose first share holds four claims steals from an owner and from a thief,
    // however the threads are scheduled. Each task must have a thread of its own: a call whose
    // run started fewer threads than tasks throws std::runtime_error before any task waits.
    std::atomic<bool> hold_first_owner{false};
    // Samples per claim, 0 for the estimate's own.
    std::atomic<unsigned int> batch{0};
    // Steals so far, from owners' ranges and from thieves'.
    std::atomic<unsigned int> from_owners{0}, from_thieves{0};
};

GurvitsSteals& gurvits_steals();

// A sample's coin, 0 or 1: the top bit of one 32-bit draw. It is what
// std::uniform_int_distribution<int>(0, 1) gives from the same draw (Lemire's method: the high
// half of draw * 2, no draw rejected), as the estimate drew it before; GCC did not inline that
// call into the sampling loop, which cost a fifth of a sample.
template <typename Engine>
[[gnu::always_inline]] inline int coin(Engine& engine) {
    return static_cast<int>(engine() >> 31);
}

}  // namespace Permanents::detail
