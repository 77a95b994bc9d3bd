#pragma once

#include <cstddef>
#include <vector>

#include "states/fock_state.h"

namespace bench_support {

// The usual boson-sampling input: one photon on each of the first n of m modes.
inline FockState boson_sampling_input(int m, int n) {
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    for (int k = 0; k < n; ++k) counts[static_cast<std::size_t>(k)] = 1;
    return FockState(counts);
}

}  // namespace bench_support
