"""Ctrl-C and cancels reach the call they were meant for: Ctrl-C interrupts calls of the main
thread only, as Python does, a progress callable's cancel its own call only, and a forked child
starts with no call of its parent's."""
import subprocess
import sys
import textwrap

import pytest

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


def run(code, timeout=120):
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    process = subprocess.run([sys.executable, "-c", PREAMBLE.format(here=here) +
                              textwrap.dedent(code)], capture_output=True, text=True,
                             timeout=timeout)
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
