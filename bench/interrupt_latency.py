"""How fast each long call of the module answers Ctrl-C: for every call of tests/python/long_calls.py,
how long it runs when nothing stops it (up to a cap), then the time from SIGINT, sent about a
second into the call, to the KeyboardInterrupt, over a few tries; printed as a markdown table.
With --shares the signal lands late instead, at those shares of the call's unhindered time (one
try per share): what the call built by then must not delay the answer.
Every run is a fresh interpreter with the module the current PYTHONPATH finds.

    PYTHONPATH=build/release/python .venv/bin/python bench/interrupt_latency.py [--cap 30] [filter]
    ... bench/interrupt_latency.py --shares 0.5,0.7,0.9 SourceSampler
    ... bench/interrupt_latency.py --builds BEFORE_DIR,AFTER_DIR   (side by side, a row each)
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from long_calls import LONG_CALLS, interrupt, unhindered  # noqa: E402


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
    options = parser.parse_args()
    print("| call | runs unhindered | latency after SIGINT (median, max) | next call ok |")
    print("|---|---|---|---|")
    for name in LONG_CALLS:
        if options.filter not in name:
            continue
        # The children find the module through PYTHONPATH, ahead of any installed one.
        for build in options.builds or [None]:
            if build is not None:
                os.environ["PYTHONPATH"] = os.path.join(os.path.abspath(build), "python")
            line = row(name, options.cap, options.tries, options.delay, options.shares)
            if build is not None:
                line = line.replace(f"| {name} |", f"| {name} ({build}) |", 1)
            print(line, flush=True)


if __name__ == "__main__":
    main()
