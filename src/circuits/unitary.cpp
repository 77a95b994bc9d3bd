/*
 * Wraps a fixed matrix as a circuit component. The constructor refuses an empty or non-unitary
 * matrix, and with polarization an odd size. The mode count is the row count, halved with
 * polarization. unitary returns the stored matrix, and copies and clones re-run the checks.
 */
#include "circuits/unitary.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "runtime/config.h"

namespace Circuit {

namespace {

std::uint32_t mode_count(const Matrix& u, bool use_polarization) {
    const auto rows = static_cast<std::uint32_t>(u.rows());
    // Example: a 4 × 4 matrix with polarization covers 2 modes, without it 4.
    return use_polarization ? rows / 2 : rows;
}

}  // namespace

Unitary::Unitary(const Matrix& u, const std::string& name, bool use_polarization)
    : ACircuit(mode_count(u, use_polarization)),
      u_(u),
      name_(name),
      use_polarization_(use_polarization) {
    // The base's mode count is computed before these checks run, so the checks decide whether the
    // object is created at all.
    if (u_.size() == 0 || !is_unitary(u_, config.snapshot().unitary_check_precision))
        throw std::invalid_argument("Matrix must be unitary and not null");
    if (use_polarization_ && u_.rows() % 2 != 0)
        throw std::invalid_argument("Polarization matrix should have an even number of rows/col");
}

// Delegating to the main constructor re-checks the matrix on every copy.
Unitary::Unitary(const Unitary& other) : Unitary(other.u_, other.name_, other.use_polarization_) {}

Matrix Unitary::unitary() const {
    return u_;
}

std::shared_ptr<ACircuit> Unitary::clone() const {
    return std::make_shared<Unitary>(*this);
}

std::string Unitary::describe() const {
    std::ostringstream os;
    // The matrix is written with Eigen's stream output and the flag as a literal true or false.
    os << "Unitary(ComplexMatrix(" << u_ << "), \"" << name_ << "\", "
       << (use_polarization_ ? "true" : "false") << ")";
    return os.str();
}

}  // namespace Circuit
