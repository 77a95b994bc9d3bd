"""Signals as a large result is dropped: a loop rebinds a name to the result of a long call, so that
each call's end drops the previous result. A watchdog thread sends SIGINT every 10 ms (it runs only
when the main thread lets the interpreter lock go, as a call returns) and, in a second run, an
interval timer sends SIGALRM every 10 ms (it lands anywhere); the handlers return, and every
answer is timed. Then the loop's time per call with no signal. One row per build and case.

    .venv/bin/python bench/dropped_results.py PYTHON [PYTHON ...]   (each a .venv's interpreter)
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from interrupt import python_command  # noqa: E402
from long_calls import PREAMBLE  # noqa: E402
from test_interrupt_signals import LARGE_RESULTS, SIGNALLED_LOOP  # noqa: E402

CASES = {"StrongSimulator.probs_svd SLOS m=18 n=9": ("sim = strong(ob.SLOS, 18)", "sim.probs_svd(svd(18, 9))"),
         **LARGE_RESULTS}
TIMER = "signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)"
LOOP = """
{setup}
out = {call}
start = time.monotonic()
for _ in range(3):
    out = {call}
print(json.dumps((time.monotonic() - start) / 3), flush=True)
"""


def last_line(python, code):
    command = python_command("import json\n" + PREAMBLE + code)
    command[0] = python
    return json.loads(subprocess.run(command, capture_output=True, text=True, check=True).stdout.splitlines()[-1])


def main():
    print("| build | call | watchdog's SIGINT, longest answer | longest between 10-ms alarms | s per call |")
    print("|---|---|---:|---:|---:|")
    for name, (setup, call) in CASES.items():
        for python in sys.argv[1:]:
            loop = SIGNALLED_LOOP.format(setup=setup, call=call)
            waits, _ = last_line(python, loop.replace(TIMER, "alarms.extend([0, 0])"))
            _, gap = last_line(python, loop)
            per_call = last_line(python, LOOP.format(setup=setup, call=call))
            print(f"| {python} | {name} | {max(waits) * 1e3:.0f} ms | {gap * 1e3:.0f} ms | {per_call:.2f} |", flush=True)


if __name__ == "__main__":
    main()
