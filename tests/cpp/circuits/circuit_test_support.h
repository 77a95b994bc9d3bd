/*
 * Supplies the circuit tests with π, e^{iφ}, Haar-random unitaries, an element-wise matrix
 * comparison, a scoped override of the unitary check precision and factories for free parameters.
 */
#pragma once

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <Eigen/LU>

#include "circuits/parameter.h"
#include "circuits/phase_shifter.h"
#include "haar_unitary.h"
#include "runtime/config.h"
#include "runtime/matrix.h"

// Helpers shared by the circuit tests.
namespace circuit_test {

using cx = std::complex<double>;

inline constexpr double pi = 3.14159265358979323846;

inline cx expi(double phi) {
    return std::polar(1.0, phi);
}

using test_support::haar_unitary;

// Sizes are asserted first so the difference is defined; then the largest element-wise absolute
// difference must not exceed tolerance.
inline void expect_near(const Matrix& actual, const Matrix& expected, double tolerance = 1e-12) {
    ASSERT_EQ(actual.rows(), expected.rows());
    ASSERT_EQ(actual.cols(), expected.cols());
    EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), tolerance) << "actual:\n"
                                                                    << actual << "\nexpected:\n"
                                                                    << expected;
}

// Sets config.unitary_check_precision for the scope of a test.
class UnitaryPrecision {
  public:
    // The old precision is saved from a snapshot and restored in the destructor, so nested scopes
    // unwind in reverse order.
    explicit UnitaryPrecision(double precision)
        : saved_(config.snapshot().unitary_check_precision) {
        config.update([&](Config& c) { c.unitary_check_precision = precision; });
    }
    ~UnitaryPrecision() {
        config.update([&](Config& c) { c.unitary_check_precision = saved_; });
    }

  private:
    double saved_;
};

// A free parameter, named or not.
inline std::shared_ptr<Symb::Parameter> var(const std::string& name = "") {
    return std::make_shared<Symb::Parameter>(name);
}

// A phase shifter on its own new free parameter.
inline std::shared_ptr<Circuit::ACircuit> variable_ps() {
    return std::make_shared<Circuit::PhaseShifter>(var());
}

}  // namespace circuit_test
