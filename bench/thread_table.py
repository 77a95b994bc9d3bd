"""Wall time and CPU time over wall time of threaded permanents, by thread count, two builds side by side.

Usage: .venv/bin/python bench/thread_table.py --before BUILD_DIR [--after BUILD_DIR] [--rounds R]
                                              [--calls C] [--kinds K,...] [--threads 1,2,...]
                                              [--sizes N,...]
       .venv/bin/python bench/thread_table.py --build NAME=BUILD_DIR --build NAME=BUILD_DIR ...

Each build (`--build` gives any number of them, named, instead of before and after; a directory holding its `python/` folder, e.g. build/release) is imported by worker
processes of its own (PYTHONPATH=BUILD_DIR/python), run in turn, `rounds` times each, so that both
meet the same load of a shared machine. For every kind, order n and thread count T
(`Config.compute_max_thread_count`), a worker makes one untimed call and then `calls` timed ones,
each in wall time and in the process's CPU time; the table gives the medians of all calls of a
build. A call that keeps its T threads busy shows CPU/wall near T; one whose threads share a core,
near 1. The load average is printed beside each round: on a loaded machine the threads meet other
processes' work, and CPU/wall says so.

The kinds: the default permanent, "glynn" and "ryser" of complex Gaussian n x n matrices, the
sub-permanents of an (n + 1) x n one, and Gurvits' estimate with a fixed number of samples.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

GURVITS_SAMPLES = 200_000

# The orders each kind runs at by default: the larger ones only where a call stays under a second.
SIZES = {
    "default": range(20, 27),
    "glynn": range(20, 27),
    "ryser": (20, 22, 24),
    "sub": (21, 23, 25),
    "gurvits": (20, 23, 26),
}

CALLS = {
    "default": "ob.permanent_cx(a)",
    "glynn": "ob.permanent_cx(a, 'glynn')",
    "ryser": "ob.permanent_cx(a, 'ryser')",
    "sub": "ob.sub_permanents_cx(a)",
    "gurvits": f"ob.estimate_permanent_cx(a, {GURVITS_SAMPLES})",
}

WORKER = r"""
import json, sys, time
import numpy as np, orbandile as ob

rows, calls = json.loads(sys.argv[1]), int(sys.argv[2])
out = []
for kind, n, threads, statement in rows:
    g = np.random.default_rng(n)
    rows_ = n + 1 if kind == "sub" else n
    a = g.normal(size=(rows_, n)) + 1j * g.normal(size=(rows_, n))
    ob.Config.compute_max_thread_count = threads
    code = compile(statement, kind, "eval")
    eval(code)
    walls, cpus = [], []
    for _ in range(calls):
        wall, cpu = time.perf_counter(), time.process_time()
        eval(code)
        cpus.append(time.process_time() - cpu)
        walls.append(time.perf_counter() - wall)
    out.append([kind, n, threads, walls, cpus])
print(json.dumps(out))
"""


def run_worker(build, rows, calls):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python"),
               OPENBLAS_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", WORKER, json.dumps(rows), str(calls)], env=env,
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="the build to compare with (none: the after build alone)")
    parser.add_argument("--after", default=os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="a named build; given, these are the builds compared")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--kinds", default=",".join(CALLS))
    parser.add_argument("--threads", default="1,2,3,4,5,6,7,8")
    parser.add_argument("--sizes", help="orders for every kind, instead of each kind's own")
    args = parser.parse_args()

    threads = [int(t) for t in args.threads.split(",")]
    rows = []
    for kind in args.kinds.split(","):
        sizes = [int(n) for n in args.sizes.split(",")] if args.sizes else SIZES[kind]
        rows += [[kind, n, t, CALLS[kind]] for n in sizes for t in threads]
    builds = {"after": args.after} if args.before is None else {"before": args.before, "after": args.after}
    if args.build:
        builds = dict(b.split("=", 1) for b in args.build)
    times = {name: {} for name in builds}
    for r in range(args.rounds):
        for name, build in builds.items():
            start = load()
            for kind, n, t, walls, cpus in run_worker(build, rows, args.calls):
                entry = times[name].setdefault((kind, n, t), ([], []))
                entry[0].extend(walls)
                entry[1].extend(c / w for c, w in zip(cpus, walls))
            print(f"round {r + 1}, {name}: load average {start} before, {load()} after", file=sys.stderr)

    names = list(builds)
    header = "| kind | n | T | " + " | ".join(f"wall {name}" for name in names) + " | " + \
        " | ".join(f"CPU/wall {name}" for name in names) + " |"
    print(header)
    print("|---|---:|---:|" + "---:|" * (2 * len(names)))
    for kind, n, t, _ in rows:
        walls = [statistics.median(times[name][(kind, n, t)][0]) * 1e3 for name in names]
        ratios = [statistics.median(times[name][(kind, n, t)][1]) for name in names]
        print(f"| {kind} | {n} | {t} | " + " | ".join(f"{w:.1f} ms" for w in walls) + " | " +
              " | ".join(f"{x:.2f}" for x in ratios) + " |")


if __name__ == "__main__":
    main()
