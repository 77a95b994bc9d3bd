"""The interpreter exits while a daemon thread is inside a long call that lets the interpreter lock
go (a progress callable runs, or the call releases the lock): the process ends as Python says,
with its exit status and nothing on stderr, within moments rather than when the call would end.

Python 3.11 ends such a thread with a forced unwind when it takes the lock back at exit; the call's
tasks must stop before the process destroys the statics they read.

A child forked from a thread other than the main one ends when that thread ends, as it would
without the module."""
import subprocess
import time

import pytest

from interrupt import python_command
from long_calls import PREAMBLE

# The faults are intermittent: several runs per case, half ending with a status.
RUNS = 6
ENDINGS = [("", 0), ("sys.exit(3)", 3)]
# Generous for a loaded machine: the exits take a second, the calls would run for minutes.
BOUND = 30.0

SAMPLER = """
c = ob.Clifford2017(); c.set_unitary(haar(12))
sim = ob.SamplingSimulator(c)
"""
MIXTURE = """
import itertools
sim = strong(ob.{}, 14)
inputs = svd(14, 6)
for counts in itertools.islice(itertools.combinations(range(14), 6), 1, 3003):
    inputs[ob.StateVector(ob.FockState([int(k in counts) for k in range(14)]))] = 1
"""
MATRIX = "a = np.random.default_rng(0).random(({}, {})) * {}"

# set-up, call (run over and over), and whether the call reports progress to a callable.
CASES = {
    # Calls of a hundredth of a second: a run cut short at exit ends while the process still runs.
    "SamplingSimulator, perfect path": (SAMPLER, "sim.samples(svd(12, 6), 10**4, None)", True),
    "SamplingSimulator, noisy path": (SAMPLER + "sim.heralds = {11: 0}", "sim.samples(svd(12, 6), 10**7, None)",
                                      True),
    "SamplingSimulator, source": (
        SAMPLER, "sim.samples(ob.Source(0.9, 0.03, 0.8), ob.FockState([1] * 6 + [0] * 6), 10**7, None)", True),
    **{f"StrongSimulator {cls}": (MIXTURE.format(cls), "sim.probs_svd(inputs)", True)
       for cls in ("SLOS", "SLOS_V2", "SLOS_V3", "SLAP")},
    "permanent_cx": (MATRIX.format(18, 18, "(1 + 1j)"), "ob.permanent_cx(a)", False),
    "permanent_fl": (MATRIX.format(18, 18, 1.0), "ob.permanent_fl(a)", False),
    "estimate_permanent_cx": (MATRIX.format(20, 20, "(1 + 1j)"), "ob.estimate_permanent_cx(a, 2000)", False),
    "sub_permanents_cx": (MATRIX.format(16, 15, "(1 + 1j)"), "ob.sub_permanents_cx(a)", False),
}


def exit_during_call_code(setup, call, callable_, ending):
    """The child: a daemon thread runs the call over and over; the main thread ends once the call
    is under way (its callable ran, or a moment after it started)."""
    report = """
inside = threading.Event()
def progress(p, m):
    inside.set()
    return False
sim.callback_interval = 0.001
sim.progress_callback = progress
""" if callable_ else "inside = threading.Event()\n"
    return PREAMBLE + f"""
import threading
{setup}
{report}
def run():
    while True:
        {call}
        inside.set()
threading.Thread(target=run, daemon=True).start()
if not inside.wait(60):
    print("the call never got under way", file=sys.stderr)
time.sleep(0.2)
{ending}
"""


@pytest.mark.parametrize("name", sorted(CASES))
def test_exit_while_a_daemon_thread_is_in_a_long_call(name):
    setup, call, callable_ = CASES[name]
    if not callable_:
        # A call that releases the lock: the thread is inside it almost all the time.
        call = f"inside.set(); {call}"
    processes = []
    for run in range(RUNS):
        ending, status = ENDINGS[run % len(ENDINGS)]
        code = exit_during_call_code(setup, call, callable_, ending)
        processes.append((subprocess.Popen(python_command(code), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True), status, time.monotonic()))
    failures = []
    for run, (process, status, start) in enumerate(processes):
        try:
            _, stderr = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            _, stderr = process.communicate()
        took = time.monotonic() - start
        if process.returncode != status or stderr or took > BOUND:
            failures.append(f"run {run}: status {process.returncode} (expected {status}) after {took:.1f} s, "
                            f"stderr {stderr[-1000:]!r}")
    assert not failures, "\n".join(failures)


# A child forked from a thread other than the main one runs that thread alone: when it ends, the
# child ends with it, as the last thread of the process, with status 0 whatever the thread raised.
# A large value dropped in the child is freed by a release thread of the child's own, which must
# not keep it alive. The parent's release thread has started before the fork, or not.
FORKED_CHILD = """
import os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # the fork of a process that has threads
import orbandile as ob

def state_vector():
    states = list(ob.FSArray(14, 3))
    v = ob.StateVector(states[0])
    for s in states[1:]:
        v += s
    return v * v

VALUES = {{
    "FSDistribution": lambda: ob.FSDistribution({{s: 1.0 for s in ob.FSArray(17, 6)}}),
    "StateVector": state_vector,
    "BSSamples": lambda: ob.BSSamples([ob.FockState([1, 0])] * 10**5),
}}
{parent}
def fork_and_wait():
    child = os.fork()
    if child == 0:
        value = VALUES[{value!r}]()
        del value
        {ending}
    else:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ended, status = os.waitpid(child, os.WNOHANG)
            if ended:
                print(os.waitstatus_to_exitcode(status), flush=True)
                return
            time.sleep(0.01)
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        print("the child had not ended a minute after the fork", flush=True)

threading.Thread(target=fork_and_wait).start()
"""
PARENTS = {"parent's worker not started": "",
           "parent's worker started": "for _ in range(3): VALUES['BSSamples']()"}


@pytest.mark.parametrize("value, parent, ending", [
    ("FSDistribution", "parent's worker not started", "pass"),
    ("StateVector", "parent's worker not started", "sys.exit(3)"),
    ("BSSamples", "parent's worker started", "pass"),
    ("FSDistribution", "parent's worker started", "sys.exit(3)"),
])
def test_a_child_forked_from_a_thread_ends_with_it(value, parent, ending):
    code = FORKED_CHILD.format(value=value, parent=PARENTS[parent], ending=ending)
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, "0\n", "")
