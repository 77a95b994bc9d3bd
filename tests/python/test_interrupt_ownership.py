"""Ctrl-C and cancels reach the call they were meant for: Ctrl-C interrupts calls of the main
thread only, as Python does, a progress callable's cancel its own call only, and a forked child
starts with no call of its parent's."""
import os
import subprocess
import textwrap

import pytest

from interrupt import printed, python_command, run_and_interrupt

PREAMBLE = """
import os, signal, sys, threading, time
import numpy as np, orbandile as ob
sys.path.insert(0, {here!r})
from haar import haar_unitary

ONES = np.ones((16, 16), dtype=complex)

def in_thread(call):
    result = {{}}
    def run():
        try:
            result["value"] = call()
        except BaseException as e:
            result["error"] = repr(e)
    thread = threading.Thread(target=run)
    thread.start()
    return thread, result

def perfect_sampling(callable, interval=0.001):
    c = ob.Clifford2017()
    c.set_unitary(haar_unitary(12, 1))
    s = ob.SamplingSimulator(c)
    s.callback_interval = interval
    s.progress_callback = callable
    svd = ob.SVDistribution({{ob.StateVector(ob.FockState([1] * 6 + [0] * 6)): 1.0}})
    return lambda n: s.samples(svd, n, None)
"""


HERE = os.path.dirname(os.path.abspath(__file__))


def run(code, timeout=120):
    here = HERE
    process = subprocess.run(python_command(PREAMBLE.format(here=here) + textwrap.dedent(code)),
                             capture_output=True, text=True, timeout=timeout)
    assert process.returncode == 0, process.stderr
    return process.stdout.split()


def test_a_callables_cancel_does_not_stop_a_call_on_another_thread():
    out = run("""
        thread, result = in_thread(lambda: ob.estimate_permanent_cx(ONES, 10**7))
        cancelled = perfect_sampling(lambda p, m: True)
        runs = 0
        while thread.is_alive():
            cancelled(10**6)
            runs += 1
        thread.join()
        print(sorted(result), runs > 0)
    """)
    assert out == ["['value']", "True"]


def test_ctrl_c_reaches_the_main_thread_not_a_call_on_another():
    out = run("""
        thread, result = in_thread(lambda: ob.estimate_permanent_cx(ONES, 10**7))
        time.sleep(0.2)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                pass
            print("main-ran-on")
        except KeyboardInterrupt:
            print("main-interrupted")
        thread.join()
        print(sorted(result))
    """)
    assert out == ["main-interrupted", "['value']"]


def test_one_ctrl_c_ends_one_main_thread_call_and_no_later_one():
    out = run("""
        stop = threading.Event()
        errors = []
        def other():
            while not stop.is_set():
                try:
                    ob.estimate_permanent_cx(ONES, 10**5)
                except BaseException as e:
                    errors.append(repr(e))
        thread = threading.Thread(target=other, daemon=True)
        thread.start()
        def ctrl_c():
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=ctrl_c).start()
        start = time.monotonic()
        try:
            ob.estimate_permanent_cx(ONES, 10**9)
            print("not-interrupted")
        except KeyboardInterrupt as e:
            print("interrupted", time.monotonic() - start < 20)
        later = [len(ob.estimate_permanent_cx(ONES, 10**5)) == 2 for _ in range(5)]
        stop.set()
        thread.join()
        print(all(later), errors)
    """)
    assert out == ["interrupted", "True", "True", "[]"]


def test_a_child_forked_during_a_main_thread_call_takes_ctrl_c_as_python_does():
    out = run("""
        child = {}
        def fork_during_call():
            time.sleep(0.3)
            pid = os.fork()
            if pid == 0:
                try:
                    os.kill(os.getpid(), signal.SIGINT)
                    time.sleep(5)
                    os._exit(1)
                except KeyboardInterrupt:
                    os._exit(0)
            child["pid"] = pid
            _, status = os.waitpid(pid, 0)
            child["status"] = os.waitstatus_to_exitcode(status)
            os.kill(os.getpid(), signal.SIGINT)
        forker = threading.Thread(target=fork_during_call)
        forker.start()
        try:
            ob.estimate_permanent_cx(ONES, 10**9)
            print("not-interrupted")
        except KeyboardInterrupt:
            print("interrupted")
        forker.join()
        print(child["status"])
    """)
    assert out == ["interrupted", "0"]


def test_a_child_forked_by_a_progress_callable_leaves_the_call():
    out = run("""
        pid = [None]
        def fork_once(p, m):
            if pid[0] is None:
                pid[0] = os.fork()
            return False
        sample = perfect_sampling(fork_once, interval=0.01)
        try:
            samples = sample(20000)
            # The tasks may all have ended before the fork: then the child has the whole answer.
            if pid[0] == 0:
                os._exit(0 if len(samples) == 20000 else 3)
        except RuntimeError as e:
            if pid[0] == 0:
                os._exit(0 if "forked" in str(e) else 4)
            raise
        _, status = os.waitpid(pid[0], 0)
        print(os.waitstatus_to_exitcode(status), len(samples))
    """)
    assert out == ["0", "20000"]


def test_workers_forked_by_a_pool_draw_their_own_samples():
    out = run("""
        import multiprocessing
        def draw(_):
            time.sleep(0.3)  # one task per worker
            c = ob.Clifford2017()
            c.set_unitary(haar_unitary(6, 2))
            c.set_input_state(ob.FockState([1, 1, 1, 0, 0, 0]))
            return [str(c.sample()) for _ in range(30)]
        ob.set_seed(5)
        with multiprocessing.get_context("fork").Pool(3) as pool:
            drawn = pool.map(draw, range(3), chunksize=1)
        print(len({tuple(d) for d in drawn}))
    """)
    assert out == ["3"]


# Python code a call runs meanwhile (a progress callable) gets Ctrl-C as it would outside any
# call: the interpreter's handler raises KeyboardInterrupt in it at once, and the call ends with
# that. Each waits in its own way, for far longer than the signal takes to come (1 s into the
# callable); the answer is timed from the moment it is sent.
WAITS = {
    "sleep": "time.sleep(120)",
    "event": "threading.Event().wait()",
    "pipe": "os.read(os.pipe()[0], 1)",
}

CALLS_RUNNING_PYTHON = {
    "sampling": """
        c = ob.Clifford2017(); c.set_unitary(haar_unitary(10, 1))
        s = ob.SamplingSimulator(c); s.callback_interval = 0.01
        svd = ob.SVDistribution({ob.StateVector(ob.FockState([1] * 5 + [0] * 5)): 1.0})
        s.progress_callback = callable
        call = lambda: s.samples(svd, 10**6, None)
    """,
    "strong": """
        b = ob.SLOS(); b.set_unitary(haar_unitary(10, 1))
        s = ob.StrongSimulator(b); s.callback_interval = 0.0
        svd = ob.SVDistribution({ob.StateVector(ob.FockState([1] * k + [0] * (10 - k))): 0.2
                                 for k in range(1, 6)})
        s.progress_callback = callable
        call = lambda: s.probs_svd(svd)
    """,
}


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("simulator", CALLS_RUNNING_PYTHON)
def test_ctrl_c_in_a_progress_callable_is_raised_there_at_once(simulator, wait):
    out = run(f"""
        entered, sent = [], []
        def ctrl_c():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        def callable(p, m):
            if not entered:
                entered.append(time.monotonic())
                threading.Timer(1.0, ctrl_c).start()
                {WAITS[wait]}
            return False
        {textwrap.indent(textwrap.dedent(CALLS_RUNNING_PYTHON[simulator]), " " * 8).strip()}
        try:
            call()
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - sent[0], 1) <= 0.2)
        # The simulator is free again.
        s.progress_callback = None
        print("next", type(s.get_physical_perf()).__name__)
    """, timeout=60)
    assert out == ["interrupted", "True", "next", "float"]


# The callable joins a thread that calls the same simulator: waiting for the call, whose thread
# runs Python code, would be a deadlock; the thread's call is refused at once, and the run goes on.
def test_a_callable_joining_a_thread_that_calls_its_simulator_gets_the_call_refused():
    out = run("""
        c = ob.Clifford2017(); c.set_unitary(haar_unitary(10, 1))
        s = ob.SamplingSimulator(c); s.callback_interval = 0.01
        svd = ob.SVDistribution({ob.StateVector(ob.FockState([1] * 5 + [0] * 5)): 1.0})
        inner = {}
        def run():
            try:
                inner["samples"] = len(s.samples(svd, 10, None))
            except RuntimeError as e:
                inner["refused"] = str(e)
        def cb(p, m):
            if p == 0.0 and not inner:
                t = threading.Thread(target=run)
                t.start()
                t.join()
            return False
        s.progress_callback = cb
        print(len(s.samples(svd, 1000, None)))
        print(inner["refused"].replace(" ", "_"))
    """, timeout=60)
    assert out == ["1000", "reentrant_call_inside_SamplingSimulator:_SamplingSimulator.samples_is_in_progress"]


# A Ctrl-C during the native part of a call is the call's: it ends with the module's message,
# raised once (the interpreter, which saw the signal too, does not raise it again afterwards).
# The signal comes from outside: the call holds the interpreter lock, so no thread of its own
# could send it meanwhile.
def test_ctrl_c_in_native_code_is_raised_once_with_the_calls_message():
    out = run_and_interrupt(PREAMBLE.format(here=HERE) + """
b = ob.SLOS(); b.set_unitary(haar_unitary(18, 1))
b.set_input_state(ob.FockState([1] * 9 + [0] * 9))
print("ready", flush=True)
try:
    until_interrupted(b.all_probabilities)
    print("returned")
except KeyboardInterrupt as e:
    print(repr(str(e)))
try:
    for _ in range(200):
        time.sleep(0.01)
    print("no-second")
except KeyboardInterrupt:
    print("second")
""", delay=0.5, within=5)
    assert out == ["'Process interrupted by user.'", "no-second"]


# A SIGINT disposition of the user's own stays theirs during a call, and a callable's choice
# stays after it: the module installs no handler of its own. The call is repeated until the
# signal has come, so that it lands in one of any size.
ONE_LONG_CALL = """
b = ob.SLOS(); b.set_unitary(haar_unitary(18, 1)); b.set_input_state(ob.FockState([1] * 9 + [0] * 9))
call = b.all_probabilities
"""
# Calls of some 0.1 s whose callable chooses to ignore SIGINT, and says so: the signal is sent once
# it has, to land in one of the calls after.
CALLABLE_CHOOSING_SIG_IGN = """
b = ob.SLOS(); b.set_unitary(haar_unitary(14, 1))
s = ob.StrongSimulator(b); s.callback_interval = 0.0
def choose(p, m):
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print("ignoring", flush=True)
    return False
s.progress_callback = choose
svd = ob.SVDistribution({ob.StateVector(ob.FockState([1] * k + [0] * (14 - k))): 0.5 for k in (1, 7)})
call = lambda: s.probs_svd(svd)
"""


# The cases of one long call are answered alike wherever the signal lands.
@pytest.mark.parametrize("disposition, setup, expected, under_way", [
    ("signal.SIG_IGN", ONE_LONG_CALL, ["returned", "ignored", "quiet"], None),
    ("lambda s, f: seen.append(1)", ONE_LONG_CALL, ["returned", "handled", "quiet"], None),
    ("signal.default_int_handler", ONE_LONG_CALL, ["interrupted", "default", "quiet"], None),
    ("signal.default_int_handler", CALLABLE_CHOOSING_SIG_IGN, ["ignoring", "returned", "ignored", "quiet"],
     printed("ignoring")),
])
def test_the_users_sigint_disposition_is_left_as_they_chose(disposition, setup, expected, under_way):
    out = run_and_interrupt(PREAMBLE.format(here=HERE) + f"""
import io
seen = []
# What the interpreter reports of signals it cannot deliver ("ignored due to race condition").
sys.stderr = io.StringIO()
signal.signal(signal.SIGINT, {disposition})
""" + setup + """
print("ready", flush=True)
try:
    until_interrupted(call)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
handler = signal.getsignal(signal.SIGINT)
if handler is signal.SIG_IGN:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.1)
    print("ignored")
elif handler is signal.default_int_handler:
    print("default")
else:
    time.sleep(0.1)
    print("handled" if seen else "lost")
print("quiet" if not sys.stderr.getvalue() else "stderr: " + sys.stderr.getvalue().replace(chr(10), " "))
""", delay=0.5, within=None, under_way=under_way)
    assert out == expected
