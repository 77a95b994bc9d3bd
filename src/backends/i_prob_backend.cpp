/*
 * Turns a back-end's stored amplitudes into physical ones, whatever convention the concrete class
 * keeps them in.
 */
#include "backends/i_prob_backend.h"

#include <cmath>
#include <cstddef>

namespace Backend {

std::vector<std::complex<double>> IProbBackend::physicalAmplitudes() {
    std::vector<std::complex<double>> amplitudes = getAmplitudes();
    switch (amplitudeConvention()) {
        case AmplitudeConvention::physical:
            break;
        case AmplitudeConvention::scaled_by_factorials: {
            const std::vector<FockState> outputs = getFockSpace();
            // A stored value is A(s)·sqrt(t!/s!), so the factor sqrt(s!/t!) restores A(s). With t!
            // = 1 and s! = 2, for example, it is sqrt(2).
            const double input_factorials = getInputState().prodnfact();
            for (std::size_t q = 0; q < amplitudes.size(); ++q)
                amplitudes[q] *= std::sqrt(outputs[q].prodnfact() / input_factorials);
            break;
        }
    }
    return amplitudes;
}

}  // namespace Backend
