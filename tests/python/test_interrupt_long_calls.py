"""Ctrl-C during the long calls of the back-ends, samplers, sources and simulators, and the calls
whose size is refused before they allocate.

LONG_CALLS has a case for every call the module declares long; CI runs the cases of CI_CALLS (the
first ones and one or two of each family) and checks that the table covers every declared call.
bench/interrupt_latency.py runs them all."""
import subprocess
import time

import pytest

from interrupt import SLOW, UNTIL_INTERRUPTED, python_command
from long_calls import BOUNDED, INTERRUPTED, LONG_CALLS, PREAMBLE, TOO_LARGE, LongCall, interrupt, interrupt_case, \
    longest_gap, refused_under_limit, sanitized, unhindered, until_grown, until_settled

# Representative cases with a short set-up: a whole run of LONG_CALLS takes many minutes.
NEW_IN_CI = ["CircuitOptimizer.optimize of a 20-mode mesh", "Clifford2017.sample of 28 photons", "FSArray.__init__ with a mask", "FSDistribution.__mul__",
             "FSFunction.tensor_product", "FockState.partition of 23 photons", "SLOS_V3.all_probabilities",
             "SLOS_V3.get_states", "SVDistribution.tensor_product", "SamplingSimulator.samples of 12 photons",
             "Source.create_simple_iterator of 144 photons", "StateVector.__pow__", "estimate_permanent_cx 30x30",
             "sub_permanents_fl 29x28", "permanent_cx default 30x30 on every thread"]
FIRST_IN_CI = (
    "SLAP.all_probabilities", "SLAPSampler.sampling", "SLOS.all_probabilities", "SLOS_V2.all_probabilities",
    "RectangularDecomposer.decompose", "SLOS.all_probabilities of 12 photons in 24 modes",
    "SamplingSimulator.samples of 2**31 - 1", "SourceSampler.generate_samples", "Source.generate_distribution",
    "permanent_cx Glynn 31x31", "permanent_fl Ryser 34x34 on every thread", "StateVector.samples",
    "permanent_in Ryser 32x32", "FSDistribution.sample")
CI_CALLS = [name for name in LONG_CALLS
            if name in NEW_IN_CI or name in FIRST_IN_CI or name.startswith("StrongSimulator ")]

# A loose bound against a hang on a loaded machine: the calls answer within a fraction of a second
# (bench/interrupt_latency.py measures it), and one that missed its polls would run on for seconds.
BOUND = 2.0


@pytest.mark.parametrize("name", sorted(CI_CALLS))
def test_ctrl_c_ends_the_call_and_leaves_the_objects_usable(name):
    answer = interrupt(name, delay=1.0)
    assert not answer.problems(BOUND), str(answer)
    # A call shorter than the delay may return; any other answer comes from the call itself.
    assert not answer.outcome.startswith("interrupted in the set-up"), str(answer)


# What a call may take of its thread's CPU time from Ctrl-C to the answer, or between two polls:
# on an idle CPU, the time it would answer in. A loaded machine stretches the wall time, hardly the
# CPU time.
ANSWER_CPU = 0.2
GAP_CPU = 0.15

# Calls with long last stretches: a Ctrl-C sent there must end the call with its own message, not
# be raised by the interpreter once the call returns, seconds late and within the loose bound above;
# and promptly, a result it built being neither restored nor freed first.
LATE_IN_THE_CALL = ["FSDistribution.sample", "StrongSimulator SLOS m=18 n=9",
                    "StrongSimulator SLOS m=16 n=8, superposed input"]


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
        assert answer.cpu_latency is None or answer.cpu_latency <= ANSWER_CPU * SLOW, f"{share}: {answer}"


# Every path of the strong simulator, polled wherever a signal lands: the longest stretch without a
# poll of the whole call (CPU time, see longest_gap).
STRONG_PATHS = ["StrongSimulator SLOS m=18 n=9", "StrongSimulator SLOS m=18 n=9, heralds {17: 0}",
                "StrongSimulator SLOS m=18 n=9, post-selected", "StrongSimulator SLOS m=18 n=9, two input states",
                "StrongSimulator SLOS m=16 n=8, noisy input", "StrongSimulator SLOS m=16 n=8, source",
                "StrongSimulator SLOS m=16 n=8, superposed input"]


@pytest.mark.parametrize("name", STRONG_PATHS)
def test_every_path_of_the_strong_simulator_polls_often(name):
    gap = longest_gap(name, cap=300)
    assert gap is not None
    seconds, cpu, at = gap
    assert cpu <= GAP_CPU * SLOW, f"{cpu:.3f} s of CPU without a poll, {at:.2f} s into a call of {seconds:.2f} s"


# What a call built before Ctrl-C is freed after it answers: freeing millions of objects takes
# seconds, which the answer must not wait for. The bound leaves room for a loaded machine.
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
# result); a Ctrl-C there must neither wait for those to be freed nor be raised by the interpreter
# once the call has returned, its result lost. The signal is sent once the memory has grown by the
# given bytes, past the last rehash of the product's map, and then stopped growing.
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


# The first query of a dense SLOS_V3 pass: it zeroes the 350 MB of its probabilities, then runs its
# last layer, more than a second that must be polled. Each try on a fresh back-end, sent while the
# pass runs (a call that returns first is called again).
FIRST_DENSE_PASS = LongCall(
    UNTIL_INTERRUPTED + "u = haar(22)\nstate = [1] * 10 + [0] * 12",
    "until_interrupted(lambda: backend(ob.SLOS_V3, u, state).all_probabilities())",
    "ok = len(backend(ob.SLOS_V3, u, [1, 1] + [0] * 20).all_probabilities()) == 253")


@pytest.mark.skipif(sanitized(), reason="a sanitized pass of 44 million states takes minutes")
def test_ctrl_c_in_the_first_dense_pass_of_slos_v3_is_answered_promptly():
    answers = [interrupt_case(FIRST_DENSE_PASS, lambda process: time.sleep(delay)) for delay in (0.25, 0.3, 0.4)]
    for answer in answers:
        assert answer.outcome == "interrupted in the call: Process interrupted by user.", str(answer)
        assert not answer.problems(2.0), str(answer)
    assert sorted(answer.latency for answer in answers)[1] < 0.2 * SLOW, [str(answer) for answer in answers]


def test_ctrl_c_amid_the_splits_of_a_state_answers_promptly():
    # The 1.35 million splits of 23 photons become Python objects in the second half of the call;
    # those made so far, and the native splits, must not be freed before the answer.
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


# The results a refusal weighs, one case per type: its set-up and a call whose estimate exceeds
# 64 MB. The estimate a refusal gives must be what the call
# then takes at its peak, or a call that fits is refused and one that does not runs out of memory.
# A code of more than 8 photons takes a heap block of its own in every sample.
SIZED = {
    "SourceSampler.generate_samples": ("s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)",
                                       "s.generate_samples(10**6)"),
    "SourceSampler.generate_separated_samples": (
        "s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 8), 0)", "s.generate_separated_samples(10**6)"),
    # Each distinguishable photon is a group of its own.
    "SourceSampler.generate_separated_samples of distinguishable photons": (
        "s = ob.Source(0.9, 0.03, 0.0).create_sampler(ob.FockState([1] * 8), 0)", "s.generate_separated_samples(10**6)"),
    "StateVector.samples": ("s = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))",
                            "s.samples(10**6)"),
    # Each sample copies its vector, a superposition or not.
    "SVDistribution.sample": ("s = ob.SVDistribution({ob.StateVector(ob.FockState([1, 0]))"
                              " + ob.StateVector(ob.FockState([0, 1])): 0.5, ob.StateVector(ob.FockState([1, 1])): 0.5})",
                              "s.sample(10**6)"),
    "Clifford2017.samples": ("s = ob.Clifford2017(); s.set_unitary(haar(4));"
                             " s.set_input_state(ob.FockState([1, 1, 0, 0]))", "s.samples(10**7)"),
    "Clifford2017.samples of 9 photons": ("s = ob.Clifford2017(); s.set_unitary(np.eye(1));"
                                          " s.set_input_state(ob.FockState([9]))", "s.samples(12 * 10**5)"),
    "SamplingSimulator.samples, noisy, of 9 photons": (
        "c = ob.Clifford2017(); c.set_unitary(np.eye(1)); s = ob.SamplingSimulator(c)",
        "s.samples(ob.Source(0.9, 0.03, 0.8), ob.FockState([9]), 12 * 10**5, None)"),
    "FSDistribution.sample": ("s = ob.FSDistribution(ob.FockState([1, 0]))", "s.sample(10**7)"),
    # A count per output state, and a slot of the Python list.
    "SLAPSampler.sampling": ("s = ob.SLAPSampler(); s.set_unitary(haar(20))",
                             "s.sampling(ob.FockState([1] * 10 + [0] * 10), 1000)"),
    # Its states of more than 8 photons own a heap block, the others not.
    "Source.generate_distribution": ("s = ob.Source(0.9, 0.03, 0.8)", "s.generate_distribution(ob.FockState([1] * 9))"),
    **{f"{cls}.{query}": (f"s = backend(ob.{cls}, haar(18), [1] * 9 + [0] * 9)", f"s.{query}()")
       for cls in ("SLOS", "SLOS_V2", "SLOS_V3", "SLAP")
       for query in ("all_amplitudes", "all_probabilities", "distribution")
                    + (("get_states",) if cls in ("SLOS_V2", "SLOS_V3") else ())},
}

# The child's helpers: the address space mapped, and the peak of resident memory since a reset.
MEMORY_HELPERS = """
import re, resource
def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))
def limit_above_mapped(room):
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + room, resource.RLIM_INFINITY))
def estimate(e):
    return float(re.search(r"need about ([0-9.e+]+) GB, more than the [0-9.e+]+ GB of memory available$",
                           str(e)).group(1)) * 1e9
"""


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", sorted(SIZED))
def test_a_refusal_weighs_what_the_call_takes(name):
    setup, call = SIZED[name]
    code = PREAMBLE + MEMORY_HELPERS + setup + f"""
# With a few megabytes left the call is refused, naming its estimate.
limit_above_mapped(16 << 20)
try:
    {call}
    print("returned")
except ValueError as e:
    print(estimate(e))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
# The call once more on fresh objects: the high-water mark from what is resident now to the peak.
{setup}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
kept = {call}
print(status("VmHWM") - before)
"""
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    estimate, used = map(float, result.stdout.split())
    assert 0.75 * used < estimate < 1.25 * used, (estimate, used)


# A limit of address space above what the set-up maps, and per result type a call whose estimate
# is about 60 % of it and one of about 150 %: the first returns, the second is refused before it
# does any work. Each set-up defines `make(size)`, which returns the call, and warms up the tasks'
# threads, whose stacks and allocator arenas would otherwise take their room under the limit.
ROOM = 2 * 10**9
WITHIN_AND_BEYOND = {
    "Clifford2017.samples": ("s = ob.Clifford2017(); s.set_unitary(haar(4)); s.set_input_state(ob.FockState([1, 1, 0, 0]))\n"
                             "s.samples(10**6)\n"
                             "def make(count):\n    return lambda: s.samples(count)",
                             3 * 10**7, 75 * 10**6),
    "SVDistribution.sample": ("s = ob.SVDistribution({ob.StateVector(ob.FockState([1, 0]))"
                              " + ob.StateVector(ob.FockState([0, 1])): 0.5, ob.StateVector(ob.FockState([1, 1])): 0.5})\n"
                              "s.sample(10**5)\n"
                              "def make(count):\n    return lambda: s.sample(count)",
                              10**6, 5 * 10**6),
    "Source.generate_distribution": ("s = ob.Source(0.9, 0.03, 0.8)\n"
                                     "def make(photons):\n"
                                     "    return lambda: s.generate_distribution(ob.FockState([1] * photons))",
                                     9, 10),
    **{f"{cls}.all_probabilities": (f"def make(m, n={n}):\n"
                                    f"    b = backend(ob.{cls}, haar(m), [1] * n + [0] * (m - n))\n"
                                    "    return b.all_probabilities\n"
                                    "make(12, 6)()",
                                    within, beyond)
       for cls, n, within, beyond in (("SLOS", 9, 21, 24), ("SLOS_V2", 10, 20, 22), ("SLOS_V3", 10, 20, 22),
                                      ("SLAP", 10, 20, 22))},
}


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name", sorted(WITHIN_AND_BEYOND))
def test_a_call_within_the_limit_returns_and_one_beyond_it_is_refused_at_once(name):
    setup, within, beyond = WITHIN_AND_BEYOND[name]
    code = PREAMBLE + MEMORY_HELPERS + setup + f"""
within, beyond = make({within}), make({beyond})
limit_above_mapped({ROOM})
kept = within()
print("returned", len(kept))
del kept
# A long call first waits, polling, for the release worker to free what was dropped before it: a
# small one takes that wait here, so that the refusal is timed alone.
ob.FSArray(2, 1, ob.FSMask(2, 1, ["10"]))
start = time.monotonic()
try:
    beyond()
    print("returned")
except ValueError as e:
    print("refused", time.monotonic() - start, estimate(e) / {ROOM})
"""
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    returned, refused = result.stdout.splitlines()
    assert returned.startswith("returned "), returned
    word, seconds, share = refused.split()
    assert word == "refused" and float(seconds) < 0.5 and 1.2 < float(share) < 2.2, refused


# Calls whose threads, or whose results of tens of megabytes, can end the process or raise a bare
# MemoryError a little above what the process has mapped: each set-up defines `call`. Each
# sampling thread takes a stack and a 64 MB allocator arena of the address space.
NEAR_THE_LIMIT = {
    "Clifford2017.samples": "c = ob.Clifford2017(); c.set_unitary(haar(24)); c.set_input_state(twelve)\n"
                            "call = lambda: c.samples(count)",
    "SamplingSimulator.samples, perfect": "c = ob.Clifford2017(); c.set_unitary(haar(24)); s = ob.SamplingSimulator(c)\n"
                                          "svd = ob.SVDistribution({ob.StateVector(twelve): 1})\n"
                                          "call = lambda: s.samples(svd, count, None)",
    "SamplingSimulator.samples, noisy": "c = ob.Clifford2017(); c.set_unitary(haar(24)); s = ob.SamplingSimulator(c)\n"
                                        "call = lambda: s.samples(ob.Source(0.9, 0.03, 0.8), twelve, count, None)",
    "SourceSampler.generate_samples": "s = ob.Source(0.9, 0.03, 0.8).create_sampler(twelve, 0)\n"
                                      "call = lambda: s.generate_samples(count)",
    **{f"{cls}.all_probabilities": f"b = backend(ob.{cls}, haar(16), [1] * 8 + [0] * 8)\ncall = b.all_probabilities"
       for cls in ("SLOS", "SLOS_V2", "SLOS_V3", "SLAP")},
}

# (name, threads, samples, megabytes of room): each sampler at every room, the thread counts and
# sizes spread over them (a million samples of 12 photons take 72 MB and tens of seconds: only
# where they are refused); the back-ends' 30 to 50 MB results just below and above what they take.
NEAR_THE_LIMIT_CASES = [
    ("Clifford2017.samples", 8, 2 * 10**4, 16), ("Clifford2017.samples", 8, 2 * 10**4, 64),
    ("Clifford2017.samples", 8, 2 * 10**4, 256), ("Clifford2017.samples", 1, 10**5, 64),
    ("Clifford2017.samples", 8, 10**6, 128),
    ("SamplingSimulator.samples, perfect", 8, 10**4, 16), ("SamplingSimulator.samples, perfect", 4, 10**5, 64),
    ("SamplingSimulator.samples, perfect", 8, 10**6, 128), ("SamplingSimulator.samples, perfect", 2, 10**4, 256),
    ("SamplingSimulator.samples, noisy", 2, 10**5, 16), ("SamplingSimulator.samples, noisy", 8, 10**4, 64),
    ("SamplingSimulator.samples, noisy", 8, 10**6, 128), ("SamplingSimulator.samples, noisy", 8, 10**4, 256),
    ("SourceSampler.generate_samples", 1, 10**5, 16), ("SourceSampler.generate_samples", 1, 10**4, 64),
    ("SourceSampler.generate_samples", 1, 10**6, 256),
] + [(f"{cls}.all_probabilities", 1, 0, room) for cls in ("SLOS", "SLOS_V2", "SLOS_V3", "SLAP")
     for room in (30, 32, 50)]


@pytest.mark.skipif(sanitized(), reason="the address sanitizer reserves terabytes of address space")
@pytest.mark.parametrize("name, threads, count, room", NEAR_THE_LIMIT_CASES)
def test_a_call_near_the_memory_limit_returns_or_is_refused(name, threads, count, room):
    code = PREAMBLE + MEMORY_HELPERS + f"""
ob.Config.compute_max_thread_count = {threads}
count = {count}
twelve = ob.FockState([1] * 12 + [0] * 12)
{NEAR_THE_LIMIT[name]}
limit_above_mapped({room} << 20)
try:
    print("returned", len(call()))
except ValueError as e:
    print("refused", e)
"""
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("returned ") or (
        result.stdout.startswith("refused ") and result.stdout.rstrip().endswith("GB of memory available")), \
        result.stdout


def undeclared(entries, declared):
    """The bound callables among `entries` that were registered with no kind."""
    return sorted({e.key.split("#")[0] for e in entries} - set(declared))


def test_every_bound_callable_is_declared_with_its_kind():
    """Every bound callable was registered with its kind (which of them may run long is the
    module's own list, walked by the next test); the ones that run a progress callable midway
    hold their objects busy."""
    import orbandile as ob
    from hostile.discovery import ENTRIES

    declared = ob._bound_calls
    assert undeclared(ENTRIES, declared) == []
    assert {kind for kind, _ in declared.values()} == {"briefly", "long"}
    # A long declaration names a callable that exists.
    names = {e.key.split("#")[0] for e in ENTRIES}
    assert sorted(n for n, (kind, _) in declared.items() if kind != "briefly" and n not in names) == []
    for name in ["SamplingSimulator.samples", "StrongSimulator.probs_svd"]:
        assert declared[name] == ("long", True)


def test_a_callable_registered_with_no_kind_is_found(monkeypatch):
    import orbandile as ob
    from hostile.discovery import discover

    # Bound callables of the module under names nothing declared.
    monkeypatch.setattr(ob, "undeclared_function", ob.permanent_fl, raising=False)
    monkeypatch.setattr(ob.FockState, "undeclared_method", vars(ob.FockState)["__len__"], raising=False)
    assert undeclared(discover(), ob._bound_calls) == ["FockState.undeclared_method", "undeclared_function"]


def test_every_call_declared_long_has_a_case_that_runs_long():
    import orbandile as ob

    long_ones = {n for n, (kind, _) in ob._bound_calls.items() if kind != "briefly"}
    covered = {name for case in LONG_CALLS.values() for name in case.covers}
    assert sorted(long_ones - covered - BOUNDED) == []
    assert sorted((covered | BOUNDED) - long_ones) == []
    assert not covered & BOUNDED
    assert set(NEW_IN_CI) | set(FIRST_IN_CI) <= set(CI_CALLS)


SCOPE_PROBE = """
import os, signal
import numpy as np, orbandile as ob
signal.signal(signal.SIGINT, signal.default_int_handler)
fsd = ob.FSDistribution({{ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7}})
wide = sum((ob.StateVector(s) for s in ob.FSArray(2, 32)), ob.StateVector())
{call}
os.getppid()  # the calls lie between the two marks
for _ in range(1000):
    {call}
os.getppid()
"""


@pytest.mark.parametrize("call", [
    "fsd.sample(10**4)", "wide ** 2",
    "ob.permanent_cx(np.eye(16, dtype=complex))",
    "ob.estimate_permanent_fl(np.eye(4), 10)",
])
def test_long_calls_leave_signal_dispositions_alone(call, tmp_path):
    """Signals are the interpreter's: no call, on a task or not, changes a disposition."""
    trace = tmp_path / "trace"
    try:
        result = subprocess.run(["strace", "-f", "-e", "trace=rt_sigaction,getppid", "-o", str(trace),
                                 *python_command(SCOPE_PROBE.format(call=call))],
                                capture_output=True, text=True, timeout=300)
    except FileNotFoundError:
        pytest.skip("strace is not installed")
    if result.returncode != 0 and "ptrace" in result.stderr:
        pytest.skip("ptrace is not permitted here")
    assert result.returncode == 0, result.stderr
    lines = trace.read_text().splitlines()
    marks = [i for i, line in enumerate(lines) if "getppid()" in line]
    assert len(marks) == 2, lines[-20:]
    changes = [line for line in lines[marks[0]:marks[1]] if "rt_sigaction(" in line]
    assert changes == [], changes[:4]
