"""Ctrl-C during the long calls of the back-ends, samplers, sources and simulators, and the calls
whose size is refused before they allocate.

LONG_CALLS has a case for every call the module declares long; CI runs the cases of CI_CALLS (the
first ones and one or two of each family) and checks that the table covers every declared call.
bench/interrupt_latency.py runs them all."""
import subprocess
import sys

import pytest

from interrupt import SLOW
from long_calls import BOUNDED, INTERRUPTED, LONG_CALLS, PREAMBLE, TOO_LARGE, LongCall, interrupt, interrupt_case, \
    refused_under_limit, sanitized, unhindered, until_grown, until_settled

# Representative cases with a short set-up: a whole run of LONG_CALLS takes many minutes.
NEW_IN_CI = ["CircuitOptimizer.optimize of a 20-mode mesh", "Clifford2017.sample of 28 photons", "FSArray.__init__ with a mask", "FSDistribution.__mul__",
             "FSFunction.tensor_product", "FockState.partition of 23 photons", "SLOS_V3.all_probabilities",
             "SLOS_V3.get_states", "SVDistribution.tensor_product", "SamplingSimulator.samples of 12 photons",
             "Source.create_simple_iterator of 144 photons", "StateVector.__pow__", "estimate_permanent_cx 30x30",
             "sub_permanents_fl 29x28"]
FIRST_IN_CI = (
    "SLAP.all_probabilities", "SLAPSampler.sampling", "SLOS.all_probabilities", "SLOS_V2.all_probabilities",
    "RectangularDecomposer.decompose", "SLOS.all_probabilities of 12 photons in 24 modes",
    "SamplingSimulator.samples of 2**31 - 1", "SourceSampler.generate_samples", "Source.generate_distribution",
    "permanent_cx Glynn 31x31", "permanent_fl Ryser 34x34 on every thread", "StateVector.samples",
    "permanent_in Ryser 32x32", "FSDistribution.sample")
CI_CALLS = [name for name in LONG_CALLS
            if name in NEW_IN_CI or name in FIRST_IN_CI or name.startswith("StrongSimulator ")]

# A loose bound against a hang on a loaded machine: the calls answer within a fraction of a second
# (bench/interrupt_latency.py measures it), and ran on for tens of seconds before they polled.
BOUND = 2.0


@pytest.mark.parametrize("name", sorted(CI_CALLS))
def test_ctrl_c_ends_the_call_and_leaves_the_objects_usable(name):
    answer = interrupt(name, delay=1.0)
    assert not answer.problems(BOUND), str(answer)
    # A call shorter than the delay may return; any other answer comes from the call itself.
    assert not answer.outcome.startswith("interrupted in the set-up"), str(answer)


# Calls whose last stretches looked at no token: a Ctrl-C sent there was raised by the interpreter
# once they returned, seconds late and with an empty message, within the loose bound above.
LATE_IN_THE_CALL = ["FSDistribution.sample", "StrongSimulator SLOS m=18 n=9"]


@pytest.mark.parametrize("name", LATE_IN_THE_CALL)
def test_ctrl_c_late_in_the_call_ends_it_with_its_own_message(name):
    seconds = unhindered(name, cap=120)
    assert seconds is not None
    # A run faster than the measured one may return first; an answer from the call is its own.
    wanted = ["returned"] + [f"interrupted in the call: {m}" for m in INTERRUPTED]
    for share in (0.7, 0.8, 0.9):
        answer = interrupt(name, delay=share * seconds)
        assert not answer.problems(BOUND), f"{share}: {answer}"
        assert answer.outcome in wanted, f"{share}: {answer}"


# What a call built before Ctrl-C is freed after it answers: freeing millions of objects takes
# seconds, which the answer used to wait for. The bound leaves room for a loaded machine.
PROMPT = 0.5

# The Python objects the call made are counted by the interpreter's allocator.
BLOCKS = """
blocks = sys.getallocatedblocks()

def freed_later(seconds=60):
    # The partial list goes a slice at a time, while this thread runs on.
    deadline = time.monotonic() + seconds
    while sys.getallocatedblocks() > blocks + 10**5 and time.monotonic() < deadline:
        time.sleep(0.05)
    return sys.getallocatedblocks() <= blocks + 10**5
"""

# Calls that turn millions of results into Python objects, far too many to finish before the
# signal: it is sent once the list holds a gigabyte, a few million objects.
LARGE_LISTS = {
    "StateVector.samples": LongCall(
        BLOCKS + "sv = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))",
        "sv.samples(10**7)", "ok = freed_later() and len(sv.samples(10)) == 10"),
    "SourceSampler.generate_samples": LongCall(
        BLOCKS + "s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)",
        "s.generate_samples(6 * 10**6)", "ok = freed_later() and len(s.generate_samples(5)) == 5"),
    # The interpreter ends while the list is still being freed: the thread that frees it stops.
    "StateVector.samples, then the end of the interpreter": LongCall(
        BLOCKS + "sv = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))",
        "sv.samples(10**7)", "ok = sys.getallocatedblocks() > blocks + 10**5"),
}


@pytest.mark.parametrize("name", sorted(LARGE_LISTS))
def test_ctrl_c_amid_a_large_list_answers_before_the_list_is_freed(name):
    answer = interrupt_case(LARGE_LISTS[name], until_grown(1 << 30))
    assert not answer.problems(PROMPT * SLOW), str(answer)
    assert answer.stderr == ""
    assert answer.outcome == "interrupted in the call: Process interrupted by user.", str(answer)


# Their last stretches pass over millions of entries they built (the product normalises its
# result); a Ctrl-C there waited for those to be freed, or was raised by the interpreter once the
# call had returned, its result lost. The signal is sent once the memory has grown by the given
# bytes, past the last rehash of the product's map, and then stopped growing.
LATE_STRETCHES = {
    "FSDistribution.__mul__ of 4 million states": (LongCall(
        "d = distribution(ob.FSDistribution, 10, 5)", "out = d * d",
        "ok = len(d) == 2002 and len(small(ob.FSDistribution) * small(ob.FSDistribution)) == 4"), 280 << 20),
    "StrongSimulator SLOS m=18 n=9": (LONG_CALLS["StrongSimulator SLOS m=18 n=9"], 200 << 20),
}


@pytest.mark.parametrize("name", sorted(LATE_STRETCHES))
def test_ctrl_c_late_in_the_call_is_answered_promptly(name):
    case, grown = LATE_STRETCHES[name]
    answer = interrupt_case(case, until_settled(grown))
    assert not answer.problems(PROMPT * SLOW), str(answer)
    # Sent after the call ended, the signal reaches Python instead.
    assert answer.outcome in ["returned"] + [f"interrupted in the call: {m}" for m in INTERRUPTED], str(answer)


def test_ctrl_c_amid_the_splits_of_a_state_answers_promptly():
    # The 1.35 million splits of 23 photons become Python objects in the second half of the call;
    # those made so far, and the native splits, were freed before the answer.
    name = "FockState.partition of 23 photons"
    seconds = unhindered(name, cap=120)
    assert seconds is not None
    for share in (0.6, 0.8):
        answer = interrupt(name, delay=share * seconds)
        assert not answer.problems(PROMPT * SLOW), f"{share}: {answer}"
        assert answer.outcome in ["returned", "interrupted in the call: Process interrupted by user."], str(answer)


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name, limit",
                         [(name, limit) for name in sorted(TOO_LARGE) for limit in TOO_LARGE[name].limits])
def test_a_call_beyond_the_memory_limit_is_refused_at_once(name, limit):
    status, lines, stderr = refused_under_limit(name, limit)
    assert status == 0, stderr
    refusal, next_call = lines
    assert refusal.startswith("refused True ") and TOO_LARGE[name].size in refusal
    assert refusal.endswith("GB of memory available")
    assert next_call == "next: True"


# A list whose size a refusal weighs, made with `{}` for its count, and a count large enough to
# measure: the estimate per sample a refusal gives must be what the call then takes at its peak,
# or a call that fits is refused and one that does not runs out of memory instead.
SIZED = {
    "SourceSampler.generate_samples": ("s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)",
                                       "s.generate_samples({})", 10**6),
    "StateVector.samples": ("s = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))",
                            "s.samples({})", 10**6),
    "Clifford2017.samples": ("s = ob.Clifford2017(); s.set_unitary(haar(4));"
                             " s.set_input_state(ob.FockState([1, 1, 0, 0]))", "s.samples({})", 10**7),
    "FSDistribution.sample": ("s = ob.FSDistribution(ob.FockState([1, 0]))", "s.sample({})", 10**7),
}


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", sorted(SIZED))
def test_a_refusal_weighs_what_the_call_takes(name):
    setup, call, count = SIZED[name]
    code = PREAMBLE + setup + f"""
import re, resource
def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))
# The process's own high-water mark: ru_maxrss starts from the parent's across fork and exec.
def peak():
    return status("VmHWM")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, hard))
try:
    {call.format(10**9)}
    print("returned")
except ValueError as e:
    print(float(re.search(r"need about ([0-9.e+]+) GB", str(e)).group(1)) * 1e9 / 10**9)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
{call.format(10)}
before = peak()
kept = {call.format(count)}
print((peak() - before) / {count})
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    estimate, used = map(float, result.stdout.split())
    assert 0.8 * used < estimate < 1.5 * used, (estimate, used)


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
    assert set(NEW_IN_CI) | set(FIRST_IN_CI) <= set(CI_CALLS)
