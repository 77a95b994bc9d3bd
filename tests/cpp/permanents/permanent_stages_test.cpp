#include <complex>
#include <random>

#include <gtest/gtest.h>

#include "permanent_reference.h"
#include "permanents/permanent_exact.h"

namespace {

using cd = std::complex<double>;

// Big integers run in chunks on the threads allowed, and give the same bits on every count.
TEST(BigIntegers, RunOnEveryThread) {
    constexpr int n = 14;
    std::mt19937 engine(13);
    const RowMatrix<cd> g = PermanentReference::random_matrix<cd>(n, n, engine);
    ASSERT_GT(glynn_exact_chunks(n), 4u);
    const cd single = glynn_exact<cd>(MatrixView<cd>(g), 1);
    for (std::size_t tasks : {2u, 3u, 8u})
        EXPECT_EQ(glynn_exact<cd>(MatrixView<cd>(g), tasks), single) << tasks << " tasks";
    EXPECT_LE(
        std::abs(std::complex<long double>(single) - PermanentReference::precise_permanent(g)),
        1e-13 * std::abs(single));
}

}  // namespace
