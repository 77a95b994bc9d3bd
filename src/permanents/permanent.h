#pragma once

#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "runtime/matrix.h"

// Exact permanents of square matrices, on the threads the configuration allows and bit-identical
// on every count. Floating-point matrices are first scaled by powers of two, the factor carried
// as an exponent into the one final rounding, so a value is inf or 0 only where the permanent lies
// beyond the range or within the promised error of its ends (DERIVATIONS.md, "The one rounding at
// the end").
// An empty `ptype` keeps |value - perm A| <= 10 2^-53 perm|A| on every finite matrix, in stages
// each accepted only by a derived error bound (README, "How a permanent is computed"): up to 4
// rows the n! products of the definition; (1) Glynn's sum over a split whose row sums are exact;
// (2) the same sum in extended precision; (3) big integers, exact, rounded once. "glynn" runs the
// double-precision sum alone, and everything else Ryser's formula, whose terms cancel far more
// than Glynn's: it loses up to 2^-53 times the ratio of its largest terms to the permanent (1e-3
// relative on a 24 x 24 constant matrix). Integers have Ryser's formula only and wrap modulo
// 2^64. A cancel or Ctrl-C of the caller's call ends them with KeyboardInterruptException.
long long permanent_in(const MatrixView<long long>& matrix, const std::string& ptype = "");
double permanent_fl(const MatrixView<double>& matrix, const std::string& ptype = "");
std::complex<double> permanent_cx(const MatrixView<std::complex<double>>& matrix,
                                  const std::string& ptype = "");

// A permanent computed in stages, for callers that run each stage where its length allows:
// construction checks the arguments, takes the settings and a copy of the matrix with its rows
// and columns scaled by powers of two (permanents/equilibration.h; integers are copied as they
// are); run() runs the next stage until done().
template <typename T>
class PermanentCall {
  public:
    PermanentCall(const MatrixView<T>& matrix, const std::string& ptype);
    bool done() const { return done_; }
    // Rough time the next stage takes on this machine, with a margin for busy cores.
    double seconds() const;
    void run();
    T value() const { return value_; }

    // The stage that runs next, or, once done(), the one that gave the value: certified for the
    // split walk (and the products of the definition and a zero permanent), extended for the
    // extended sum, exact for big integers.
    enum class Method { ryser, glynn, certified, extended, exact };
    Method method() const { return method_; }
    // What the extended sum may keep of its terms' magnitude in double precision (0: none).
    double small_budget() const { return small_budget_; }
    // Whether it may keep any: false only where a complex vector walk's budget would keep too few
    // terms to repay sorting them. Real matrices' and the baseline's walks keep none either way.
    bool keeps_terms() const { return keep_terms_; }

  private:
    void finish(T scaled_value);

    RowMatrix<T> matrix_;
    // The caller's matrix, kept only where the scaled copy rounded an entry below the normal range.
    RowMatrix<T> unscaled_;
    // The certified walk's halves of the matrix (empty where it cannot be split exactly) and the
    // magnitude of its terms, which bound the later stages' errors.
    RowMatrix<T> high_, low_;
    double magnitude_ = 0;
    // The extended sum takes its own terms' magnitude, the split walk not having run, and keeps
    // terms in double precision within this magnitude (ExtendedGlynn).
    bool measure_terms_ = false;
    double small_budget_ = 0;
    bool keep_terms_ = true;
    // Bound on what the split dropped (permanents/permanent_bounds.h, dropped_error).
    double dropped_ = 0;
    // Floors of the scaled matrix's perm|A|, 0 where there is none: the scaling's, and the walk of
    // |A|'s where the split walk formed it and was refused.
    double floor_ = 0, walk_floor_ = 0;
    // log2 of the factor from the scaled matrix's permanent to the caller's.
    long exponent_ = 0;
    std::size_t n_ = 0, threads_ = 1;
    Method method_ = Method::ryser;
    // The entries hold no permutation: the permanent is 0.
    bool zero_ = false;
    bool done_ = false;
    T value_{};
};

// Glynn's formula over sign vectors in Gray-code order; T is double or std::complex<double>.
template <typename T>
T permanentGlynn(const MatrixView<T>& matrix);

// Sum of the signed Ryser terms of the column subsets with Gray-code index in [from, to), for
// an n x n matrix packed row after row. Its sum over [1, 2^n) is the permanent (n >= 1).
// T is long long, double or std::complex<double>.
template <typename T>
T permanentRyserRange(const T* data, unsigned long from, unsigned long to, unsigned int n);

// Number of Ryser tasks for an n x n matrix on at most `threads` threads: as many as carry
// enough work to pay for starting their thread, at least one.
std::size_t ryser_task_count(unsigned int n, std::size_t threads);

// Moves the ascending list of set bits of the previous code (its first `count` entries) to those
// of `code`; returns the new count and sets `change` to j+1 when bit j was added, to -(j+1) when
// it was removed, and to 0 when the list was rebuilt or did not change.
int dec2idxarr(std::vector<int>& list, int& change, unsigned long code, int count);
