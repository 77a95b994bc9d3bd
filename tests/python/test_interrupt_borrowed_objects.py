"""Python code run inside a call (a timer's signal handler at one of its polls, or a conversion's
own __float__ or __index__) that changes the containers the call is reading or walks
gc.get_objects(): the call reads only what it holds, refuses a change of size as Python's own
iteration does, and never lets a list it has not finished be found. Each case runs in a fresh
interpreter, since the faults crash it."""
import subprocess
import sys
import textwrap

import pytest

from interrupt import SLOW, python_command

# A timer that fires every 2 ms runs `meddle` at the polls of the call made through
# `call_inside`, not from inside itself, at most `most` times a call; `runs` counts the runs
# inside calls. The calls below take tens of milliseconds at least, longer on a loaded machine: the
# handler runs inside each several times.
TIMER = """
import gc, signal, sys, threading, time
import orbandile as ob
inside, running, runs, this_call, most = [False], [False], [0], [0], [5]
class Stop(Exception):
    pass
def handler(*_):
    if running[0] or not inside[0] or this_call[0] >= most[0]:
        return
    running[0] = True
    try:
        runs[0] += 1
        this_call[0] += 1
        meddle()
    finally:
        running[0] = False
def call_inside(call):
    inside[0], this_call[0] = True, 0
    try:
        return call()
    finally:
        inside[0] = False
signal.signal(signal.SIGALRM, handler)
"""

START_TIMER = "signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)\n"


def run(code, timeout=180):
    process = subprocess.run(python_command(code), capture_output=True, text=True, timeout=timeout * SLOW)
    assert process.returncode == 0, process.stderr[-3000:]
    return process.stdout.splitlines()


# The containers read item by item across polls. `source` holds the states of 8 photons in 13
# modes (125,970, each a key of the dict) with their values, large ints that are freed once
# replaced: (g + 1) * 10**6 + the state's index, so that a value read after it was freed (and its
# memory reused by another key's) shows as another state's. `check(out)` tells whether the result
# holds only what the container held when read.
CONTAINERS = {
    "BSCount(dict)": dict(
        setup="""
            states = ob.FSArray(13, 8)
            keys = list(states)
            source = {k: 10**6 + i for i, k in enumerate(keys)}
            def replace(g):
                for i, k in enumerate(keys):
                    source[k] = (g + 1) * 10**6 + i
            def check(out):
                return all(v >= 10**6 and v % 10**6 == states.find(k) for k, v in out.items())
        """,
        call="ob.BSCount(source)", refuses_clear=True),
    # The list's own iterator: items replaced or removed as Python's loops see them.
    **{name: dict(
        setup="""
            states = ob.FSArray(13, 8)
            source = list(states)
            fresh = list(states)
            def replace(g):
                source[:] = fresh if g % 2 else list(states)
            def extended(samples, items):
                samples.extend(items)
                return samples
            def check(out):
                return len(out) <= len(fresh) and all(s.m == 13 and s.n == 8 for s in out)
        """,
        call=call, refuses_clear=False)
       for name, call in [("BSSamples(list)", "ob.BSSamples(source)"),
                          ("BSSamples.extend(list)", "extended(ob.BSSamples(), source)"),
                          ("BSSamples += list", "ob.BSSamples().__iadd__(source)")]},
}

MEDDLERS = {
    "clear": "source.clear()",
    "replace": "replace(runs[0])",
    # The handler waits with the lock released while another thread replaces.
    "thread": "time.sleep(0.002)",
}


@pytest.mark.parametrize("meddler", MEDDLERS)
@pytest.mark.parametrize("name", CONTAINERS)
def test_a_handler_that_changes_the_container_read_leaves_the_call_reading_what_it_holds(name, meddler):
    case = CONTAINERS[name]
    refused = meddler == "clear" and case["refuses_clear"]
    expected = "dictionary changed size during iteration" if refused else "read"
    code = TIMER + textwrap.dedent(case["setup"]) + f"""
def meddle():
    {MEDDLERS[meddler]}
stop = [False]
def other_thread():
    g = 100
    while not stop[0]:
        if inside[0]:
            g += 1
            replace(g)
        time.sleep(0)
if {meddler == "thread"}:
    threading.Thread(target=other_thread, daemon=True).start()
{START_TIMER}
outcomes = []
for _ in range(3):
    # A call the handler never ran inside, or, where a clear is refused, ran inside only after the
    # last item was read, is made again: the timer races the call.
    for attempt in range(20):
        replace(0)
        try:
            out = call_inside(lambda: {case["call"]})
            outcome = "read" if check(out) else "wrong"
        except RuntimeError as e:
            outcome = str(e)
        if this_call[0] > 0 and not ({refused} and outcome == "read"):
            break
    outcomes.append(outcome)
stop[0] = True
signal.setitimer(signal.ITIMER_REAL, 0)
print(runs[0] >= 3, outcomes)
"""
    ran, outcomes = run(code)[-1].split(" ", 1)
    assert ran == "True", "the timer never fired inside the calls: make them longer"
    assert outcomes == repr([expected] * 3)


# The lists a call returns, made while it polls. The handler reads every item of every large list
# it finds through gc.get_objects(), as a memory profiler run from a timer does, or sleeps while
# another thread does; "and raises" ends the call from the handler at one of its runs (the 1st,
# 4th or 16th), whose list then goes to the releasing thread while the main thread walks on.
BUILDERS = {
    "StateVector.samples": ("sv = ob.StateVector(ob.FockState([1, 0, 1])) + ob.StateVector(ob.FockState([0, 1, 1]))",
                            "sv.samples(3 * 10**5)", 3 * 10**5),
    "SVDistribution.sample": ("d = ob.SVDistribution({ob.StateVector(ob.FockState([1, 0])): 0.5, "
                              "ob.StateVector(ob.FockState([0, 2])): 0.5})", "d.sample(3 * 10**5)", 3 * 10**5),
    "SourceSampler.generate_samples": ("s = ob.Source(0.9, 0.03, 0.8).create_sampler(ob.FockState([1] * 4), 0)",
                                       "s.generate_samples(3 * 10**5)", 3 * 10**5),
    "FockState.partition": ("s = ob.FockState([1] * 20)", "s.partition([10, 10])", 184756),
}

WALKERS = {
    "walks": ("walk()", False),
    "walks and raises": ("walk()", True),
    "sleeps while a thread walks": ("time.sleep(0.002)", False),
}

GC_WALK = """
def walk():
    for o in gc.get_objects():
        if type(o) is list and len(o) > 10**5:
            for item in o:
                pass
stop = [False]
def other_thread():
    while not stop[0]:
        if inside[0]:
            walk()
        time.sleep(0)
"""


@pytest.mark.parametrize("walker", WALKERS)
@pytest.mark.parametrize("name", BUILDERS)
def test_a_handler_walking_gc_objects_never_finds_a_list_being_made(name, walker):
    setup, call, size = BUILDERS[name]
    meddle, raises = WALKERS[walker]
    code = TIMER + GC_WALK + setup + f"""
most[0] = 10**6
def meddle():
    {meddle}
    if {raises} and runs[0] >= stop_at:
        raise Stop()
if {walker.startswith("sleeps")}:
    threading.Thread(target=other_thread, daemon=True).start()
{START_TIMER}
outcomes = []
for stop_at in (1, 4, 16):
    runs[0] = 0
    try:
        out = call_inside(lambda: {call})
        outcomes.append("whole" if len(out) == {size} and ({not raises} or runs[0] < stop_at) else "wrong")
        del out
    except Stop:
        outcomes.append("Stop")
        for _ in range(20):
            walk()
stop[0] = True
signal.setitimer(signal.ITIMER_REAL, 0)
print(outcomes)
"""
    outcomes = eval(run(code)[-1])
    if raises:
        # A call that ends before the handler's later runs gives its whole list.
        assert outcomes[0] == "Stop" and set(outcomes) <= {"Stop", "whole"}, outcomes
    else:
        assert outcomes == ["whole"] * 3


# Conversions of a mapping argument that run Python code of the mapping's own (a value's
# __float__, a key's __index__), which changes the dict: refused, never reading what was freed.
# The dict is a global, so that the only references to its items are its own.
MAP_ARGUMENTS = {
    "FSDistribution": "ob.FSDistribution(d)",
    "FSFunction": "ob.FSFunction(d)",
    "SVDistribution of FockStates": "ob.SVDistribution(d)",
    "SVDistribution of StateVectors": "ob.SVDistribution(sv)",
    "AnnotatedFockState": "ob.AnnotatedFockState([1, 1, 0], annotations)",
    "StrongSimulator.heralds": "setattr(ob.StrongSimulator(ob.SLOS()), 'heralds', heralds)",
    "SamplingSimulator.heralds": "setattr(ob.SamplingSimulator(ob.Clifford2017()), 'heralds', heralds)",
    "ConfiguratorMap": "ob.ConfiguratorMap(0, 0, 1, configurations, np.eye(2, dtype=complex))",
}

CLEARING = """
class Clearing:
    # The one reference to each entry is the dict's: clearing it frees them under the caller.
    def __init__(self, value):
        self.value = value
    def __float__(self):
        clear_all()
        return float(self.value)
    def __index__(self):
        clear_all()
        return self.value
class Index:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        return self.value
def clear_all():
    for each in (d, sv, annotations, heralds, configurations):
        each.clear()
    [bytearray(64) for _ in range(1000)]
d, sv, annotations, heralds, configurations = {}, {}, {}, {}, {}
def fill(i):
    d.clear(); sv.clear(); annotations.clear(); heralds.clear(); configurations.clear()
    d[ob.FockState([1, i % 3, 0, 1])] = Clearing(0.5)
    d[ob.FockState([0, 1, i, 0])] = 0.25
    sv[ob.StateVector(ob.FockState([1, i % 3, 0]))] = Clearing(0.5)
    sv[ob.StateVector(ob.FockState([0, 1, i]))] = 0.5
    annotations[Clearing(0)] = ["x:" + str(i)]
    annotations[1] = ["y:" + str(i)]
    heralds[Clearing(0)] = Index(1)
    heralds[1] = 0
    configurations[(Clearing(0),)] = np.eye(2, dtype=complex) * (i + 1)
    configurations[(1,)] = np.eye(2, dtype=complex)
"""


@pytest.mark.parametrize("name", MAP_ARGUMENTS)
def test_a_conversion_that_changes_its_dict_is_refused(name):
    code = "import numpy as np, orbandile as ob\n" + CLEARING + f"""
outcomes = []
for i in range(20):
    fill(i)
    try:
        {MAP_ARGUMENTS[name]}
        outcomes.append("converted")
    except RuntimeError as e:
        outcomes.append(str(e))
print(set(outcomes))
"""
    assert run(code, timeout=60)[-1] == repr({"dictionary changed size during iteration"})
