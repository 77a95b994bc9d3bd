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
# the Ctrl-C lands in neither.
UNTIL_INTERRUPTED = """
import select as _select, sys as _sys, time as _time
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


def run_and_interrupt(code, delay=0.5, within=2.0):
    """Runs code in a new interpreter and sends it SIGINT delay seconds after it prints "ready",
    then tells it so on its standard input (see UNTIL_INTERRUPTED, which code may use).
    Checks that it then ends within `within` seconds (no check when None) and with exit status 0,
    and returns the lines it printed after "ready"."""
    process = subprocess.Popen(python_command(UNTIL_INTERRUPTED + textwrap.dedent(code)), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n"
        time.sleep(delay)
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        output, _ = process.communicate("sent\n", timeout=60)
        if within is not None:
            assert time.monotonic() - sent < within * SLOW
    finally:
        process.kill()
    assert process.returncode == 0
    return output.splitlines()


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
