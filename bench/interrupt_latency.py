"""How fast each long call of the module answers Ctrl-C: for every call of tests/python/long_calls.py,
how long it runs when nothing stops it (up to a cap), then the time from SIGINT, sent about a
second into the call, to the KeyboardInterrupt, over a few tries; printed as a markdown table.
With --shares the signal lands late instead, at those shares of the call's unhindered time (one
try per share): what the call built by then must not delay the answer. With --gaps, instead of
sending SIGINT: the longest stretch of the calling thread's CPU time between two polls (a SIGALRM
handler due every 2 ms runs at each), and how far into the call it began; CPU time, so that a
loaded machine does not lengthen it.
Every run is a fresh interpreter with the module the current PYTHONPATH finds.

    PYTHONPATH=build/release/python .venv/bin/python bench/interrupt_latency.py [--cap 30] [filter]
    ... bench/interrupt_latency.py --shares 0.5,0.7,0.9 SourceSampler
    ... bench/interrupt_latency.py --builds BEFORE_DIR,AFTER_DIR   (side by side, a row each)
    ... bench/interrupt_latency.py --gaps --builds BEFORE_DIR,AFTER_DIR
"""
import argparse
import ast
import os
import statistics
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from long_calls import LONG_CALLS, PREAMBLE, interrupt, python_command, unhindered  # noqa: E402

GAPS = """
stamps = []
signal.signal(signal.SIGALRM, lambda *_: stamps.append((time.monotonic(), time.thread_time())))
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
start = (time.monotonic(), time.thread_time())
try:
{call}
except ValueError:
    pass
end = (time.monotonic(), time.thread_time())
signal.setitimer(signal.ITIMER_REAL, 0, 0)
points = [start] + stamps + [end]
cpu, at = max((b[1] - a[1], a[0] - start[0]) for a, b in zip(points, points[1:]))
print(end[0] - start[0], cpu, at)
"""


def gap_row(name, cap):
    case = LONG_CALLS[name]
    call = textwrap.dedent(case.call).strip()
    # A result the call's line drops would be freed by the interpreter inside the measured stretch.
    body = ast.parse(call).body
    if len(body) == 1 and isinstance(body[0], ast.Expr):
        call = "kept = " + call
    code = PREAMBLE + textwrap.dedent(case.setup) + GAPS.format(call=textwrap.indent(call, "    "))
    try:
        run = subprocess.run(python_command(code), capture_output=True, text=True, timeout=cap + 60)
    except subprocess.TimeoutExpired:
        return f"| {name} | > {cap:g} s | |"
    if run.returncode != 0:
        return f"| {name} | ended with status {run.returncode} | |"
    seconds, cpu, at = map(float, run.stdout.split()[-3:])
    return f"| {name} | {seconds:.2f} s | {cpu * 1e3:.0f} ms at {at:.2f} s |"


def row(name, cap, tries, delay, shares):
    try:
        seconds = unhindered(name, cap)
    except RuntimeError as e:
        return f"| {name} | {e} | | no |"
    if shares and seconds is None:
        return f"| {name} | > {cap:g} s | (no share of an unmeasured time) | |"
    delays = [share * seconds for share in shares] if shares else [delay] * tries
    answers = [interrupt(name, delay=d) for d in delays]
    latencies = [a.latency for a in answers if a.outcome.startswith("interrupted in the call")]
    # A call that keeps what it drew answers Ctrl-C by returning it.
    others = sorted({f"returned {a.latency * 1e3:.0f} ms after SIGINT"
                     if a.outcome == "returned" and a.latency is not None and a.latency >= 0 else a.outcome
                     for a in answers if not a.outcome.startswith("interrupted in the call")})
    latency = (f"{statistics.median(latencies) * 1e3:.0f} ms, {max(latencies) * 1e3:.0f} ms"
               if latencies else "")
    if others:
        latency += ("; " if latency else "") + ", ".join("returned before SIGINT" if o == "returned" else o
                                                         for o in others)
    ok = all(a.next_ok and a.python_interrupted and a.status == 0 for a in answers)
    ran = f"> {cap:g} s" if seconds is None else f"{seconds:.2f} s"
    return f"| {name} | {ran} | {latency} | {'yes' if ok else 'no'} |"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("filter", nargs="?", default="", help="runs the calls whose name contains this")
    parser.add_argument("--cap", type=float, default=30, help="seconds a call may run unhindered")
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--delay", type=float, default=1.0, help="seconds into the call before SIGINT")
    parser.add_argument("--shares", type=lambda text: [float(x) for x in text.split(",")], default=[],
                        help="lands SIGINT at these shares of the unhindered time, e.g. 0.5,0.7,0.9")
    parser.add_argument("--builds", type=lambda text: text.split(","), default=[],
                        help="build directories (each holding python/) run in turn for every call")
    parser.add_argument("--gaps", action="store_true", help="the longest CPU stretch between two polls instead")
    options = parser.parse_args()
    if options.gaps:
        print("| call | runs | longest CPU time between polls, and when it began |")
        print("|---|---|---|")
    else:
        print("| call | runs unhindered | latency after SIGINT (median, max) | next call ok |")
        print("|---|---|---|---|")
    for name in LONG_CALLS:
        if options.filter not in name:
            continue
        # The children find the module through PYTHONPATH, ahead of any installed one.
        for build in options.builds or [None]:
            if build is not None:
                os.environ["PYTHONPATH"] = os.path.join(os.path.abspath(build), "python")
            line = (gap_row(name, options.cap) if options.gaps
                    else row(name, options.cap, options.tries, options.delay, options.shares))
            if build is not None:
                line = line.replace(f"| {name} |", f"| {name} ({build}) |", 1)
            print(line, flush=True)


if __name__ == "__main__":
    main()
