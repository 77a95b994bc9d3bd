"""Per-call cost of small calls, two builds side by side.

Usage: .venv/bin/python bench/small_calls.py --before BUILD_DIR [--after BUILD_DIR]
                                             [--rounds R] [--samples S] [--syscalls] [--rows TEXT]
                                             [--kernels]

Each build (a directory holding its `python/` folder, e.g. build/release) is imported by worker
processes of its own (PYTHONPATH=BUILD_DIR/python), run in turn, `rounds` times each, so that
both meet the same load of a shared machine. A worker times every row `samples` times, each
sample the mean of enough calls to last about 20 ms (fewer samples of a call that takes a good part
of a second), in wall time and in the process's CPU time (less disturbed by other processes on a
loaded machine); the tables give the median of all samples of a build, and after over before.

The rows are calls whose work is tiny, so that what every call pays besides its work shows: the
memory probes, the hardware thread count, the Ctrl-C scope of a long call, the check of a brief
call's objects against those in use by a call a SIGINT handler interrupted, and the seeding of the
random engines (a one-sample call on the calling thread, and on one task thread). The last rows
build lists of millions of items, in which what each item pays shows. `--syscalls` also
counts the system calls each row makes per call in each build (`strace -f -c` of a worker making
many calls, less one making none). `--kernels` runs other rows: permanents on one thread, the
sub-permanents of Clifford & Clifford's steps, and the samplers per sample.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

# Two state vectors, one of them a superposition.
SVD = ("d = ob.SVDistribution({ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1])): 0.4,"
       " ob.StateVector(ob.FockState([1, 1])): 0.6})")

ROWS = [
    # Brief calls, whose one check of their objects against those a SIGINT handler's call uses shows.
    ("len(SVDistribution)", SVD, "len(d)"),
    ("SVDistribution[StateVector]", SVD + "; k = ob.StateVector(ob.FockState([1, 1]))", "d[k]"),
    ("FockState.m", "f = ob.FockState([1, 0, 1])", "f.m"),
    ("StateVector + StateVector, 1 component each", "a = ob.StateVector([1, 0]); b = ob.StateVector([0, 1])",
     "a + b"),
    ("SLOS.all_probabilities, cached, 2 photons in 4 modes",
     "s = ob.SLOS(); s.set_unitary(haar(4)); s.set_input_state(ob.FockState([1, 1, 0, 0]));"
     " s.all_probabilities()",
     "s.all_probabilities()"),
    ("SLOS_V3.all_probabilities, cached, 2 photons in 4 modes",
     "s = ob.SLOS_V3(); s.set_unitary(haar(4)); s.set_input_state(ob.FockState([1, 1, 0, 0]));"
     " s.all_probabilities()",
     "s.all_probabilities()"),
    ("SLOS.set_unitary, 4 modes", "s = ob.SLOS(); u = haar(4)", "s.set_unitary(u)"),
    ("Source.create_sampler, 2 photons in 4 modes",
     "src = ob.Source(0.9, 0.03, 0.8); f = ob.FockState([1, 0, 1, 0])", "src.create_sampler(f, 1)"),
    ("permanent_cx 2x2", "a = np.array([[1, 2j], [3, 4]], dtype=complex)", "ob.permanent_cx(a)"),
    ("StrongSimulator.probs_svd, 1 photon in 2 modes",
     "b = ob.SLOS(); b.set_unitary(haar(2)); sim = ob.StrongSimulator(b);"
     " d = ob.SVDistribution({ob.StateVector(ob.FockState([1, 0])): 1})",
     "sim.probs_svd(d)"),
    ("SLOS first query, 6 photons in 16 modes",
     "u = haar(16); f = ob.FockState([1] * 6 + [0] * 10)",
     "s = ob.SLOS(); s.set_unitary(u); s.set_input_state(f); s.all_probabilities()"),
    ("FSDistribution.sample(1)",
     "d = ob.FSDistribution({ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7})", "d.sample(1)"),
    ("SVDistribution.sample(1)", SVD, "d.sample(1)"),
    ("StateVector ** 2, 2 components",
     "sv = ob.StateVector(ob.FockState([1, 0])) + ob.StateVector(ob.FockState([0, 1]))", "sv ** 2"),
    ("StateVector.samples, 1 sample of 2 states", "v = ob.StateVector([1, 0]) + ob.StateVector([0, 1])",
     "v.samples(1)"),
]
# The large lists: what each item costs shows, the call's own cost aside.
LARGE_ROWS = [
    ("SVDistribution.sample(10**5)", SVD, "d.sample(10**5)"),
    ("SVDistribution.sample(10**6)", SVD, "d.sample(10**6)"),
    ("FSDistribution.sample(10**6)",
     "d = ob.FSDistribution({ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7})", "d.sample(10**6)"),
    ("SLOS_V3.all_probabilities, cached, 2.63 M outputs",
     "s = ob.SLOS_V3(); s.set_unitary(haar(25)); s.set_input_state(ob.FockState([1] * 7 + [0] * 18));"
     " s.all_probabilities()",
     "s.all_probabilities()"),
    ("SLOS_V3 first query, 2.63 M outputs",
     "u = haar(25); f = ob.FockState([1] * 7 + [0] * 18)",
     "s = ob.SLOS_V3(); s.set_unitary(u); s.set_input_state(f); s.all_probabilities()"),
]
# The kernels of the samplers and what they cost per sample (`--kernels`): permanents on one
# thread (Glynn), the sub-permanents of Clifford & Clifford's steps, and the samplers built on them.
RANDOM = "g = np.random.default_rng(1); a = g.normal(size=({}, {})) + 1j * g.normal(size=({}, {}))"
KERNEL_ROWS = [
    (f"sub_permanents_cx {k + 1}x{k}", RANDOM.format(k + 1, k, k + 1, k), "ob.sub_permanents_cx(a)")
    for k in range(4, 21, 2)
] + [
    (f"permanent_cx {n}x{n}, 1 thread", "ob.Config.compute_max_thread_count = 1; " + RANDOM.format(n, n, n, n),
     "ob.permanent_cx(a)")
    for n in range(2, 13, 2)
] + [
    (f"permanent_fl {n}x{n}, 1 thread",
     f"ob.Config.compute_max_thread_count = 1; a = np.random.default_rng(1).normal(size=({n}, {n}))",
     "ob.permanent_fl(a)")
    for n in (4, 6, 8)
] + [
    (f"Clifford2017.samples(100), 1 runner, {n} photons in {m} modes",
     f"ob.Config.compute_max_thread_count = 1; c = ob.Clifford2017(); c.set_unitary(haar({m}));"
     f" c.set_input_state(ob.FockState([1] * {n} + [0] * {m - n}))",
     "c.samples(100)")
    for n, m in ((6, 12), (8, 16), (12, 24), (12, 144))
] + [
    ("Clifford2017.sample(), 8 photons in 12 modes",
     "ob.Config.compute_max_thread_count = 1; c = ob.Clifford2017(); c.set_unitary(haar(12));"
     " c.set_input_state(ob.FockState([1] * 8 + [0] * 4))",
     "c.sample()"),
] + [
    (f"SamplingSimulator.samples(d, 100, None), 1 runner, {n} photons in {m} modes",
     f"ob.Config.compute_max_thread_count = 1; c = ob.Clifford2017(); c.set_unitary(haar({m}));"
     f" sim = ob.SamplingSimulator(c);"
     f" d = ob.SVDistribution({{ob.StateVector(ob.FockState([1] * {n} + [0] * {m - n})): 1}})",
     "sim.samples(d, 100, None)")
    for n, m in ((6, 12), (10, 20))
]

# Last: its one-runner setting would stay for the rows after it.
ROWS += LARGE_ROWS + [
    ("Clifford2017.samples, 1 sample, 1 runner, 3 photons in 6 modes",
     "ob.Config.compute_max_thread_count = 1; c = ob.Clifford2017(); c.set_unitary(haar(6));"
     " c.set_input_state(ob.FockState([1, 1, 1, 0, 0, 0]))",
     "c.samples(1)"),
]

WORKER = r"""
import json, sys, time
import numpy as np, orbandile as ob

def haar(m, seed=0):
    g = np.random.default_rng(seed)
    q, r = np.linalg.qr(g.normal(size=(m, m)) + 1j * g.normal(size=(m, m)))
    return q * (np.diag(r) / abs(np.diag(r)))

rows, (mode, number) = json.loads(sys.argv[1]), sys.argv[2].split(":")
out = {"module": ob.__file__, "times": {}}
for name, setup, statement in rows:
    scope = {"ob": ob, "np": np, "haar": haar}
    exec(setup, scope)
    code = compile(statement, name, "exec")
    if mode == "calls":  # that many calls, untimed, for strace
        for _ in range(int(number)):
            exec(code, scope)
        continue
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < 0.02:
        exec(code, scope)
        calls += 1
    times = {"wall": [], "cpu": []}
    # A call of a large list takes a good part of a second: fewer samples.
    elapsed = (time.perf_counter() - start) / calls
    for _ in range(min(int(number), max(3, int(0.5 / elapsed)))):
        wall, cpu = time.perf_counter(), time.process_time()
        for _ in range(calls):
            exec(code, scope)
        times["cpu"].append((time.process_time() - cpu) / calls)
        times["wall"].append((time.perf_counter() - wall) / calls)
    out["times"][name] = times
print(json.dumps(out))
"""


def run_worker(build, samples):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python"),
               OPENBLAS_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", WORKER, json.dumps(ROWS), f"samples:{samples}"], env=env,
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def syscalls_per_call(build, row, calls):
    """{system call: count per call} of `row`, those at 0.05 or more per call."""
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python"),
               OPENBLAS_NUM_THREADS="1")
    counts = []
    for n in (0, calls):
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            subprocess.run(["strace", "-f", "-c", "-o", out.name, sys.executable, "-c", WORKER,
                            json.dumps([row]), f"calls:{n}"], env=env, capture_output=True, check=True)
            found = {}
            for line in out:
                fields = line.split()
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                    found[fields[-1]] = int(fields[3])
            counts.append(found)
    per_call = {name: (counts[1].get(name, 0) - counts[0].get(name, 0)) / calls
                for name in set(counts[0]) | set(counts[1])}
    return {name: value for name, value in per_call.items() if abs(value) >= 0.05}


def figure(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.2f} µs"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the build to compare with")
    parser.add_argument("--after", default=os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--samples", type=int, default=15)
    parser.add_argument("--syscalls", action="store_true", help="count each row's system calls")
    parser.add_argument("--rows", default="", help="runs the rows whose name contains this")
    parser.add_argument("--kernels", action="store_true",
                        help="the permanent and sampler rows instead of the small calls")
    args = parser.parse_args()
    ROWS[:] = [row for row in (KERNEL_ROWS if args.kernels else ROWS) if args.rows in row[0]]
    builds = {"before": args.before, "after": args.after}
    clocks = ("wall", "cpu")
    times = {key: {clock: {name: [] for name, _, _ in ROWS} for clock in clocks} for key in builds}
    modules = {}
    for _ in range(args.rounds):
        for key, build in builds.items():
            out = run_worker(build, args.samples)
            modules[key] = out["module"]
            for name, values in out["times"].items():
                for clock in clocks:
                    times[key][clock][name] += values[clock]
    for key, module in modules.items():
        print(f"{key}: {module}")
    print(f"\n{args.rounds} rounds of {args.samples} samples per build; medians.")
    for clock in clocks:
        print(f"\n| call ({clock} time) | before | after | after/before |")
        print("|---|---|---|---|")
        for name, _, _ in ROWS:
            before = statistics.median(times["before"][clock][name])
            after = statistics.median(times["after"][clock][name])
            print(f"| {name} | {figure(before)} | {figure(after)} | {after / before:.2f} |")
    if args.syscalls:
        print("\n| call | system calls per call, before | after |")
        print("|---|---|---|")
        for row in ROWS:
            # The first query takes milliseconds, a large list a good part of a second: fewer calls.
            calls = 5 if row in LARGE_ROWS else 200 if "first query" in row[0] else 2000
            found = [syscalls_per_call(build, row, calls) for build in builds.values()]
            print(f"| {row[0]} | " + " | ".join(
                ", ".join(f"{name} {count:.2f}" for name, count in sorted(calls_of.items(), key=lambda kv: -kv[1]))
                or "none" for calls_of in found) + " |")


if __name__ == "__main__":
    main()
