"""Signal handlers run inside brief calls too, wherever those poll (operators and constructors
included), here over operands of 319,770 entries. A handler that calls on an object the interrupted
call uses, or another thread that does so while the handler has let the interpreter lock go, is
refused as a re-entrant call: the interrupted call goes on with its objects whole, and calls on
other objects keep working. Before, each shape crashed the interpreter; every case runs in a fresh
interpreter, so that a crash or a hang fails its own test alone."""
import dataclasses
import json
import subprocess

import pytest

from interrupt import SLOW, python_command
from long_calls import PREAMBLE


# Each case: its set-up, the call (made again and again, `calls` of them done so far), a read of
# an object it uses that tells the handler whether the call is still in progress, the changes
# attempted then, each with the class the refusal names, the call in progress, what puts the
# objects back after changes made once the call had returned, and what must hold at the end.
@dataclasses.dataclass(frozen=True)
class Case:
    setup: str
    call: str
    read: tuple
    changes: dict
    in_progress: str
    restore: str
    whole: str


# The 319,770 states of 8 photons in 15 modes, each of value ONE; F0 is kept apart, unused.
FUNCTION = """
f = distribution(ob.FSFunction, 15, 8); F0 = ob.FSFunction(f)
key = next(iter(f.keys())); SIZE, ONE = len(f), f[key]
"""
DISTRIBUTION = """
d = distribution(ob.FSDistribution, 15, 8); D0 = ob.FSDistribution(d)
key = next(iter(d.keys())); SIZE = len(d)
"""

CASES = {
    # The sign flips with each call: one cut short or applied twice would leave a mix.
    "FSFunction *= float": Case(
        FUNCTION, "f *= -1.0", ("value = f[key]", "FSFunction"), {"f.trim(1e9)": "FSFunction"},
        "FSFunction.__imul__", "f += F0 * (value / ONE)",
        "len(f) == SIZE and set(f.values()) == {ONE * (-1) ** calls}"),
    "FSDistribution(FSFunction)": Case(
        FUNCTION, "out = ob.FSDistribution(f)", ("value = f[key]", "FSFunction"), {"f.trim(1e9)": "FSFunction"},
        "FSDistribution.__init__", "f += F0",
        "len(f) == len(out) == SIZE and set(f.values()) == {ONE} and len(set(out.values())) == 1"),
    # The object changed and the other operand both.
    "FSFunction += FSFunction": Case(
        FUNCTION + "g = ob.FSFunction(f)", "g += f", ("value = g[key]", "FSFunction"),
        {"f.trim(1e9)": "FSFunction", "g.trim(1e9)": "FSFunction"}, "FSFunction.__iadd__",
        "f += F0; g += F0 * (value / ONE)",
        "len(f) == len(g) == SIZE and set(f.values()) == {ONE} and len(set(g.values())) == 1 "
        "and abs(g[key] / ONE - 1 - calls) < 1e-9"),
    "SVDistribution.normalize": Case(
        DISTRIBUTION + "svd = ob.SVDistribution(d); S0 = ob.SVDistribution(svd); key = next(iter(svd.keys()))",
        "svd.normalize()", ("value = svd[key]", "SVDistribution"),
        {"del svd[key]": "SVDistribution", "svd *= ob.FockState([1])": "SVDistribution"},
        "SVDistribution.normalize", "svd = ob.SVDistribution(S0)",
        "len(svd) == SIZE and len(set(svd.values())) == 1 and abs(sum(svd.values()) - 1) < 1e-9"),
    "SVDistribution(FSDistribution)": Case(
        DISTRIBUTION, "out = ob.SVDistribution(d)", ("value = d[key]", "FSDistribution"),
        {"d.move_to_function()": "FSDistribution"}, "SVDistribution.__init__", "d = ob.FSDistribution(D0)",
        "len(d) == len(out) == SIZE and d == D0"),
}

# Where the attempts are made: in the handler, or on another thread while the handler waits with
# the interpreter lock released (asleep, on an event, joining that thread).
HOW = {
    "handler": "attempt()",
    "thread while the handler sleeps": "done.clear(); go.set()\nwhile not done.is_set():\n    time.sleep(0.01)",
    "thread while the handler waits on an event": "done.clear(); go.set(); done.wait()",
    "thread the handler joins": "t = threading.Thread(target=attempt); t.start(); t.join()",
}

# Attempts made while a call was in progress.
ATTEMPTS = 30

# SIGALRM every 2 ms runs the handler, within the call's polls mostly, but also once a call has
# returned and the loop has not yet noted it: an object the read finds free is not in use, and
# whatever the attempts change there is put back. Never from inside itself (its own waits would
# run it again). The spare, an object no call uses, changes sign at every attempt.
CHILD = """
import json, threading
{setup}
spare = ob.FSFunction(distribution(ob.FSDistribution, 2, 1))
tried, attempts, spared, calling, inside = [], [0], [0], [False], [False]
def attempt():
    global spare
    try:
        exec({read!r}, globals())
        in_use = False
    except RuntimeError as e:
        in_use = True
        tried.append(str(e))
    for code in {changes!r}:
        try:
            exec(code, globals())
            tried.append("changed" if in_use else "")
        except RuntimeError as e:
            tried.append(str(e) if in_use else "refused once the call returned: " + str(e))
    if in_use:
        attempts[0] += 1
    else:
        exec({restore!r}, globals())
    spare *= -1.0
    spared[0] += 1
go, done, stop = threading.Event(), threading.Event(), threading.Event()
def meddler():
    while True:
        go.wait()
        go.clear()
        if stop.is_set():
            return
        attempt()
        done.set()
thread = threading.Thread(target=meddler)
thread.start()
def handler(signum, frame):
    if not calling[0] or inside[0] or attempts[0] >= {count}:
        return
    inside[0] = True
{how}
    inside[0] = False
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
calls, deadline = 0, time.monotonic() + {seconds}
while attempts[0] < {count} and time.monotonic() < deadline:
    calling[0] = True
    {call}
    calling[0] = False
    calls += 1
signal.setitimer(signal.ITIMER_REAL, 0)
stop.set(); go.set(); thread.join()
spare_changed = set(spare.values()) == {{0.5 * (-1) ** spared[0]}}
print(json.dumps([attempts[0], sorted(set(tried) - {{""}}), spare_changed, bool({whole})]))
"""


def _indent(code):
    return "\n".join("    " + line for line in code.splitlines())


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("name", CASES)
def test_a_handler_or_a_thread_it_waits_for_cannot_change_what_the_call_uses(name, how):
    case = CASES[name]
    code = PREAMBLE + CHILD.format(setup=case.setup.strip(), read=case.read[0], changes=list(case.changes),
                                   restore=case.restore, count=ATTEMPTS, how=_indent(HOW[how]),
                                   seconds=60 * SLOW, call=case.call, whole=case.whole)
    result = subprocess.run(python_command(code), capture_output=True, text=True, timeout=180 * SLOW)
    assert result.returncode == 0, result.stderr[-3000:]
    attempts, tried, spare_changed, whole = json.loads(result.stdout.splitlines()[-1])
    assert attempts == ATTEMPTS
    assert tried == sorted({f"reentrant call inside {cls}: {case.in_progress} is in progress"
                            for cls in [case.read[1], *case.changes.values()]})
    assert spare_changed and whole
