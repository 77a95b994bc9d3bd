"""Ctrl-C under a SIGINT handler of the user's (asyncio's, a tool's own): it runs during a long
call, on the main thread, which ends only when the handler raises; and one Ctrl-C gets one answer,
with the call's message, wherever it lands (also in the first microseconds of a call)."""
import dataclasses
import json
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from interrupt import SIGINT_REACHES_PYTHON, SLOW, python_command, run_and_interrupt
from long_calls import LONG_CALLS, PREAMBLE

# A handler runs within 0.2 s of its Ctrl-C on an idle machine; the bound is loose for a loaded
# one, and far below the seconds the calls would run on. A call ends once it has given back what
# it holds, as test_interrupt_long_calls.py bounds it.
BOUND = 1.0 * SLOW
END_BOUND = 2.0 * SLOW

# Calls that run for tens of seconds or more, which no machine ends before the Ctrl-Cs come: the
# interpreter lock released (permanent_fl), the main thread waiting for its tasks (the samplers),
# the main thread working (StrongSimulator).
ENDLESS = {
    "permanent_fl": LONG_CALLS["permanent_fl Ryser 34x34 on every thread"],
    "Clifford2017.samples": dataclasses.replace(LONG_CALLS["Clifford2017.samples of 12 photons"],
                                                call="s.samples(3 * 10**6)"),
    "StrongSimulator": LONG_CALLS["StrongSimulator SLOS m=20 n=10"],
    "SLAPSampler.sampling": LONG_CALLS["SLAPSampler.sampling"],
}


def _block(code, indent=4):
    return textwrap.indent(textwrap.dedent(code).strip(), " " * indent)


def run_with_ctrl_c(code, delays, timeout=120):
    """Runs code (which prints "ready", then a JSON line) in a new interpreter and sends it one
    SIGINT per entry of delays, each that many seconds after the one before ("ready" for the
    first). Returns the JSON printed and the sending times (system-wide monotonic clock)."""
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    sent = []
    try:
        assert process.stdout.readline() == "ready\n", process.stderr.read()
        for delay in delays:
            time.sleep(delay)
            sent.append(time.monotonic())
            process.send_signal(signal.SIGINT)
        output, errors = process.communicate(timeout=timeout)
    finally:
        process.kill()
    assert process.returncode == 0, errors
    lines = output.splitlines()
    assert lines[-1] == "python interrupted", output
    return json.loads(lines[-2]), sent


# The handler notes when it ran and raises what `raises` makes of its count of calls (or returns).
HANDLER = """
ran = []
class Stop(Exception):
    pass
def handler(signum, frame):
    ran.append(time.monotonic())
    error = {raises}
    if error is not None:
        raise error
signal.signal(signal.SIGINT, handler)
"""


def handled_call_code(case, raises):
    return PREAMBLE + HANDLER.format(raises=raises) + _block(case.setup, 0) + f"""
print("ready", flush=True)
try:
{_block(case.call)}
    outcome = "returned"
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
ended = time.monotonic()
signal.signal(signal.SIGINT, signal.default_int_handler)
print(json.dumps([outcome, ran, ended]), flush=True)
""" + SIGINT_REACHES_PYTHON


@pytest.mark.parametrize("raises, outcome", [
    ("SystemExit(3)", "SystemExit: 3"),
    ("Stop('by the handler')", "Stop: by the handler"),
    ("KeyboardInterrupt()", "KeyboardInterrupt: "),
])
@pytest.mark.parametrize("name", ENDLESS)
def test_a_handler_that_raises_ends_the_call_with_its_exception(name, raises, outcome):
    (answer, ran, ended), (sent,) = run_with_ctrl_c("import json\n" + handled_call_code(ENDLESS[name], raises), [0.3])
    assert answer == outcome
    assert len(ran) == 1 and 0 <= ran[0] - sent < BOUND
    assert ended - sent < END_BOUND


# A handler that returns leaves the call running: here the first Ctrl-C is noted, the second
# raises. Both run while the call runs, each as its Ctrl-C comes.
@pytest.mark.parametrize("name", ENDLESS)
def test_a_handler_that_returns_leaves_the_call_running(name):
    code = "import json\n" + handled_call_code(ENDLESS[name], "Stop('second') if len(ran) > 1 else None")
    (answer, ran, ended), sent = run_with_ctrl_c(code, [0.3, 1.0])
    assert answer == "Stop: second"
    assert len(ran) == 2
    assert all(0 <= r - s < BOUND for r, s in zip(ran, sent)), (ran, sent)
    assert ran[0] < sent[1] and ended - sent[1] < END_BOUND


# A call that ends after a handler returned gives its result, as if nothing had come; an ignored
# SIGINT stays ignored. The permanent of 1 on the diagonal and above it is 1, exact in any order
# of summation; 31 x 31 on one thread runs for seconds, so the Ctrl-C at 0.3 s lands in the call
# on any machine.
@pytest.mark.parametrize("disposition", ["handler", "signal.SIG_IGN"])
def test_a_call_whose_handler_returned_gives_its_result(disposition):
    code = "import json\n" + PREAMBLE + HANDLER.format(raises=None) + f"""
signal.signal(signal.SIGINT, {disposition})
ob.Config.compute_max_thread_count = 1
a = np.eye(31) + np.eye(31, k=1)
print("ready", flush=True)
started = time.monotonic()
value = ob.permanent_fl(a, "ryser")
ended = time.monotonic()
signal.signal(signal.SIGINT, signal.default_int_handler)
print(json.dumps([value == 1, ran, started, ended]), flush=True)
""" + SIGINT_REACHES_PYTHON
    (exact, ran, started, ended), (sent,) = run_with_ctrl_c(code, [0.3], timeout=600)
    assert exact
    assert sent < ended, "the call ended before the Ctrl-C: make it longer"
    if disposition == "handler":
        assert len(ran) == 1 and 0 <= ran[0] - sent < BOUND and ran[0] < ended
    else:
        assert ran == []


# SIGINT left to the system ends the process, as it ends any Python program, during a call too.
def test_sig_dfl_ends_the_process_during_a_call():
    case = ENDLESS["StrongSimulator"]
    code = PREAMBLE + "signal.signal(signal.SIGINT, signal.SIG_DFL)\n" + _block(case.setup, 0) + f"""
print("ready", flush=True)
{_block(case.call, 0)}
print("returned", flush=True)
"""
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n"
        time.sleep(0.3)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        output, _ = process.communicate(timeout=120)
        assert time.monotonic() - sent < END_BOUND
    finally:
        process.kill()
    assert process.returncode == -signal.SIGINT and output == ""


# A real asyncio.run: its handler cancels the main task on the first Ctrl-C (the blocking call
# goes on and returns, the task is cancelled at its next await, and asyncio.run raises
# KeyboardInterrupt), and raises KeyboardInterrupt on the second. A long call behaves as
# time.sleep does in its place; the wrapper notes when asyncio's handler ran.
ASYNCIO = """
import asyncio, json
{setup}
# asyncio.run installs its handler only in place of the default one, which an interpreter started
# with SIGINT ignored does not have.
signal.signal(signal.SIGINT, signal.default_int_handler)
events, ran = [], []
async def main():
    asyncios = signal.getsignal(signal.SIGINT)
    def noted(signum, frame):
        ran.append(time.monotonic())
        asyncios(signum, frame)
    signal.signal(signal.SIGINT, noted)
    print("ready", flush=True)
    try:
{call}
        events.append("returned")
    except BaseException as e:
        events.append(type(e).__name__ + ": " + str(e))
        raise
    finally:
        events.append(time.monotonic())
    await asyncio.sleep(0)
    events.append("went on")
try:
    asyncio.run(main())
    events.append("completed")
except BaseException as e:
    events.append("asyncio.run: " + type(e).__name__)
signal.signal(signal.SIGINT, signal.default_int_handler)
print(json.dumps([events, ran]), flush=True)
"""

# The permanent above runs for seconds, past the Ctrl-C at 0.3 s on any machine.
BOUNDED_IN_ASYNCIO = {
    "time.sleep": ("", "time.sleep(4)"),
    "permanent_fl": ("ob.Config.compute_max_thread_count = 1; a = np.eye(31) + np.eye(31, k=1)",
                     "assert ob.permanent_fl(a, 'ryser') == 1"),
}
ENDLESS_IN_ASYNCIO = {"time.sleep": ("", "time.sleep(600)"),
                      **{name: (case.setup, case.call) for name, case in ENDLESS.items()}}


def asyncio_code(setup, call):
    return PREAMBLE + ASYNCIO.format(setup=textwrap.dedent(setup), call=_block(call, 8)) + SIGINT_REACHES_PYTHON


@pytest.mark.parametrize("name", BOUNDED_IN_ASYNCIO)
def test_asyncios_first_ctrl_c_lets_the_call_return_then_cancels_the_task(name):
    (events, ran), (sent,) = run_with_ctrl_c(asyncio_code(*BOUNDED_IN_ASYNCIO[name]), [0.3], timeout=600)
    assert [events[0], events[2]] == ["returned", "asyncio.run: KeyboardInterrupt"], events
    ended = events[1]
    assert sent < ended, "the call ended before the Ctrl-C: make it longer"
    assert len(ran) == 1 and 0 <= ran[0] - sent < BOUND and ran[0] < ended


@pytest.mark.parametrize("name", ENDLESS_IN_ASYNCIO)
def test_asyncios_second_ctrl_c_ends_the_call_with_keyboard_interrupt(name):
    (events, ran), sent = run_with_ctrl_c(asyncio_code(*ENDLESS_IN_ASYNCIO[name]), [0.3, 0.7])
    assert [events[0], events[2]] == ["KeyboardInterrupt: ", "asyncio.run: KeyboardInterrupt"], events
    assert len(ran) == 2
    assert all(0 <= r - s < BOUND for r, s in zip(ran, sent)), (ran, sent)
    assert events[1] - sent[1] < END_BOUND


# A kernel timer sends SIGINT a chosen number of nanoseconds after it is armed, whatever the
# interpreter lock does meanwhile; the call opens right after.
TIMER = """
import ctypes, json
libc = ctypes.CDLL(None, use_errno=True)
class timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]
class itimerspec(ctypes.Structure):
    _fields_ = [("it_interval", timespec), ("it_value", timespec)]
class sigevent(ctypes.Structure):
    _fields_ = [("sigev_value", ctypes.c_void_p), ("sigev_signo", ctypes.c_int),
                ("sigev_notify", ctypes.c_int), ("rest", ctypes.c_byte * 48)]
CLOCK_MONOTONIC, SIGEV_SIGNAL = 1, 0
timer = ctypes.c_void_p()
event = sigevent(sigev_signo=signal.SIGINT, sigev_notify=SIGEV_SIGNAL)
assert libc.timer_create(CLOCK_MONOTONIC, ctypes.byref(event), ctypes.byref(timer)) == 0
timer_settime = libc.timer_settime
def ctrl_c_in(ns):
    # 0 would disarm it.
    when = itimerspec(timespec(0, 0), timespec(ns // 10**9, max(ns % 10**9, 1)))
    return lambda: timer_settime(timer, 0, ctypes.byref(when), None)
"""


def trials_code(setup, call, offsets_ns):
    """Arms the timer, opens `call` at once, and notes for each offset how the call ended and how
    long after the SIGINT."""
    return PREAMBLE + TIMER + _block(setup, 0) + f"""
signal.signal(signal.SIGINT, signal.default_int_handler)
answers = []
print("ready", flush=True)
for ns in {offsets_ns!r}:
    arm = ctrl_c_in(ns)
    armed = time.monotonic()
    try:
        arm()
{_block(call, 8)}
        answer = "returned"
    except KeyboardInterrupt as e:
        answer = "KeyboardInterrupt: " + str(e)
        frames = []
        tb = e.__traceback__
        while tb is not None:
            frames.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        if "callable" in frames:
            answer += " (in the callable)"
    answers.append([answer, time.monotonic() - armed - ns * 1e-9])
    # A Ctrl-C answered twice would be raised here.
    for _ in range(3):
        time.sleep(0.001)
print(json.dumps(answers), flush=True)
""" + SIGINT_REACHES_PYTHON


def run_trials(code, timeout=300):
    process = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert process.returncode == 0, process.stderr[-3000:]
    lines = process.stdout.splitlines()
    assert lines[0] == "ready" and lines[-1] == "python interrupted", process.stdout
    return json.loads(lines[-2])


# A Ctrl-C in the first microseconds of a call, before it has taken SIGINT over, is answered at
# once (as the interpreter would at its next instruction), not when the call ends.
def test_a_ctrl_c_as_the_call_opens_is_answered_at_once():
    setup = "sim = strong(ob.SLOS, 20); inputs = svd(20, 10)"
    answers = run_trials(trials_code(setup, "sim.probs_svd(inputs)", [5000 * i for i in range(42)]))
    late = [(i, a) for i, a in enumerate(answers)
            if a[0] not in ("KeyboardInterrupt: ", "KeyboardInterrupt: Process interrupted by user.") or a[1] > BOUND]
    assert not late, late


# One Ctrl-C, one answer with the call's message, wherever it lands in a strong simulation that
# calls its progress callable all the time: "Process interrupted by user." from the call, or the
# interpreter's own KeyboardInterrupt raised in the callable, never "Cancel requested.".
STRONG_WITH_CALLABLE = {
    # Reports between inputs: five of 8 photons in 16 modes, a fifth of a second each.
    "several inputs": """
        import itertools
        sim = strong(ob.SLOS, 16); sim.callback_interval = 0
        halves = (c for c in itertools.product([0, 1], repeat=16) if sum(c) == 8)
        inputs = ob.SVDistribution({ob.StateVector(ob.FockState(list(c))): 0.2
                                    for c in itertools.islice(halves, 0, 400, 80)})
    """,
}


@pytest.mark.parametrize("name", STRONG_WITH_CALLABLE)
def test_a_ctrl_c_in_a_strong_run_with_a_callable_has_the_calls_message(name):
    setup = STRONG_WITH_CALLABLE[name] + """
        def callable(p, m):
            return False
        sim.progress_callback = callable
    """
    call = """
        sim.probs_svd(inputs)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            sim.probs_svd(inputs)
    """
    offsets = [7 * 10**6 * (1 + i) for i in range(40)]
    answers = run_trials(trials_code(setup, call, offsets))
    wrong = [(i, a) for i, a in enumerate(answers)
             if a[0] not in ("KeyboardInterrupt: Process interrupted by user.",
                             "KeyboardInterrupt:  (in the callable)") or a[1] > BOUND]
    assert not wrong, wrong


# A handler run inside a long call must not change what the call works on: a call on one of its
# objects (self or an argument) is refused as a re-entrant one and changes nothing; a call on
# another object of the same class works. Each case: the set-up (`obj` in use, `change_spare()`
# changing another object of its class and telling whether that worked, `same(out)` whether `out`
# is the call's right result), the call, the handler's attempts, each with the class of the object
# it meets in use, and the call in progress. Each call runs for a second or so, called again until
# the Ctrl-C lands in one.
@dataclasses.dataclass(frozen=True)
class InUse:
    setup: str
    call: str
    attempts: dict
    in_progress: str


IN_USE = {
    "SVDistribution.sample": InUse(
        """
        key = ob.StateVector(ob.FockState([1, 0]))
        obj = ob.SVDistribution({key: 0.5, ob.StateVector(ob.FockState([0, 1])): 0.5})
        spare = ob.SVDistribution(obj)
        def change_spare():
            spare[key] = 0.25
            return spare[key] == 0.25
        expected = {str(k) for k in obj.keys()}
        def same(out):
            return len(out) == 10**6 and {str(s) for s in set(out)} == expected
        """,
        "obj.sample(10**6)",
        {"obj[key] = 0.9": "SVDistribution", "del obj[key]": "SVDistribution",
         "obj.normalize()": "SVDistribution", "in_thread(obj.normalize)": "SVDistribution"},
        "SVDistribution.sample"),
    "StateVector * StateVector": InUse(
        """
        import copy
        obj = vector(9, 5)
        spare = copy.copy(obj)
        def change_spare():
            spare.normalize()
            return spare.is_normalized
        expected = obj * obj
        def same(out):
            return out == expected
        """,
        "obj * obj",
        {"obj.normalize()": "StateVector", "obj += ob.StateVector(ob.FockState([0] * 8 + [5]))": "StateVector",
         "obj *= 2": "StateVector"},
        "StateVector.__mul__"),
    "FSDistribution.sample": InUse(
        """
        obj = ob.FSDistribution({ob.FockState([1, 0]): 0.5, ob.FockState([0, 1]): 0.5})
        spare = ob.FSDistribution({ob.FockState([1, 0]): 0.7, ob.FockState([0, 1]): 0.3})
        def change_spare():
            spare.trim(0.5)
            return len(spare) == 1
        expected = {str(k) for k in obj.keys()}
        def same(out):
            return len(out) == 3 * 10**6 and {str(s) for s in set(out)} == expected
        """,
        "obj.sample(3 * 10**6)",
        {"obj.trim(0.6)": "FSDistribution", "obj.move_to_function()": "FSDistribution"},
        "FSDistribution.sample"),
    # Objects in use as self and as an argument.
    "FSFunction * FSDistribution": InUse(
        """
        obj = distribution(ob.FSDistribution, 9, 5)
        f = ob.FSFunction(obj)
        key = next(iter(obj.keys()))
        spare = ob.FSFunction(obj)
        def change_spare():
            del spare[key]
            return key not in spare
        expected = f * obj
        def same(out):
            return out == expected
        """,
        "f * obj",
        {"obj.trim(2.0)": "FSDistribution", "obj.move_to_function()": "FSDistribution",
         "f[key] = 2.0": "FSFunction", "del f[key]": "FSFunction", "f /= 2": "FSFunction"},
        "FSFunction.__mul__"),
    # The sample containers: the map's own item calls and the list's edits, each of which would
    # rehash or move what the interrupted walk reads.
    "BSCount.total": InUse(
        """
        obj = large(ob.BSCount, 14)
        key = next(iter(obj))
        spare = ob.BSCount(obj)
        def change_spare():
            spare[key] = 3
            return spare[key] == 3
        expected = obj.total()
        def same(out):
            return out == expected
        """,
        "obj.total()",
        {"obj[ob.FockState([1] * 14)] = 5": "BSCount", "del obj[key]": "BSCount", "obj.add(key, 1)": "BSCount"},
        "BSCount.total"),
    "BSSamples == BSSamples": InUse(
        """
        obj = ob.FSDistribution({ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7}).sample(10**7)
        spare = obj[:10]
        def change_spare():
            spare.clear()
            return len(spare) == 0
        def same(out):
            return out is True and len(obj) == 10**7
        """,
        "obj == obj",
        {"obj.append(ob.FockState([1, 0]))": "BSSamples", "obj.clear()": "BSSamples", "del obj[0]": "BSSamples",
         "obj[1:3] = spare[3:5]": "BSSamples", "obj.extend(spare)": "BSSamples"},
        "BSSamples.__eq__"),
}

HANDLER_MEDDLING = """
import threading
tried = []
# Another thread's call while the handler runs is refused too, rather than left to wait for a call
# the handler may be waiting for.
def in_thread(call):
    errors = []
    def target():
        try:
            call()
        except RuntimeError as e:
            errors.append(e)
    t = threading.Thread(target=target)
    t.start()
    t.join()
    if errors:
        raise errors[0]
class Stop(Exception):
    pass
def handler(signum, frame):
    for attempt in {attempts}:
        try:
            exec(attempt)
            tried.append("changed")
        except RuntimeError as e:
            tried.append(str(e))
        except Exception as e:
            # Run after the call had returned, the attempts meet the object itself.
            tried.append(type(e).__name__)
    tried.append(change_spare())
    if {raises}:
        raise Stop()
signal.signal(signal.SIGINT, handler)
"""


@pytest.mark.parametrize("raises", [False, True])
@pytest.mark.parametrize("name", IN_USE)
def test_a_handler_cannot_change_what_the_interrupted_call_uses(name, raises):
    case = IN_USE[name]
    code = "import json\n" + PREAMBLE + _block(case.setup, 0) + HANDLER_MEDDLING.format(
        attempts=list(case.attempts), raises=raises) + f"""
print("ready", flush=True)
try:
    out = until_interrupted(lambda: {case.call})
    outcome = "no signal" if isinstance(out, str) else same(out)
except Stop:
    outcome = "Stop"
print(json.dumps([outcome, tried, same({case.call})]), flush=True)
"""
    refused = [f"reentrant call inside {cls}: {case.in_progress} is in progress"
               for cls in case.attempts.values()] + [True]
    # The signal may land after the call's last look at it, its handler then running after the
    # call: the run is repeated until the handler ran inside the call, where it is refused at once.
    for _ in range(5):
        outcome, tried, unchanged = json.loads(run_and_interrupt(code, delay=0.5, within=None)[-1])
        if tried[0] == refused[0]:
            break
    assert tried == refused
    assert outcome == ("Stop" if raises else True)
    assert unchanged


# A Ctrl-C a handler meets in a call of its own and handles is that call's alone: the call it
# interrupted goes on to its full result, and ends only on what the handler lets out. A SIGALRM
# handler runs during the long call (`calling` tells it apart from one run before or after it);
# the run is repeated until it did. Each long call: set-up, the call, whether its result is the
# full one (`expected`, where it has one, is the uninterrupted result of the same seed).
@dataclasses.dataclass(frozen=True)
class Interrupted:
    setup: str
    call: str
    full: str


INTERRUPTED_CALLS = {
    # The main thread works, holding the interpreter lock.
    "StateVector.samples": Interrupted(
        "sv = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))\n"
        "ob.set_seed(3); expected = sv.samples(10**6)",
        "ob.set_seed(3); out = sv.samples(10**6)", "out == expected"),
    # The main thread waits for the tasks, which stop drawing on a cancel and return what they have.
    "SamplingSimulator.samples": Interrupted(
        "s = ob.SamplingSimulator(backend(ob.Clifford2017, haar(12)))",
        "out = s.samples(svd(12, 6), 10**6, None)", "len(out) == 10**6"),
    # The lock released while the tasks compute; the permanent of ones on and above the diagonal
    # is 1, exact in any order.
    "permanent_fl on two threads": Interrupted(
        "ob.Config.compute_max_thread_count = 2; a = np.eye(29) + np.eye(29, k=1)",
        "out = ob.permanent_fl(a, 'ryser')", "out == 1"),
    # Python code (the progress callable) runs between the steps too.
    "StrongSimulator with a callable": Interrupted(
        "sim = strong(ob.SLOS, 16); sim.callback_interval = 0; sim.progress_callback = lambda p, m: False\n"
        "inputs = ob.SVDistribution({ob.StateVector(ob.FockState([1] * 8 + [0] * 8)): 0.5,\n"
        "                            ob.StateVector(ob.FockState([0] * 8 + [1] * 8)): 0.5})\n"
        "expected = sim.probs_svd(inputs)",
        "out = sim.probs_svd(inputs)", "out == expected"),
}

# What the handler does: a call of its own that a Ctrl-C (from the kernel timer) interrupts, until
# one ends with the module's message, which it catches; or a KeyboardInterrupt of its own, caught;
# or an exception it lets out.
HANDLED = {
    "catches a brief call's Ctrl-C": "caught(lambda: list(ob.FSArray(16, 7)))",
    "catches a long call's Ctrl-C": "caught(lambda: ob.FockState([1] * 18).partition([9, 9]))",
    "catches its own KeyboardInterrupt": "raise_and_catch()",
    "lets an exception out": "raise Stop()",
}

SWALLOWING_HANDLER = """
class Stop(Exception):
    pass
def caught(call):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            ctrl_c_in(2 * 10**6)()
            call()
            call()
        except KeyboardInterrupt as e:
            if str(e) == "Process interrupted by user.":
                return
    raise RuntimeError("no Ctrl-C reached the handler's call")
def raise_and_catch():
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt:
        pass
calling, ran = False, []
def handler(signum, frame):
    ran.append(calling)
    {action}
signal.signal(signal.SIGALRM, handler)
"""


@pytest.mark.parametrize("action", HANDLED)
@pytest.mark.parametrize("name", INTERRUPTED_CALLS)
def test_a_ctrl_c_a_handler_handled_ends_no_call(name, action):
    case = INTERRUPTED_CALLS[name]
    code = "import json\n" + PREAMBLE + TIMER + _block(case.setup, 0) + SWALLOWING_HANDLER.format(
        action=HANDLED[action]) + f"""
outcomes = []
deadline = time.monotonic() + 120
while True not in ran and time.monotonic() < deadline:
    ran.clear()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        calling = True
{_block(case.call, 8)}
        calling = False
        outcomes.append(bool({case.full}))
    except BaseException as e:
        calling = False
        outcomes.append(type(e).__name__ + ": " + str(e))
print(json.dumps([ran, outcomes[-1]]), flush=True)
"""
    process = subprocess.run(python_command(code), capture_output=True, text=True, timeout=300)
    assert process.returncode == 0, process.stderr[-3000:]
    ran, outcome = json.loads(process.stdout.splitlines()[-1])
    assert ran == [True], "the handler never ran inside the call"
    assert outcome == ("Stop: " if action == "lets an exception out" else True)


# The same for a progress callable: a Ctrl-C it catches from a call of its own leaves the run it
# reports on going, to its full result.
CALLABLE_RUNS = {
    "StrongSimulator": """
        sim = strong(ob.SLOS, 16); sim.callback_interval = 0
        inputs = ob.SVDistribution({ob.StateVector(ob.FockState([1] * 8 + [0] * 8)): 0.5,
                                    ob.StateVector(ob.FockState([0] * 8 + [1] * 8)): 0.5})
        expected = sim.probs_svd(inputs)
        sim.progress_callback = callable
        run = lambda: sim.probs_svd(inputs) == expected
    """,
    "SamplingSimulator": """
        sim = ob.SamplingSimulator(backend(ob.Clifford2017, haar(12))); sim.callback_interval = 0.01
        sim.progress_callback = callable
        run = lambda: len(sim.samples(svd(12, 6), 10**6, None)) == 10**6
    """,
}


@pytest.mark.parametrize("name", CALLABLE_RUNS)
def test_a_ctrl_c_a_progress_callable_handled_ends_no_call(name):
    code = "import json\n" + PREAMBLE + TIMER + SWALLOWING_HANDLER.format(action="pass") + f"""
def callable(p, m):
    if not ran:
        ran.append(p)
        caught(lambda: list(ob.FSArray(16, 7)))
    return False
{_block(CALLABLE_RUNS[name], 0)}
try:
    outcome = run()
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
print(json.dumps([len(ran), outcome]), flush=True)
"""
    process = subprocess.run(python_command(code), capture_output=True, text=True, timeout=300)
    assert process.returncode == 0, process.stderr[-3000:]
    assert json.loads(process.stdout.splitlines()[-1]) == [1, True]
