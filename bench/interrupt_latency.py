"""How fast each long call of the module answers Ctrl-C: for every call of tests/python/long_calls.py,
how long it runs when nothing stops it (up to a cap), then the time from SIGINT, sent about a
second into the call, to the KeyboardInterrupt, over a few tries, and the CPU time the calling
thread took meanwhile (what the time would be on an idle CPU); printed as a markdown table.
With --shares the signal lands late instead, at those shares of the call's unhindered time (one
try per share): what the call built by then must not delay the answer. With --gaps, instead of
sending SIGINT: the longest stretch of the calling thread's CPU time between two polls (a SIGALRM
handler due every 2 ms runs at each), and how far into the call it began; CPU time, so that a
loaded machine does not lengthen it. With --speed ROUNDS, what the polls cost instead: each call's
time unhindered (wall, and the CPU time of all the process's threads, with the frees it left to
the release worker), the median of ROUNDS fresh interpreters per build, the builds taking turns.
Every run is a fresh interpreter with the module the current PYTHONPATH finds.

    PYTHONPATH=build/release/python .venv/bin/python bench/interrupt_latency.py [--cap 30] [filter]
    ... bench/interrupt_latency.py --shares 0.5,0.7,0.9 SourceSampler
    ... bench/interrupt_latency.py --builds BEFORE_DIR,AFTER_DIR   (side by side, a row each)
    ... bench/interrupt_latency.py --gaps --builds BEFORE_DIR,AFTER_DIR
    ... bench/interrupt_latency.py --speed 7 --builds BEFORE_DIR,AFTER_DIR "StrongSimulator SLOS m="
"""
import argparse
import os
import statistics
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from long_calls import LONG_CALLS, PREAMBLE, interrupt, kept_call, longest_gap, python_command, unhindered  # noqa: E402

# The CPU time counts what the call handed to the release worker to free: a long call waits,
# polling, until the worker is idle, and a masked array of one state is a short one.
TIMED = """
start = (time.perf_counter(), time.process_time())
try:
{call}
except ValueError:
    pass
wall = time.perf_counter() - start[0]
ob.FSArray(2, 1, ob.FSMask(2, 1, ["10"]))
print(wall, time.process_time() - start[1])
"""


def timed(name, build):
    """(wall, CPU) seconds of LONG_CALLS[name] in a fresh interpreter with the module of `build`."""
    case = LONG_CALLS[name]
    code = PREAMBLE + textwrap.dedent(case.setup) + TIMED.format(call=textwrap.indent(kept_call(case), "    "))
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python"))
    run = subprocess.run(python_command(code), capture_output=True, text=True, env=env, check=True)
    wall, cpu = map(float, run.stdout.split()[-2:])
    return wall, cpu


def speed_row(name, builds, rounds):
    times = {build: [] for build in builds}
    for _ in range(rounds):
        for build in builds:
            times[build].append(timed(name, build))
    medians = [(statistics.median(w for w, _ in times[b]), statistics.median(c for _, c in times[b]))
               for b in builds]
    cells = [f"{wall:.2f} s ({cpu:.2f} s)" for wall, cpu in medians]
    if len(builds) == 2:
        cells.append(f"{medians[1][0] / medians[0][0]:.3f} ({medians[1][1] / medians[0][1]:.3f})")
    return f"| {name} | " + " | ".join(cells) + " |"


def gap_row(name, cap):
    try:
        gap = longest_gap(name, cap)
    except RuntimeError as e:
        return f"| {name} | {str(e).splitlines()[0]} | |"
    if gap is None:
        return f"| {name} | > {cap:g} s | |"
    seconds, cpu, at = gap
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
    interrupted = [a for a in answers if a.outcome.startswith("interrupted in the call")]
    latencies = [a.latency for a in interrupted]
    cpu = [a.cpu_latency for a in interrupted if a.cpu_latency is not None]
    # A call that keeps what it drew answers Ctrl-C by returning it.
    others = sorted({f"returned {a.latency * 1e3:.0f} ms after SIGINT"
                     if a.outcome == "returned" and a.latency is not None and a.latency >= 0 else a.outcome
                     for a in answers if not a.outcome.startswith("interrupted in the call")})
    latency = (f"{statistics.median(latencies) * 1e3:.0f} ms, {max(latencies) * 1e3:.0f} ms"
               if latencies else "")
    if cpu:
        latency += f" (CPU {statistics.median(cpu) * 1e3:.0f} ms, {max(cpu) * 1e3:.0f} ms)"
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
    parser.add_argument("--speed", type=int, default=0, metavar="ROUNDS",
                        help="each call's own time instead, the median of ROUNDS runs per build")
    options = parser.parse_args()
    if options.speed:
        builds = options.builds or [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release")]
        ratio = " | second / first" if len(builds) == 2 else ""
        print("| call | " + " | ".join(f"{b}: wall (CPU)" for b in builds) + ratio + " |")
        print("|---|" + "---|" * (len(builds) + bool(ratio)))
        for name in LONG_CALLS:
            if options.filter in name:
                print(speed_row(name, builds, options.speed), flush=True)
        return
    if options.gaps:
        print("| call | runs | longest CPU time between polls, and when it began |")
        print("|---|---|---|")
    else:
        print("| call | runs unhindered | latency after SIGINT (median, max; the main thread's CPU time) | next call ok |")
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
