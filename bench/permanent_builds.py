"""Sub-permanents and small permanents of several builds side by side, from Python.

Usage: .venv/bin/python bench/permanent_builds.py BUILD [BUILD ...] [--cpu C] [--rounds R]
                                                  [--samples S] [--clock cpu|wall] [--rows TEXT]

A BUILD is a checkout whose `.venv/bin/python`, started in that directory, imports its own module
(as `scripts/build.sh --module` leaves it); the first is the reference of the ratios. Workers of
each build run in turn, `rounds` times, pinned to one processor with taskset, so that every build
meets the same load. A worker times each row a few times, each time the mean of enough calls to
last about 20 ms, in the process's CPU time (or wall time); a build's figure is the minimum over
all its workers, the least disturbed by other processes on a shared machine.

The rows: `sub_permanents_fl` and `sub_permanents_cx` of (k+1) x k Gaussian matrices for
k = 4..20, whose time is mostly the walk's 2^(k-4) steps from k = 11 on, and `permanent_fl` / `permanent_cx`
of Gaussian matrices on one thread for n = 1..24: below 13 rows a call's own cost shows.
"""

import argparse
import json
import os
import subprocess

ROWS = [
    (f"{name} {k + 1}x{k}", f"a = g.normal(size=({k + 1}, {k})){imag.format(k + 1, k)}", f"ob.{name}(a)")
    for name, imag in (("sub_permanents_fl", ""), ("sub_permanents_cx", " + 1j * g.normal(size=({}, {}))"))
    for k in range(4, 21)
] + [
    (f"{name} {n}x{n}", f"ob.Config.compute_max_thread_count = 1; a = g.normal(size=({n}, {n})){imag.format(n, n)}",
     f"ob.{name}(a)")
    for name, imag in (("permanent_fl", ""), ("permanent_cx", " + 1j * g.normal(size=({}, {}))"))
    for n in range(1, 25)
]

WORKER = r"""
import json, sys, time
import numpy as np, orbandile as ob

rows, samples = json.loads(sys.argv[1]), int(sys.argv[2])
out = {"module": ob.__file__, "times": {}}
for name, setup, statement in rows:
    scope = {"ob": ob, "g": np.random.default_rng(1)}
    exec(setup, scope)
    code = compile(statement, name, "exec")
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < 0.02:
        exec(code, scope)
        calls += 1
    best = {"wall": float("inf"), "cpu": float("inf")}
    for _ in range(samples):
        wall, cpu = time.perf_counter(), time.process_time()
        for _ in range(calls):
            exec(code, scope)
        best["cpu"] = min(best["cpu"], (time.process_time() - cpu) / calls)
        best["wall"] = min(best["wall"], (time.perf_counter() - wall) / calls)
    out["times"][name] = best
print(json.dumps(out))
"""


def run_worker(build, cpu, rows, samples):
    python = os.path.join(build, ".venv", "bin", "python")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    result = subprocess.run(["taskset", "-c", str(cpu), python, "-c", WORKER, json.dumps(rows), str(samples)],
                            cwd=build, env=env, capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def figure(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3f} ms"
    return f"{seconds * 1e6:.2f} µs"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", help="checkouts with their .venv; the first is the reference")
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1, help="the processor to pin to")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--clock", choices=("cpu", "wall"), default="cpu",
                        help="the process's CPU time (the default: other processes stretch it less) or wall time")
    parser.add_argument("--rows", default="", help="runs the rows whose name contains this")
    args = parser.parse_args()
    builds = [os.path.abspath(build) for build in args.builds]
    rows = [row for row in ROWS if args.rows in row[0]]
    best = {build: {name: float("inf") for name, _, _ in rows} for build in builds}
    modules = {}
    for _ in range(args.rounds):
        for build in builds:
            out = run_worker(build, args.cpu, rows, args.samples)
            modules[build] = out["module"]
            for name, seconds in out["times"].items():
                best[build][name] = min(best[build][name], seconds[args.clock])
    for build in builds:
        print(f"{os.path.basename(build)}: {modules[build]}")
    names = [os.path.basename(build) for build in builds]
    print(f"\nMinimum {args.clock} time of {args.rounds} rounds x {args.samples} samples per build,"
          f" pinned to CPU {args.cpu}.\n")
    header = ["call"] + names + [f"{name} / {names[0]}" for name in names[1:]]
    print("| " + " | ".join(header) + " |")
    print("|---" + "|---:" * (len(header) - 1) + "|")
    for name, _, _ in rows:
        times = [best[build][name] for build in builds]
        cells = [name] + [figure(t) for t in times] + [f"{t / times[0]:.2f}" for t in times[1:]]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
