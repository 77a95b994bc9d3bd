"""Ctrl-C sent to a long call in a fresh interpreter, and Ctrl-C reaching Python afterwards."""
import os
import signal
import subprocess
import sys
import textwrap
import time

# Sanitized builds run several times slower (scripts/fuzz.sh sets it).
SLOW = float(os.environ.get("ORBANDILE_FUZZ_SLOW", "1"))


# Python keeps SIGINT ignored when it starts with it ignored (under nohup, or as a background job
# of a non-interactive shell), and a child inherits that: every interpreter a test starts sets its
# own disposition first, Python's usual one.
SIGINT_AS_PYTHON = "import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"


def python_command(code):
    """The command line of a fresh interpreter running code, with Python's usual SIGINT handler."""
    return [sys.executable, "-c", SIGINT_AS_PYTHON + code]


# For the code run_and_interrupt runs: `until_interrupted(call)` makes a call of any size run
# until the Ctrl-C, on an idle machine as on a loaded one. It calls `call` again and again until
# one ends by an exception (KeyboardInterrupt, or a handler's own) or, once the Ctrl-C was sent,
# returns (SIGINT ignored, or a handler that returns); after a minute it returns "no signal".
# The results are kept until then: freeing a large one between two calls would be a moment where
# the Ctrl-C lands in neither. `thread_ids()` are the ids of the process's threads, for
# new_threads.
UNTIL_INTERRUPTED = """
import os as _os, select as _select, sys as _sys, time as _time
def thread_ids():
    return _os.listdir("/proc/self/task")
def signal_sent():
    return bool(_select.select([_sys.stdin], [], [], 0)[0])
def until_interrupted(call, seconds=60):
    deadline = _time.monotonic() + seconds
    kept = []
    while _time.monotonic() < deadline:
        kept.append(call())
        if signal_sent():
            return kept[-1]
    return "no signal"
"""


def run_and_interrupt(code, delay=0.5, within=2.0, under_way=None):
    """Runs code in a new interpreter and sends it SIGINT delay seconds after it prints "ready",
    or, given under_way, once under_way(process, words) has returned (words: the rest of the
    "ready" line): a wait for a sign the call gives once it is under way, for a call whose set-up
    can outlast any delay on a loaded machine (see `printed` and `new_threads`). Then tells it so
    on its standard input (see UNTIL_INTERRUPTED, which code may use). Checks that it then ends
    within `within` seconds (no check when None) and with exit status 0, and returns the lines it
    printed after "ready"."""
    # Unbuffered: a buffered readline could take lines that follow too, which communicate misses.
    process = subprocess.Popen(python_command(UNTIL_INTERRUPTED + textwrap.dedent(code)), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, bufsize=0)
    try:
        ready = process.stdout.readline().decode().split()
        assert ready[:1] == ["ready"], ready
        if under_way is None:
            time.sleep(delay)
            seen = []
        else:
            seen = under_way(process, ready[1:])
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        output, _ = process.communicate(b"sent\n", timeout=60)
        if within is not None:
            assert time.monotonic() - sent < within * SLOW
    finally:
        process.kill()
    assert process.returncode == 0
    return seen + output.decode().splitlines()


def printed(prefix):
    """An under_way for run_and_interrupt: until the code prints a line that starts with prefix
    (a report of the call's progress callable). Returns the lines read."""
    def wait(process, _):
        lines = []
        while not (lines and lines[-1].startswith(prefix)):
            line = process.stdout.readline().decode()
            assert line, f"ended before it printed {prefix!r}: {lines}"
            lines.append(line.rstrip("\n"))
        return lines
    return wait


def new_threads(process, before):
    """An under_way for run_and_interrupt, whose code prints `thread_ids()` on its "ready" line:
    until the process runs a thread not among those, as a call does once it has started its
    tasks."""
    deadline = time.monotonic() + 60 * SLOW
    while process.poll() is None and time.monotonic() < deadline:
        try:
            if set(os.listdir(f"/proc/{process.pid}/task")) - set(before):
                break
        except FileNotFoundError:  # it has ended
            break
        time.sleep(0.001)
    return []


# The module catches SIGINT only while a long call runs: afterwards a Ctrl-C must reach Python
# again, as KeyboardInterrupt, and not be swallowed by a handler left behind.
SIGINT_REACHES_PYTHON = """
import os as _os, signal as _signal, time as _time
try:
    _os.kill(_os.getpid(), _signal.SIGINT)
    _time.sleep(5)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("python interrupted", flush=True)
"""


def then_sigint_reaches_python(code):
    """code, then a Ctrl-C to the interpreter itself, which prints "python interrupted" when it
    reaches Python (and "not interrupted" when it does not)."""
    return textwrap.dedent(code) + SIGINT_REACHES_PYTHON
