/*
 * Declares the registration functions that fill the Python extension module, one for each domain:
 * permanents, annotations, Fock states and their containers, post-selection, circuit
 * decomposition, simulation back ends, logging, configuration, seeding, sampling results and
 * distributions, sources and simulators. Each takes the same bound_module by reference and returns
 * nothing, so that shared module and the order of the calls are all that ties them together.
 */
#pragma once

#include <pybind11/pybind11.h>

#include "python/calls/bound_call.h"
#include "python/opaque_types.h"

// Registration functions, one per domain; module.cpp calls them in the module's fixed order.
namespace Python {

namespace py = pybind11;

void bind_permanent_functions(bound_module& m);
void bind_annotation(bound_module& m);
void bind_parsed_basic_state(bound_module& m);
void bind_annotated_fock_state(bound_module& m);
void bind_fock_state(bound_module& m);
void bind_noisy_fock_state(bound_module& m);
void bind_state_vector(bound_module& m);
void bind_fock_space_containers(bound_module& m);
void bind_post_select(bound_module& m);
void bind_circuit_optimizer(bound_module& m);
void bind_rectangular_decomposer(bound_module& m);
void bind_slos_backends(bound_module& m);
void bind_slap_backend(bound_module& m);
void bind_clifford2017(bound_module& m);
void bind_logging(bound_module& m);
void bind_config(bound_module& m);
void bind_set_seed(bound_module& m);
void bind_bs_count(bound_module& m);
void bind_bs_samples(bound_module& m);
void bind_fs_distribution(bound_module& m);
void bind_sv_distribution(bound_module& m);
void bind_source_sampler(bound_module& m);
void bind_simple_source_iterator(bound_module& m);
void bind_source(bound_module& m);
void bind_sampling_simulator(bound_module& m);
void bind_strong_simulator(bound_module& m);

}  // namespace Python
