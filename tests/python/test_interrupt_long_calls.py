"""Ctrl-C during the long calls of the back-ends, samplers, sources and simulators, and the calls
whose size is refused before they allocate.

LONG_CALLS has a case for every call the module declares long; CI runs the cases of CI_CALLS (the
first ones and one or two of each family) and checks that the table covers every declared call.
bench/interrupt_latency.py runs them all."""
import pytest

from long_calls import BOUNDED, LONG_CALLS, TOO_LARGE, interrupt, refused_under_limit, sanitized

# Representative cases with a short set-up: a whole run of LONG_CALLS takes many minutes.
NEW_IN_CI = ["Clifford2017.sample of 28 photons", "FSArray.__init__ with a mask", "FSDistribution.__mul__",
             "FSFunction.tensor_product", "FockState.partition of 23 photons", "SLOS_V3.all_probabilities",
             "SLOS_V3.get_states", "SVDistribution.tensor_product", "SamplingSimulator.samples of 12 photons",
             "Source.create_simple_iterator of 144 photons", "StateVector.__pow__", "estimate_permanent_cx 30x30",
             "sub_permanents_fl 29x28"]
CI_CALLS = [name for name in LONG_CALLS if name in NEW_IN_CI or name in (
    "SLAP.all_probabilities", "SLAPSampler.sampling", "SLOS.all_probabilities", "SLOS_V2.all_probabilities",
    "RectangularDecomposer.decompose", "SLOS.all_probabilities of 12 photons in 24 modes",
    "SamplingSimulator.samples of 2**31 - 1", "SourceSampler.generate_samples", "Source.generate_distribution",
    "permanent_cx Glynn 31x31", "permanent_fl Ryser 34x34 on every thread", "StateVector.samples",
    "permanent_in Ryser 32x32") or name.startswith("StrongSimulator ")]

# A loose bound against a hang on a loaded machine: the calls answer within a fraction of a second
# (bench/interrupt_latency.py measures it), and ran on for tens of seconds before they polled.
BOUND = 2.0


@pytest.mark.parametrize("name", sorted(CI_CALLS))
def test_ctrl_c_ends_the_call_and_leaves_the_objects_usable(name):
    answer = interrupt(name, delay=1.0)
    assert not answer.problems(BOUND), str(answer)
    # A call shorter than the delay may return; any other answer comes from the call itself.
    assert not answer.outcome.startswith("interrupted in the set-up"), str(answer)


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", sorted(TOO_LARGE))
def test_a_call_beyond_the_memory_limit_is_refused_at_once(name):
    status, lines, stderr = refused_under_limit(name, 4 << 30)
    assert status == 0, stderr
    refusal, next_call = lines
    assert refusal.startswith("refused True ") and TOO_LARGE[name].size in refusal
    assert refusal.endswith("GB of memory available")
    assert next_call == "next: True"


def test_every_call_that_may_run_long_is_declared_long():
    """Every bound callable that can run past 0.1 s was registered with a Ctrl-C scope, and every
    one that runs Python code midway holds its objects busy."""
    import orbandile as ob
    from hostile.cost import may_run_long
    from hostile.discovery import ENTRIES

    declared = ob._bound_calls
    names = {e.key.split("#")[0].rstrip("=") for e in ENTRIES}
    long_ones = sorted(n for n in names if may_run_long(n))
    assert len(long_ones) > 40
    assert [n for n in long_ones if declared.get(n, ("briefly",))[0] == "briefly"] == []
    # The table of long calls names calls that exist.
    assert {n for n in declared if declared[n][0] != "briefly"} <= names
    assert [n for n, (kind, busy) in declared.items() if kind == "python_code" and not busy] == []
    assert sorted(n for n, (kind, _) in declared.items() if kind == "python_code") == [
        "SamplingSimulator.samples", "StrongSimulator.probs_svd"]


def test_every_call_declared_long_has_a_case_that_runs_long():
    import orbandile as ob

    long_ones = {n for n, (kind, _) in ob._bound_calls.items() if kind != "briefly"}
    covered = {name for case in LONG_CALLS.values() for name in case.covers}
    assert sorted(long_ones - covered - BOUNDED) == []
    assert sorted((covered | BOUNDED) - long_ones) == []
    assert not covered & BOUNDED
    assert len(CI_CALLS) == len(NEW_IN_CI) + 20
