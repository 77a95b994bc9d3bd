"""Ctrl-C during calls whose work grows with their operands, whatever they are declared as: walks
over a distribution of 3,124,550 states (9 photons in 18 modes), the text or the entries of it,
of a count of as many states, of a state vector of 4 million components and of 30 million
samples, a product of state vectors of few but costly pairs, large lists made while millions of
module objects are alive or one after another, and calls made right after a result of millions of
states was freed. Each answers within a fraction of a second.

The operands are built once, in one interpreter that takes the Ctrl-C of every case in turn (a
result dropped right before a call, in one interpreter per try)."""
import collections
import gc
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import orbandile as ob
from interrupt import SLOW, UNTIL_INTERRUPTED, python_command

BOUND = 0.2

IMPORTS = """
import copy, os, sys, time
sys.path.insert(0, {here!r})
import numpy as np, orbandile as ob
from haar import haar_unitary
"""

SETUP = """
b = ob.SLOS()
b.set_unitary(haar_unitary(18, 0))
b.set_input_state(ob.FockState([1] * 9 + [0] * 9))
f = b.distribution()
del b
d = f.to_distribution()
# Equal to d: a comparison walks every entry.
fd = d.to_function()
svd = ob.SVDistribution(d)
fs = ob.FockState([1, 0])
sv = ob.StateVector(fs)

# 63 by 65 components: fewer pairs than a count of pairs alone would poll for, each of them a
# product of 128 annotated photons by as many.
def annotated(i, photons=128, modes=128):
    per = [[] for _ in range(modes)]
    for p in range(photons):
        per[(p + i) % modes].append("{a:%d}" % (p * 7 + i))
    return ob.AnnotatedFockState("|" + ",".join("".join(x) if x else "0" for x in per) + ">")

def annotated_vector(count, offset):
    v = ob.StateVector(annotated(offset))
    for i in range(1, count):
        v += ob.StateVector(annotated(offset + i))
    return v

left, right = annotated_vector(63, 0), annotated_vector(65, 1000)

# The 4,008,004 components of a product of the 2002 states of 9 photons in 6 modes.
v = sum((ob.StateVector(s) for s in ob.FSArray(6, 9)), ob.StateVector())
big = v * v
del v
counted = dict.fromkeys(d.keys(), 1)
counts = ob.BSCount(counted)
samples = ob.FSDistribution({ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7}).sample(3 * 10**7)
from itertools import repeat
listed = [fs] * 10**7
# 2**25 states, each unlike its neighbours: an edit cut short midway would leave two alike.
alternating = ob.BSSamples([fs, ob.FockState([0, 1])])
while len(alternating) < 2**25:
    alternating += alternating

def remove_absent():
    try:
        samples.remove(ob.FockState([2, 0]))
    except ValueError:
        pass
"""

# All but the product of annotated vectors walk millions of entries at least once, for a second or
# more.
CALLS = {
    "FSDistribution * FockState": "d * fs",
    "FockState * FSDistribution": "fs * d",
    "FSFunction * FockState": "f * fs",
    "FockState * FSFunction": "fs * f",
    "FSFunction + FSFunction": "f + f",
    "FSFunction - FSFunction": "f - f",
    "-FSFunction": "-f",
    "SVDistribution * FockState": "svd * fs",
    "FockState * SVDistribution": "fs * svd",
    "SVDistribution * StateVector": "svd * sv",
    "SVDistribution(FSDistribution)": "ob.SVDistribution(d)",
    "SVDistribution.normalize": "svd.normalize()",
    "FSFunction.to_distribution": "f.to_distribution()",
    "FSDistribution.to_function": "d.to_function()",
    "FSDistribution == FSDistribution": "d == d",
    "FSFunction == FSFunction": "f == f",
    "FSDistribution == FSFunction": "d == fd",
    "SVDistribution == SVDistribution": "svd == svd",
    "copy.copy(FSDistribution)": "copy.copy(d)",
    "copy.copy(FSFunction)": "copy.copy(f)",
    "copy.copy(SVDistribution)": "copy.copy(svd)",
    "FSDistribution(FSDistribution)": "ob.FSDistribution(d)",
    "StateVector * StateVector of 4095 annotated pairs": "left * right",
    # Shown or listed, entry by entry.
    "str(FSDistribution)": "str(d)",
    "repr(FSDistribution)": "repr(d)",
    "str(FSFunction)": "str(f)",
    "repr(FSFunction)": "repr(f)",
    "str(SVDistribution)": "str(svd)",
    "repr(SVDistribution)": "repr(svd)",
    "str(StateVector)": "str(big)",
    "str(BSCount)": "str(counts)",
    "repr(BSCount)": "repr(counts)",
    "repr(BSSamples)": "repr(samples)",
    "BSSamples[::1]": "samples[::1]",
    "FSFunction.items": "f.items()",
    "FSFunction.keys": "f.keys()",
    "iter(FSFunction)": "iter(f)",
    "SVDistribution.items": "svd.items()",
    "SVDistribution.keys": "svd.keys()",
    "SVDistribution.values": "svd.values()",
    "iter(StateVector)": "iter(big)",
    "StateVector.keys": "big.keys()",
    "StateVector.unnormalized_iterator": "big.unnormalized_iterator()",
    "copy.copy(StateVector)": "copy.copy(big)",
    "StateVector * float": "big * 2.0",
    "StateVector *= float": "big.__imul__(2.0)",
    "StateVector == StateVector": "big == big",
    "StateVector[int]": "big[len(big) - 1]",
    "iter(BSCount)": "iter(counts)",
    # Python's own loops over an iterator run no bytecode between items: its steps poll.
    "list(BSSamples)": "list(samples)",
    "list(iter(FSDistribution))": "list(iter(d))",
    "dict.fromkeys(FSArray)": "dict.fromkeys(ob.FSArray(18, 9), 1)",
    "iter(BSCount.keys())": "iter(counts.keys())",
    "iter(BSCount.values())": "iter(counts.values())",
    "iter(BSCount.items())": "iter(counts.items())",
}

# The sample containers' calls over all their items or a list's tail, a few tenths of a second to
# seconds each: the Ctrl-C comes early in the first. Those that change a list do it all or none.
CONTAINER_CALLS = {
    "copy.copy(BSSamples)": "copy.copy(samples)",
    "copy.deepcopy(BSSamples)": "copy.deepcopy(samples)",
    "BSSamples(BSSamples)": "ob.BSSamples(samples)",
    "BSSamples(iterable)": "ob.BSSamples(repeat(fs, 3 * 10**7))",
    "BSSamples == BSSamples": "samples == samples",
    "BSSamples != BSSamples": "samples != samples",
    "FockState in BSSamples": "ob.FockState([2, 0]) in samples",
    "BSSamples.count": "samples.count(ob.FockState([2, 0]))",
    "BSSamples.remove of an absent state": "remove_absent()",
    "BSSamples.remove of the first state": "alternating.remove(alternating[0])",
    "BSSamples.pop(0)": "alternating.pop(0)",
    "BSSamples.insert(0, x)": "alternating.insert(0, alternating[1])",
    "del BSSamples[0]": "alternating.__delitem__(0)",
    "del BSSamples[0:10**6]": "alternating.__delitem__(slice(0, 10**6))",
    "BSSamples[:] = itself": "samples.__setitem__(slice(None), samples)",
    "BSSamples.append beyond its room": "ob.BSSamples(samples).append(fs)",
    "BSSamples.extend(BSSamples)": "ob.BSSamples().extend(samples)",
    "BSSamples.extend(iterable)": "ob.BSSamples().extend(repeat(fs, 3 * 10**7))",
    "BSSamples += BSSamples": "ob.BSSamples().__iadd__(samples)",
    "BSSamples += list": "ob.BSSamples().__iadd__(listed)",
    # Undone onto a long list: the shorter part moves, whichever it is.
    "BSSamples.extend(BSSamples) onto a long list": "alternating.extend(samples)",
    "BSSamples += itself": "alternating.__iadd__(alternating)",
    "BSCount(BSCount)": "ob.BSCount(counts)",
    "BSCount(dict)": "ob.BSCount(counted)",
    "copy.copy(BSCount)": "copy.copy(counts)",
    "copy.deepcopy(BSCount)": "copy.deepcopy(counts)",
    "BSCount == BSCount": "counts == counts",
    "BSCount != BSCount": "counts != counts",
    "BSCount.total": "counts.total()",
}
CALLS.update(CONTAINER_CALLS)

# Calls that build their result as they walk the operand, a few tenths of a second and more: the
# Ctrl-C comes early, with most of the walk still ahead.
BUILDING_CALLS = {
    "FSDistribution.photon_threshold_simplification": "d.photon_threshold_simplification(1)",
    "FSDistribution.group_modes_simplification": "d.group_modes_simplification(2)",
    "StateVector.measure": "big.measure([0])",
}
CALLS.update(BUILDING_CALLS)

SHORT = "StateVector * StateVector of 4095 annotated pairs"

# The child: for each case named on its input, "ready" with the seconds one call took, the call
# until the Ctrl-C, then what ended it and how long after the signal (read from the input, on the
# system-wide monotonic clock).
CHILD = UNTIL_INTERRUPTED + """
calls = {calls!r}
print("set up", flush=True)
for line in sys.stdin:
    name = line.strip()
    call = eval("lambda: " + calls[name])
    start = time.monotonic()
    if name in {timed!r}:
        call()
    print("ready", time.monotonic() - start, flush=True)
    try:
        until_interrupted(call)
        answered = time.monotonic()
        outcome = "returned"
    except KeyboardInterrupt:
        # Before the traceback goes, and with it the results of the calls that ended first.
        answered = time.monotonic()
        outcome = "interrupted"
    sent = float(sys.stdin.readline())
    print("answer", outcome, answered - sent, flush=True)
print("next:", bool({after}), flush=True)
"""
AFTER = ("len(d) == len(f) == len(fd) == len(svd) == len(counts) == len(counted) == 3124550"
         " and len(left * ob.StateVector(fs)) == 63 and len(big) == 4008004 and len(samples) == 3 * 10**7"
         # The edits that ended first shortened it by a few million at most.
         " and len(alternating) > 2**25 - 5 * 10**6 and alternating[0] != alternating[1]"
         " and alternating[::2].count(alternating[0]) + alternating[1::2].count(alternating[1]) == len(alternating)")


def interrupt_each(calls, delays, setup=SETUP, after=AFTER, timed=(), tries=3):
    """Runs `setup`, then interrupts each call in turn `delays[name]` seconds after it starts;
    returns {name: (outcome, latency, seconds one call took unhindered before, its result
    dropped: for the names in `timed`, else 0)} and whether `after` held once all were done.
    A call interrupted later than the bound is interrupted again, `tries` times in all at most, and
    its earliest answer kept: a loaded machine delays one answer now and then, a cost of the call
    delays each of them."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = IMPORTS.format(here=here) + setup + CHILD.format(calls=calls, after=after, timed=set(timed))
    process = subprocess.Popen(python_command(code),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    answers = {}
    try:
        assert process.stdout.readline() == "set up\n"
        for name in calls:
            for _ in range(tries):
                process.stdin.write(name + "\n")
                process.stdin.flush()
                ready, seconds = process.stdout.readline().split()
                assert ready == "ready"
                time.sleep(delays[name])
                process.send_signal(signal.SIGINT)
                process.stdin.write(f"{time.monotonic()!r}\n")
                process.stdin.flush()
                _, outcome, latency = process.stdout.readline().split()
                answer = outcome, float(latency), float(seconds)
                if name not in answers or outcome != "interrupted" or answer[1] < answers[name][1]:
                    answers[name] = answer
                if outcome != "interrupted" or answer[1] < BOUND * SLOW:
                    break
        process.stdin.close()
        whole = process.stdout.readline() == "next: True\n"
        process.wait(timeout=60)
    finally:
        process.kill()
    return answers, whole


@pytest.fixture(scope="module")
def answers():
    # Sent early in a call: the rest of it, unpolled, would take longer than the bound. The
    # product of state vectors takes a few tenths of a second unhindered: it is timed, and must be
    # answered before it would have ended by itself.
    delays = {name: 0.02 if name == SHORT else 0.05 if name in CONTAINER_CALLS or name in BUILDING_CALLS else 0.3
              for name in CALLS}
    return interrupt_each(CALLS, delays, timed=[SHORT])


def test_the_operands_are_whole_after_every_interrupted_call(answers):
    assert answers[1]


@pytest.mark.parametrize("name", sorted(CALLS))
def test_ctrl_c_ends_a_walk_over_a_large_operand_at_once(answers, name):
    outcome, latency, seconds = answers[0][name]
    # Sent 0.02 s in, an unpolled product would answer only at its end.
    bound = min(BOUND * SLOW, 0.75 * seconds) if name == SHORT else BOUND * SLOW
    assert outcome == "interrupted" and latency < bound, (outcome, latency, seconds)


# pybind11 keeps a table of every live instance, which a list of new ones could grow in one step
# before its first item: with 8 million objects alive, a rehash of half a second that no poll looks
# into. The first Ctrl-C is sent about where the list starts, after the draws.
LIST_SETUP = """
sv = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))
alive = [sv.samples(4 * 10**6) for _ in range(2)]
"""
LISTS = {f"StateVector.samples with 8 million objects alive, Ctrl-C at {delay} s": ("sv.samples(2 * 10**6)", delay)
         for delay in (0.2, 0.3, 0.4)}


def test_ctrl_c_at_the_start_of_a_large_list_is_answered_at_once():
    calls = {name: call for name, (call, _) in LISTS.items()}
    answers, whole = interrupt_each(calls, {name: delay for name, (_, delay) in LISTS.items()}, LIST_SETUP,
                                    "sum(map(len, alive)) == 8 * 10**6")
    assert whole
    for name, (outcome, latency, seconds) in answers.items():
        assert outcome == "interrupted" and latency < BOUND * SLOW, (name, outcome, latency, seconds)


# Ctrl-C after Ctrl-C on calls that make large lists. A list cut short waits for the one releasing
# thread, which the next call, holding the interpreter lock, rarely lets run: from the second
# Ctrl-C on, the answer must not wait while the caller frees what takes the waiting items past
# their bound. They must stay bounded all the same: the child prints, after each answer, how many
# samples of the interrupted lists are alive (those of calls that returned first are kept apart:
# freeing them would delay the answer).
BACK_TO_BACK = UNTIL_INTERRUPTED + """
sv = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))
before = sys.getallocatedblocks()
probe = sv.samples(10**5)
per_sample = (sys.getallocatedblocks() - before) / 10**5
del probe
# The first call also grows the table of instances.
seconds = []
for _ in range(2):
    start = time.monotonic()
    sv.samples(2 * 10**6)
    seconds.append(time.monotonic() - start)
print("unhindered", min(seconds), flush=True)
base = sys.getallocatedblocks()
returned = []
def call():
    returned.append(sv.samples(2 * 10**6))
for line in sys.stdin:
    print("ready", flush=True)
    try:
        until_interrupted(call)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    answered = time.monotonic()
    alive = (sys.getallocatedblocks() - base) / per_sample - 2 * 10**6 * len(returned)
    sent = float(sys.stdin.readline())
    print("answer", outcome, answered - sent, alive, len(returned), flush=True)
"""


def answers_in_a_row(rounds=16):
    """Runs BACK_TO_BACK for `rounds` Ctrl-C; returns (outcome, latency, samples alive, calls that
    returned first) after each."""
    here = os.path.dirname(os.path.abspath(__file__))
    process = subprocess.Popen(python_command(IMPORTS.format(here=here) + BACK_TO_BACK),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    watchdog = threading.Timer(300, process.kill)
    watchdog.start()
    answers = []
    try:
        word, seconds = process.stdout.readline().split()
        assert word == "unhindered"
        for _ in range(rounds):
            process.stdin.write("next\n")
            process.stdin.flush()
            assert process.stdout.readline() == "ready\n"
            # Amid the list, which takes all but the first tenth of the call.
            time.sleep(0.4 * float(seconds))
            process.send_signal(signal.SIGINT)
            process.stdin.write(f"{time.monotonic()!r}\n")
            process.stdin.flush()
            _, outcome, latency, alive, returned = process.stdout.readline().split()
            answers.append((outcome, float(latency), float(alive), int(returned)))
        process.stdin.close()
        assert process.wait(timeout=60) == 0
    finally:
        watchdog.cancel()
        process.kill()
    return answers


def test_ctrl_c_after_ctrl_c_amid_large_lists_is_answered_at_once_and_what_waits_stays_bounded():
    answers = answers_in_a_row()
    assert all(outcome == "interrupted" for outcome, *_ in answers), answers
    latencies = sorted(latency for _, latency, *_ in answers)
    assert latencies[len(latencies) // 2] < 0.05 * SLOW and latencies[-1] < BOUND * SLOW, answers
    # About two million samples may wait (more only as one list alone); sixteen lists cut short
    # would be ten times as many.
    assert max(alive for _, _, alive, _ in answers) < 3 * 10**6, answers


# The millions of small blocks of a result just freed would wait in the C library's fast bins
# until the next call's first large allocation or free merged them, in one step of half a second
# or more where no poll looks at Ctrl-C (the module turns the fast bins off).
AFTER_A_FREE_SETUP = """
b = ob.SLOS()
b.set_unitary(haar_unitary(18, 0))
sim = ob.StrongSimulator(b)
large = ob.SVDistribution({ob.StateVector(ob.FockState([1] * 9 + [0] * 9)): 1})
s = ob.FockState([1] * 23)
"""
AFTER_A_FREE_AFTER = ("s.n == 23 and "
                      "len(sim.probs_svd(ob.SVDistribution({ob.StateVector(ob.FockState([1] + [0] * 17)): 1}))) == 18")


# A fresh interpreter each: a later result of the same size may be merged by its own free.
@pytest.mark.parametrize("at", [0.1, 0.15, 0.2, 0.25, 0.3])
def test_ctrl_c_right_after_a_large_result_was_dropped_is_answered_at_once(at):
    # The unhindered call's result is dropped before the call that takes the Ctrl-C.
    name = f"StrongSimulator.probs_svd of 3.1 million states, Ctrl-C at {at} s"
    answers, whole = interrupt_each({name: "sim.probs_svd(large)"}, {name: at}, AFTER_A_FREE_SETUP, AFTER_A_FREE_AFTER,
                                    timed=[name])
    assert whole
    outcome, latency, seconds = answers[name]
    assert outcome == "interrupted" and latency < BOUND * SLOW, (outcome, latency, seconds)


def test_ctrl_c_soon_after_an_interrupted_call_is_answered_at_once():
    # The release worker frees the interrupted partitions' millions of ways and splits while the
    # next one runs; the first Ctrl-C of each pair comes amid the call, the second early.
    calls, delays = {}, {}
    for at in (0.1, 0.15, 0.2, 0.25, 0.3):
        for name, delay in ((f"FockState.partition of 23 photons before the one at {at} s", 2.0),
                            (f"FockState.partition of 23 photons, Ctrl-C at {at} s", at)):
            calls[name], delays[name] = "s.partition([12, 11])", delay
    answers, whole = interrupt_each(calls, delays, AFTER_A_FREE_SETUP, AFTER_A_FREE_AFTER)
    assert whole
    late = {name: answer for name, answer in answers.items()
            if not (answer[0] == "interrupted" and answer[1] < BOUND * SLOW)}
    assert not late


# Appends to a list that holds items already, from a list, an iterator and another BSSamples of
# 2 million states: a Ctrl-C amid one leaves the list as it was, so its length stays the first
# one plus whole appends, those that ended before the Ctrl-C came.
APPEND_SETUP = """
fs = ob.FockState([1, 0])
target = ob.BSSamples([ob.FockState([0, 1])] * 1000)
listed = [fs] * (2 * 10**6)
samples = ob.BSSamples(listed)
"""
APPENDS = {
    "BSSamples.extend(list)": "target.extend(listed)",
    "BSSamples += list": "target.__iadd__(listed)",
    "BSSamples.extend(iterator)": "target.extend(iter(listed))",
    "BSSamples.extend(BSSamples)": "target.extend(samples)",
    "BSSamples += BSSamples": "target.__iadd__(samples)",
}


def test_an_interrupted_append_leaves_the_list_as_it_was():
    answers, whole = interrupt_each(
        APPENDS, dict.fromkeys(APPENDS, 0.05), APPEND_SETUP,
        "(len(target) - 1000) % len(listed) == 0 and target[999] == ob.FockState([0, 1])"
        " and target.count(fs) == len(target) - 1000")
    assert whole, answers
    for name, (outcome, latency, _) in answers.items():
        assert outcome == "interrupted" and latency < BOUND * SLOW, (name, outcome, latency)


# The iterators over large operands hold what they handed out while their consumer holds it too:
# a consumer cut short by a Ctrl-C (list(it) above) then only drops its references, the objects
# going to the releasing thread. What the consumer let go of is let go as the iteration goes on,
# and a whole iteration leaves its items held by the consumer alone.
HANDED_OUT = {
    "BSSamples": lambda: ob.BSSamples(list(ob.FSArray(14, 8))),
    "FSDistribution": lambda: ob.FSDistribution(dict.fromkeys(ob.FSArray(14, 8), 1.0)),
    "BSCount.items()": lambda: ob.BSCount(dict.fromkeys(ob.FSArray(14, 8), 1)).items(),
    "FSArray": lambda: ob.FSArray(14, 8),
}


@pytest.mark.parametrize("name", sorted(HANDED_OUT))
def test_an_iteration_holds_no_more_than_its_consumer(name):
    source = HANDED_OUT[name]()
    gc.collect()
    before = sys.getallocatedblocks()
    kept = list(source)
    whole = sys.getallocatedblocks() - before
    assert {sys.getrefcount(item) for item in kept} == {sys.getrefcount(item) for item in [object(), object()]}
    del kept
    gc.collect()
    before = sys.getallocatedblocks()
    window = collections.deque(maxlen=2000)
    most = 0
    for i, item in enumerate(source):
        window.append(item)
        if i % 5000 == 0:
            most = max(most, sys.getallocatedblocks() - before)
    # About twice the window, 1 % of the items; half of them or all if those that left it stayed held.
    assert most < 0.15 * whole, (most, whole)
