"""Every signal handler of Python's runs during a long call as during time.sleep: one that re-arms
SIGINT, a timer's, one that returns; what it raises ends the call it interrupted and no call of
another thread; and the interpreter answers on its own main thread, even when that is not the
process's first."""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import time

import pytest

from interrupt import SLOW, python_command
from long_calls import PREAMBLE
from test_interrupt_handlers import BOUND, END_BOUND, ENDLESS, SIGINT_REACHES_PYTHON, _block, run_with_ctrl_c

# One call that holds the interpreter lock, one that gives it up.
HOLDS_AND_RELEASES = {name: ENDLESS[name] for name in ("StrongSimulator", "permanent_fl")}

# The first Ctrl-C re-arms SIGINT, as a "press Ctrl-C again to abort" handler does; the second is
# answered by what was armed.
REARMING = {
    "default_int_handler": ("signal.default_int_handler", "KeyboardInterrupt: Process interrupted by user."),
    "a raising handler": ("second", "Stop: second"),
}


@pytest.mark.parametrize("rearmed", REARMING)
@pytest.mark.parametrize("name", HOLDS_AND_RELEASES)
def test_a_handler_that_rearms_sigint_lets_the_next_ctrl_c_end_the_call(name, rearmed):
    case = HOLDS_AND_RELEASES[name]
    armed, outcome = REARMING[rearmed]
    code = "import json\n" + PREAMBLE + f"""
ran = []
class Stop(Exception):
    pass
def second(signum, frame):
    ran.append(time.monotonic())
    raise Stop("second")
def first(signum, frame):
    ran.append(time.monotonic())
    signal.signal(signal.SIGINT, {armed})
signal.signal(signal.SIGINT, first)
""" + _block(case.setup, 0) + f"""
print("ready", flush=True)
try:
{_block(case.call)}
    answer = "returned"
except BaseException as e:
    answer = type(e).__name__ + ": " + str(e)
ended = time.monotonic()
signal.signal(signal.SIGINT, signal.default_int_handler)
print(json.dumps([answer, ran, ended]), flush=True)
""" + SIGINT_REACHES_PYTHON
    (answer, ran, ended), sent = run_with_ctrl_c(code, [0.3, 0.7])
    assert answer == outcome
    assert 0 <= ran[0] - sent[0] < BOUND
    assert ended - sent[1] < END_BOUND


# A timer's handler (the alarm idiom of timeouts) ends the call with what it raises, within 0.2 s
# of the signal; one of SIGUSR1 that returns runs while the call goes on to its right result.
TIMER_CODE = """
import json
class Timeout(Exception):
    pass
fired = []
def on_alarm(signum, frame):
    fired.append(time.monotonic())
    raise Timeout()
signal.signal(signal.SIGALRM, on_alarm)
{setup}
deadline = time.monotonic() + 60
armed = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    while time.monotonic() < deadline:
{call}
    answer = "no signal"
except Timeout:
    answer = "Timeout"
ended = time.monotonic()
print(json.dumps([answer, fired[0] - armed, ended - fired[0]]), flush=True)
"""


@pytest.mark.parametrize("name", HOLDS_AND_RELEASES)
def test_an_alarm_handler_that_raises_ends_the_call_at_once(name):
    case = HOLDS_AND_RELEASES[name]
    code = PREAMBLE + TIMER_CODE.format(setup=_block(case.setup, 0), call=_block(case.call, 8))
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    answer, fired_after, ended_after = json.loads(result.stdout.splitlines()[-1])
    assert answer == "Timeout"
    # The handler ran as the signal came, and the call ended with it.
    assert fired_after < 0.3 + 0.2 * SLOW
    assert ended_after < 0.2 * SLOW


# The permanent of 1 on the diagonal and above it is 1, exact in any order of summation; the strong
# simulation is compared with one of a fresh simulator computed without a signal.
RETURNING = {
    "permanent_fl": ("ob.Config.compute_max_thread_count = 1; a = np.eye(31) + np.eye(31, k=1)",
                     "ob.permanent_fl(a, 'ryser')", "out == 1"),
    "StrongSimulator": ("reference = ob.StrongSimulator(backend(ob.SLOS, haar(18))).probs_svd(svd(18, 9)); "
                        "sim = ob.StrongSimulator(backend(ob.SLOS, haar(18)))",
                        "sim.probs_svd(svd(18, 9))",
                        "len(out) == len(reference) and all(abs(out[k] - p) < 1e-12 for k, p in reference.items())"),
}


@pytest.mark.parametrize("name", RETURNING)
def test_a_handler_that_returns_runs_during_the_call_which_gives_its_result(name):
    setup, call, right = RETURNING[name]
    code = "import json\n" + PREAMBLE + f"""
ran = []
signal.signal(signal.SIGUSR1, lambda signum, frame: ran.append(time.monotonic()))
{setup}
# From outside: no thread of this interpreter runs while the call holds its lock.
import subprocess
subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -USR1 {{os.getpid()}}"])
started = time.monotonic()
out = {call}
ended = time.monotonic()
print(json.dumps([bool({right}), [r - started for r in ran], ended - started]), flush=True)
"""
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-2000:]
    right, ran, ended = json.loads(result.stdout.splitlines()[-1])
    assert right
    assert ended > 0.3 + BOUND, "the call ended too soon after the signal: make it longer"
    assert len(ran) == 1 and 0.25 <= ran[0] < 0.3 + BOUND


# A SIGINT handler that joins a thread calling the busy simulator, while the simulator's call
# runs: the thread's call is refused (its holder runs Python code), so the join ends.
JOINING_HANDLER = """
import json, threading
b = backend(ob.SLOS, haar(20))
sim = ob.StrongSimulator(b)
inputs = svd(20, 10)
seen = []
def touch(call):
    try:
        seen.append(repr(call()))
    except RuntimeError as e:
        seen.append(str(e))
def handler(signum, frame):
    for call in (lambda: sim.callback_interval, lambda: b.set_unitary(haar(20, 1))):
        t = threading.Thread(target=touch, args=(call,))
        t.start()
        t.join()
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
print("ready", flush=True)
try:
    until_interrupted(lambda: sim.probs_svd(inputs))
except KeyboardInterrupt:
    pass
print(json.dumps(seen), flush=True)
"""


def test_a_handler_joining_a_thread_that_touches_the_busy_object_ends():
    from interrupt import UNTIL_INTERRUPTED
    process = subprocess.Popen(python_command(UNTIL_INTERRUPTED + PREAMBLE + JOINING_HANDLER),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n"
        time.sleep(0.3)
        process.send_signal(2)
        output, _ = process.communicate("sent\n", timeout=30)
    finally:
        process.kill()
    assert process.returncode == 0
    assert json.loads(output.splitlines()[-1]) == [
        "reentrant call inside StrongSimulator: StrongSimulator.probs_svd is in progress",
        "reentrant call inside SLOS: StrongSimulator.probs_svd is in progress"]


# One Ctrl-C under a handler that raises, while the main thread computes a permanent without the
# interpreter lock and a worker thread loops over small ones: the handler's exception ends the
# main call, and never the worker's.
def test_a_handlers_exception_ends_the_main_call_and_no_other_threads():
    code = """
import json, threading
import numpy as np, orbandile as ob
class Boom(Exception):
    pass
def handler(signum, frame):
    raise Boom()
signal.signal(signal.SIGINT, handler)
ones = np.ones((16, 16), dtype=complex)
answers, errors = [], []
for trial in range(20):
    stop = threading.Event()
    def other():
        while not stop.is_set():
            try:
                ob.permanent_cx(ones)
            except BaseException as e:
                errors.append(repr(e))
    worker = threading.Thread(target=other)
    worker.start()
    calling = threading.Event()
    def ctrl_c():
        # Sent once the main thread is in its call, a few instructions after the event.
        calling.wait()
        time.sleep(0.1)
        os.kill(os.getpid(), signal.SIGINT)
    sender = threading.Thread(target=ctrl_c)
    sender.start()
    try:
        calling.set()
        ob.estimate_permanent_cx(ones, 10**9)
        answers.append("returned")
    except BaseException as e:
        answers.append(repr(e))
    stop.set()
    worker.join()
    sender.join()
print(json.dumps([answers, errors]), flush=True)
"""
    result = subprocess.run(python_command("import os, signal, time\n" + code), capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    answers, errors = json.loads(result.stdout.splitlines()[-1])
    assert answers == ["Boom()"] * 20
    assert errors == []


# An application that runs the interpreter on a thread of its own: Ctrl-C reaches the long call on
# the interpreter's main thread, which is not the process's first.
EMBEDDING = r"""
#include <Python.h>
#include <pthread.h>

static void* run(void* code) {
    Py_Initialize();
    int status = PyRun_SimpleString((const char*)code);
    if (Py_FinalizeEx() < 0) status = 120;
    return (void*)(long)status;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    pthread_t thread;
    void* status;
    pthread_create(&thread, NULL, run, argv[1]);
    pthread_join(thread, &status);
    return (int)(long)status;
}
"""


def embedding_program(tmp_path):
    config = os.path.join(sysconfig.get_config_var("BINDIR") or "", f"python{sysconfig.get_python_version()}-config")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not os.path.exists(config) or compiler is None:
        pytest.skip("no compiler or python-config to build an embedding program")
    flags = subprocess.run([config, "--cflags", "--ldflags", "--embed"], capture_output=True, text=True)
    if flags.returncode != 0:
        pytest.skip("python-config cannot tell how to embed")
    source = tmp_path / "embed.c"
    source.write_text(EMBEDDING)
    program = tmp_path / "embed"
    libdir = sysconfig.get_config_var("LIBDIR")
    built = subprocess.run([compiler, str(source), "-o", str(program), "-pthread", *flags.stdout.split(),
                            f"-Wl,-rpath,{libdir}"], capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("the embedding program does not build here: " + built.stderr[-500:])
    return program


def test_an_interpreter_on_a_second_thread_answers_ctrl_c(tmp_path):
    program = embedding_program(tmp_path)
    code = PREAMBLE + """
import json, threading
signal.signal(signal.SIGINT, signal.default_int_handler)
sim = ob.StrongSimulator(backend(ob.SLOS, haar(20)))
inputs = svd(20, 10)
print("ready", flush=True)
deadline = time.monotonic() + 60
try:
    while time.monotonic() < deadline:
        sim.probs_svd(inputs)
    answer = "no signal"
except KeyboardInterrupt as e:
    answer = "KeyboardInterrupt: " + str(e)
print(json.dumps([answer, time.monotonic()]), flush=True)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    process = subprocess.Popen([str(program), textwrap.dedent(code)], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert process.stdout.readline() == "ready\n"
        time.sleep(0.3)
        sent = time.monotonic()
        process.send_signal(2)
        output, _ = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 0
    answer, ended = json.loads(output.splitlines()[-1])
    assert answer == "KeyboardInterrupt: Process interrupted by user."
    assert ended - sent < 0.2 * SLOW


# Signals from a watchdog thread, which runs only when the main thread lets the interpreter lock go
# (as a long call returns, just before its name drops the previous result), and from an interval
# timer, which lands anywhere: each is answered within the bound, so a result of millions of
# entries is not freed unpolled. The handlers return: every signal of the loop is timed.
SIGNALLED_LOOP = """
import json, threading
{setup}
out = {call}
sent, ran, alarms = [], [], []
signal.signal(signal.SIGINT, lambda signum, frame: ran.append(time.monotonic()))
signal.signal(signal.SIGALRM, lambda signum, frame: alarms.append(time.monotonic()))
stop = threading.Event()
def watchdog():
    while not stop.wait(0.01):
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
thread = threading.Thread(target=watchdog)
thread.start()
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
out = {call}
signal.setitimer(signal.ITIMER_REAL, 0)
stop.set()
thread.join()
time.sleep(0.05)
# Each answer is timed from the first signal sent after the previous answer.
waits, answered = [], 0.0
for r in ran:
    first = next((s for s in sent if answered < s <= r), None)
    if first is not None:
        waits.append(r - first)
    answered = r
print(json.dumps([waits, max(b - a for a, b in zip(alarms, alarms[1:]))]), flush=True)
"""

# Results as the calls that make them leave them in memory: a copy's nodes, made in one go, free
# far faster than a computation's.
LARGE_RESULTS = {
    "StrongSimulator.probs_svd SLOS m=17 n=9": ("sim = strong(ob.SLOS, 17)", "sim.probs_svd(svd(17, 9))"),
    "SVDistribution product": ("d = distribution(ob.SVDistribution, 9, 5)", "d * d"),
    "StateVector power": ("sv = vector(10, 5)", "sv ** 2"),
}


@pytest.mark.parametrize("name", LARGE_RESULTS)
def test_signals_are_answered_as_a_large_result_is_dropped(name):
    setup, call = LARGE_RESULTS[name]
    code = PREAMBLE + SIGNALLED_LOOP.format(setup=setup, call=call)
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    waits, longest_between_alarms = json.loads(result.stdout.splitlines()[-1])
    assert waits, "no signal of the watchdog was answered"
    assert max(waits) < 0.2 * SLOW, waits
    assert longest_between_alarms < 0.01 + 0.2 * SLOW
