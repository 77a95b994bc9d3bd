// Coherent superpositions: each component's output is built from its groups' amplitudes with
// every output photon tagged by its group, and the components are added with their amplitudes, so
// equal tagged outputs interfere and outputs differing only in tags do not.
#include <algorithm>
#include <complex>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "runtime/calls/cancel.h"
#include "runtime/calls/polled_rehash.h"
#include "runtime/calls/release_worker.h"
#include "runtime/calls/undoable_rewrite.h"
#include "simulators/strong_simulator.h"

namespace {

struct SuperposedInput {
    double probability = 0.0;
    std::vector<std::map<unsigned char, FockState>> components;
    std::vector<std::complex<double>> amplitudes;
    int n = 0;
};

struct SigmaResults {
    std::map<int, std::vector<FockState>> outputs;
    // Physical amplitudes.
    std::map<FockState, std::vector<std::complex<double>>> amplitudes;
};

}  // namespace

FockSpaceFunction StrongSimulator::computeGeneric(StateVectorDistribution const& w) {
    logical_perf_ = 0.0;

    // Validate every input before any back-end work.
    std::vector<SuperposedInput> inputs;
    inputs.reserve(w.size());
    std::set<std::pair<int, FockState>> keys;
    for (auto const& [sv, p] : w) {
        SuperposedInput input;
        input.probability = p;
        for (auto it = sv.begin_unnormalized(); it != sv.end(); ++it) {
            auto const& [state, amplitude] = *it;
            if (auto const* noisy = std::get_if<NoisyFockState>(&state)) {
                input.components.push_back(noisy->split_state());
                input.n = std::max(input.n, noisy->n());
            } else if (auto const* fs = std::get_if<FockState>(&state)) {
                input.components.push_back({{0, *fs}});
                input.n = std::max(input.n, fs->n());
            } else {
                throw std::invalid_argument(
                    "Got an annotated fock state, which can't be simulated");
            }
            input.amplitudes.push_back(amplitude);
        }
        // A lone state is a pure input whatever its stored amplitude, as in the incoherent path.
        if (input.amplitudes.size() == 1) input.amplitudes.front() = 1.0;
        for (auto const& component : input.components)
            for (auto const& [tag, part] : component)
                keys.emplace(compute_selection_n(input.n, part.n()), part);
        inputs.push_back(std::move(input));
    }

    std::map<int, SigmaResults> results;
    {
        auto guard = progress.sub_task(0, 0.5);
        const double count = static_cast<double>(keys.size());
        int previous_sigma = -1;
        std::size_t i = 0;
        for (auto const& [sigma, part] : keys) {
            if (sigma != previous_sigma) backend_->setMask(make_mask(sigma, part));
            previous_sigma = sigma;
            backend_->setInputState(part);
            SigmaResults& r = results[sigma];
            // Components of one superposition are added with these, so a factor that depends on
            // the input state would weigh them wrongly.
            r.amplitudes[part] = backend_->physicalAmplitudes();
            auto& outputs = r.outputs[part.n()];
            if (outputs.empty()) {
                outputs = backend_->getFockSpace();
                if (!outputs.empty()) check_output_modes(outputs.front().m(), part.m());
            }
            progress(static_cast<double>(++i) / count, "Computing probs...");
        }
    }

    // The vectors below are the call's own, which a Ctrl-C discards: they are grown polled
    // (make_room) and rescaled without saving; large ones are freed on the release worker, as
    // they are done with or when interrupted.
    FockSpaceFunction f;
    const Calls::ReleaseOnInterrupt release_f(f);
    auto guard = progress.sub_task(0.5, 1.0);
    const double count = static_cast<double>(inputs.size());
    std::size_t j = 0;
    for (auto const& input : inputs) {
        const double p = input.probability;
        StateVector acc;
        const Calls::ReleaseOnInterrupt release_acc(acc);
        // Room for every component's outputs, so that adding the next never outgrows acc.
        std::size_t room = 0;
        for (auto const& component : input.components) {
            std::size_t outputs = 1;
            for (auto const& [tag, part] : component) {
                const std::size_t size =
                    results.at(compute_selection_n(input.n, part.n())).amplitudes.at(part).size();
                outputs = size != 0 && outputs > Calls::reserved_ahead / size
                              ? Calls::reserved_ahead
                              : outputs * size;
            }
            room = std::min(room + outputs, Calls::reserved_ahead);
        }
        acc.make_room(room);
        for (std::size_t k = 0; k < input.components.size(); ++k) {
            const std::complex<double> a = input.amplitudes[k];
            auto const& component = input.components[k];
            // add(output, amplitude) for each output of a group with a non-zero amplitude,
            // tagged by the group.
            const auto for_each_output = [&](unsigned char tag, FockState const& part, auto add) {
                SigmaResults const& r = results.at(compute_selection_n(input.n, part.n()));
                auto const& amplitudes = r.amplitudes.at(part);
                auto const& outputs = r.outputs.at(part.n());
                // One poll across the adds.
                Calls::Poll poll;
                for (std::size_t q = 0; q < amplitudes.size(); ++q) {
                    poll();
                    if (amplitudes[q] == 0.0) continue;
                    add(BasicState(NoisyFockState(
                            outputs[q], std::vector<unsigned char>(outputs[q].n(), tag), true)),
                        amplitudes[q]);
                }
            };
            if (component.size() == 1) {
                // One group: its outputs go straight into acc, as the vector of them scaled by
                // a would, without that vector to build and free.
                auto const& [tag, part] = *component.begin();
                for_each_output(tag, part, [&](BasicState output, std::complex<double> amplitude) {
                    acc.add(std::move(output), amplitude * a);
                });
                continue;
            }
            const double weight = std::norm(a);
            const double tau = weight > 0 && p > 0 ? 0.1 * abs_precision_ / (p * weight) : 0.0;
            StateVector comp;
            const Calls::ReleaseOnInterrupt release_comp(comp);
            for (auto const& [tag, part] : component) {
                StateVector part_output;
                const Calls::ReleaseOnInterrupt release_part(part_output);
                part_output.make_room(
                    results.at(compute_selection_n(input.n, part.n())).amplitudes.at(part).size());
                for_each_output(tag, part, [&](BasicState output, std::complex<double> amplitude) {
                    part_output.add(std::move(output), amplitude);
                });
                if (comp.empty()) {
                    comp = std::move(part_output);
                } else {
                    Calls::replace(comp, merge(comp, part_output, tau));
                    Calls::release_if_large(part_output);
                }
                if (comp.empty()) break;
            }
            if (comp.empty()) continue;
            comp.scale(a, Calls::Midway::left);
            acc.make_room(comp.size());
            acc += comp;
            Calls::release_if_large(comp);
        }
        f.make_room(acc.size());
        Calls::Poll poll;
        for (auto it = acc.begin_unnormalized(); it != acc.end(); ++it) {
            poll();
            const double q = std::norm(it->second) * p;
            if (q < abs_precision_) continue;
            f[std::get<NoisyFockState>(it->first).state()] += q;
            logical_perf_ += q;
        }
        Calls::release_if_large(acc);
        progress(static_cast<double>(++j) / count, "Recombining distributions...");
    }
    f.normalize(Calls::Midway::left);
    return f;
}
