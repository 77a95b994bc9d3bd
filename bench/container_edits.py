"""Edits of large containers, several builds side by side: list edits at the front, middle and tail
of a list of 3 million samples (and of 2 million states of 9 photons, whose codes live on the
heap), and scaling, copying and normalising FSFunctions and StateVectors of about 10 thousand, 200
thousand and 3 million entries.

Usage: python bench/container_edits.py NAME=PYTHON [NAME=PYTHON ...] [--rounds R] [--samples S]
                                       [--cpu N] [--rows TEXT]

e.g. python bench/container_edits.py eb7c744=../eb7c744/.venv/bin/python \\
         97a0289=../97a0289/.venv/bin/python now=.venv/bin/python --cpu 5

Each build's interpreter runs a worker of its own, the builds in turn, `rounds` times, so that all
meet the same load of a shared machine (`--cpu` pins the workers to one core). A worker builds the
operands, makes each row's call once untimed (a list's first insertion may grow it), then times it
`samples` times, each sample the mean of enough calls to last about 20 ms. The tables give the
median of all samples of a build in milliseconds per call, in wall time and in the process's CPU
time (steadier on a loaded machine; it counts the frees the release worker makes), and each build
over the first one.
"""

import argparse
import json
import statistics
import subprocess
import sys

SETUPS = {
    "samples": "v = ob.FSDistribution({ob.FockState([1, 0]): 0.3, ob.FockState([0, 1]): 0.7}).sample(3 * 10**6)\n"
               "n = len(v); x = ob.FockState([2, 0]); ten = ob.BSSamples([x] * 10)\n"
               "small = ob.BSSamples([x] * 1000); chunk = ob.BSSamples([x] * 10**5)",
    "nine": "states = list(ob.FSArray(12, 9)); v = ob.BSSamples((states * 12)[:2 * 10**6]); x = states[5]",
}


def _functions():
    setups, rows = {}, []
    for label, (m, n) in {"10k": (21, 4), "200k": (14, 8), "3M": (18, 9)}.items():
        key = f"fsf{label}"
        setups[key] = (f"a = ob.FSArray({m}, {n}); f = ob.FSFunction(ob.FSDistribution(a, [1.0] * a.count()));"
                       " del a")
        rows += [(f"FSFunction({label}) *= -1", key, "f *= -1.0"),
                 (f"copy.copy(FSFunction({label}))", key, "copy.copy(f)")]
    # The 2002 states of 9 photons in 6 modes, by the first k of 12 photons in 5: 2002 k components.
    for label, k in {"10k": 5, "200k": 100, "3M": 1500}.items():
        key = f"sv{label}"
        setups[key] = ("a = sum((ob.StateVector(s) for s in ob.FSArray(6, 9)), ob.StateVector())\n"
                       f"b = sum((ob.StateVector(s) for s in list(ob.FSArray(5, 12))[:{k}]), ob.StateVector())\n"
                       "sv = a * b; del a, b")
        rows += [(f"StateVector({label}) *= -1", key, "sv *= -1.0"),
                 (f"StateVector({label}) *= -1, normalize()", key, "sv *= -1.0; sv.normalize()"),
                 (f"copy.copy(StateVector({label}))", key, "copy.copy(sv)")]
    return setups, rows


def _list_rows():
    rows = []
    for where, at in (("front", "0"), ("middle", "n // 2"), ("tail", "n - 70000")):
        rows += [(f"3M samples, insert + pop at the {where}", "samples", f"v.insert({at}, x); v.pop({at})"),
                 (f"3M samples, del 10 + extend 10, {where}", "samples", f"del v[{at}:{at} + 10]; v.extend(ten)"),
                 (f"3M samples, assign 1000 at the {where}", "samples", f"v[{at}:{at} + 1000] = small")]
    rows += [("3M samples, assign 100000 at the front", "samples", "v[0:100000] = chunk"),
             ("3M samples, assign 100000 at the tail", "samples", "v[n - 100000:] = chunk"),
             ("2M states of 9 photons, pop(0) + insert(0)", "nine", "v.insert(0, v.pop(0))"),
             ("2M states of 9 photons, insert + pop at the middle", "nine",
              "v.insert(10**6, x); v.pop(10**6)")]
    return rows


FUNCTION_SETUPS, FUNCTION_ROWS = _functions()
SETUPS.update(FUNCTION_SETUPS)
ROWS = _list_rows() + FUNCTION_ROWS

WORKER = r"""
import copy, json, sys, time, ctypes
import orbandile as ob
rows, setups, samples = json.loads(sys.argv[1])
built = {}
out = {}
for name, setup, stmt in rows:
    if setup not in built:
        built.clear()  # one operand alive at a time
        scope = {"ob": ob, "copy": copy}
        exec(setups[setup], scope)
        ctypes.CDLL(None).malloc_trim(0)
        built[setup] = scope
    scope = built[setup]
    code = compile(stmt, name, "exec")
    start = time.perf_counter()
    exec(code, scope)
    once = max(time.perf_counter() - start, 1e-6)
    reps = max(1, int(0.02 / once))
    times = []
    for _ in range(samples):
        start, cpu = time.perf_counter(), time.process_time()
        for _ in range(reps):
            exec(code, scope)
        times.append(((time.perf_counter() - start) / reps, (time.process_time() - cpu) / reps))
    out[name] = times
print(json.dumps(out))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="NAME=PYTHON")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--cpu", type=str, default=None)
    parser.add_argument("--rows", type=str, default="")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    rows = [r for r in ROWS if args.rows in r[0]]
    results = {name: {} for name, _ in builds}
    for _ in range(args.rounds):
        for name, python in builds:
            command = ([] if args.cpu is None else ["taskset", "-c", args.cpu]) + [
                python, "-c", WORKER, json.dumps([rows, SETUPS, args.samples])]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit(f"{name}: {done.stderr}")
            out = json.loads(done.stdout)
            for row, times in out.items():
                results[name].setdefault(row, []).extend(times)
    first = builds[0][0]
    for column, clock in ((0, "wall time"), (1, "CPU time of the process, its threads included")):
        print(f"\n{clock}, ms per call\n")
        print("| call | " + " | ".join(n for n, _ in builds) + " | " + " | ".join(
            f"{n} / {first}" for n, _ in builds[1:]) + " |")
        print("|---|" + "---:|" * (2 * len(builds) - 1))
        for row, _, _ in rows:
            medians = [statistics.median(t[column] for t in results[n][row]) for n, _ in builds]
            print(f"| {row} | " + " | ".join(f"{m * 1e3:.3f}" for m in medians) + " | " + " | ".join(
                f"{m / medians[0]:.2f}" for m in medians[1:]) + " |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
