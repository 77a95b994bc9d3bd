#pragma once

#include <complex>
#include <memory>
#include <optional>
#include <vector>

#include "fockspace/fock_space_function.h"
#include "fockspace/fs_mask.h"
#include "runtime/matrix.h"
#include "states/fock_state.h"

namespace Backend {

// What getAmplitudes() holds for output state s of input t, with A(s) = Perm(U[s,t]) / sqrt(s! t!)
// the physical amplitude (|A(s)|^2 is the probability of s).
enum class AmplitudeConvention {
    physical,              // A(s)
    scaled_by_factorials,  // A(s) · sqrt(t! / s!), the raw value of a layer-by-layer walk
};

// Strong simulation of a unitary acting on a perfect input state, over the n-photon output
// states in natural order (restricted to those a mask accepts).
//
// Setters only store and invalidate; the first query computes and keeps its results until a
// setter invalidates them. Entry i of every result belongs to getFockSpace()[i], and the output
// space depends only on the unitary's size, the mask and the photon count, so results for inputs
// of equal photon count line up. Not thread-safe: queries fill caches.
class IProbBackend {
  public:
    virtual ~IProbBackend() = default;

    virtual std::shared_ptr<IProbBackend> clone() const = 0;
    virtual void setUnitary(Matrix unitary) = 0;
    virtual void setInputState(FockState const& input_state) = 0;
    virtual void setMask(std::optional<FsMask> mask) = 0;
    virtual FockState const& getInputState() const = 0;
    virtual std::vector<FockState> getFockSpace() = 0;
    // Physical amplitudes A(s), one per getFockSpace() state, whatever the concrete class stores:
    // what every caller outside the back-ends reads.
    std::vector<std::complex<double>> physicalAmplitudes();
    // The class's own values, in amplitudeConvention(): valid until the next setter call or the
    // back-end's destruction.
    virtual std::vector<std::complex<double>> const& getAmplitudes() = 0;
    virtual AmplitudeConvention amplitudeConvention() const = 0;
    virtual std::vector<double> computeProbabilities() = 0;
    // One entry per output state, zero probabilities included; not renormalised.
    virtual FockSpaceFunction computeProbabilityDistribution() = 0;

    // For as long as it lives, each output state weighs `bytes` more in the back-end's memory
    // checks: what a query or its caller makes of the state's value (a probability, a Python
    // object) besides the amplitudes. A result that cannot be held is then refused before the
    // work rather than after it.
    class Keeping {
      public:
        Keeping(IProbBackend& backend, double bytes)
            : backend_(backend), previous_(backend.kept_per_state_) {
            backend_.kept_per_state_ += bytes;
        }
        ~Keeping() { backend_.kept_per_state_ = previous_; }
        Keeping(Keeping const&) = delete;
        Keeping& operator=(Keeping const&) = delete;

      private:
        IProbBackend& backend_;
        double previous_;
    };

  protected:
    // What the Keepings alive ask per output state.
    double kept_per_state_ = 0;
};

}  // namespace Backend
