#include "haar_unitary.h"

#include <cmath>
#include <complex>
#include <random>

#include <Eigen/QR>

namespace test_support {

// Compiled once: the QR decomposition cost each unit that drew a unitary some seconds, and
// several times that under the sanitizers.
Matrix haar_unitary(int m, std::mt19937& engine) {
    std::normal_distribution<double> normal;
    Matrix z(m, m);
    for (auto& x : z.reshaped()) x = std::complex<double>(normal(engine), normal(engine));
    Eigen::HouseholderQR<Matrix> qr(z);
    Matrix q = qr.householderQ();
    for (int j = 0; j < m; ++j) q.col(j) *= qr.matrixQR()(j, j) / std::abs(qr.matrixQR()(j, j));
    return q;
}

Matrix haar_unitary(int m, unsigned seed) {
    std::mt19937 engine(seed);
    return haar_unitary(m, engine);
}

}  // namespace test_support
