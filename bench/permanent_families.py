"""The permanents of several builds and of thewalrus side by side, on one thread, by family.

Usage: .venv/bin/python bench/permanent_families.py BUILD [BUILD ...] [--peers PYTHON]
                                                    [--orders 2,4,...] [--rounds R]
                                                    [--families F,...] [--budget S] [--clock C]
                                                    [--loops 2,...] [--values] [--json FILE]

A BUILD is a checkout whose `.venv/bin/python`, started in that directory, imports its own module
(as `scripts/build.sh --module` leaves it); the first is the reference of the ratios. `--peers` is
the python of the peers' environment (`bash bench/peers_env.sh` prints it), whose thewalrus `perm`
runs with its default method. Each worker times every row in turn, `rounds` times, pinned to one
processor; a figure is the minimum over rounds of the mean of enough calls to last some 20 ms.

Families, the same matrices in every worker: `haar` (an n x n block of a Haar unitary of order 2n,
complex), `gauss` and `gauss-cx` (standard normal entries), `constant` (all e^(0.7i)), and `scaled`
(a Haar block whose columns are multiplied by 2^(2j)). Entries far below their rows' largest, as
circuits built in floating point leave them: `roundoff` (a Haar block times sqrt n, one entry times
1e-17), `pair` (two independent Haar blocks side by side, entries of modulus 1e-17 off the blocks),
`circuit` (layers of beam splitters on 2n modes, a third of them at pi/2, whose cosine leaves
6.1e-17 where 0 belongs: the top-left n x n block) and `parts` (a real Haar block stored as complex,
its imaginary parts 2^-40 of the real ones). Cancelling ones, complex: `blocks` (two constant blocks
e^(0.3i) and 0.8 e^(-1.1i), rows and columns shuffled), `two-valued` (the same two values, one where
row and column lie in the same half, the other elsewhere: no zero entry, cond 35-94 at 12-16 rows,
shuffled) and `rank-one` (u v^T, u complex, v positive). Permutations far from the others in size,
real, whose scaled permanents once rounded to 0: `column` (all ones but A[1:, 0] = 1e60), `cross`
(row 0 and column 0 ones, d elsewhere, all times 2^s: n = 4, 5, 6 only, with (d, s) =
(1.2345 2^-533, 100), (2^-400, 300), (2^-300, 200)) and `flushed` (n = 3 only:
[[2^-100, 2^1000, 0], [1, 0, 1], [0, 1, 0]]). Exact zeros and spread scales, complex: `banded`
(Gaussian entries where |i - j| <= 2, 0 elsewhere), `sparse35` (Gaussian entries, 35 % of them
nonzero), `i-plus-noise` (I + 0.1 N), `haar-spread` (a Haar block, each entry times 10^U(-8, 8))
and `bs-mesh` (the top-left n x n block of n layers of beam splitters on 2n modes at angles 0,
pi/4 or pi/2, their cosines and sines exact, with random phases). Nonnegative and common-mean
ones, real: `haar-abs2` (|U|^2 of a Haar block), `uniform` ([0, 1)), `zero-one` and
`common-mean` (1 + 0.5 N). Columns: the default, "glynn" and "ryser" of each
build, and thewalrus.

The last rows time Python loops of one call per matrix over 10,000 different matrices, as a
sampler makes them, for each order of `--loops` (default 8): the default on Haar blocks (`loop
haar`, complex) and on Gaussian matrices (`loop gauss`, real), and `sub_permanents_cx` /
`sub_permanents_fl` of (n+1) x n Haar blocks / Gaussian matrices (`loop sub-cx`, `loop sub-fl`;
not thewalrus). Their figures are per call. `--values` also prints what each build and kind gives.

`--budget S`: a call that takes longer than S seconds is timed once, and the larger orders of its
family and kind are skipped (shown as "-"). `--clock cpu` times the worker's processor time
instead of the wall clock: a loaded machine delays a pinned worker far more than it slows it.
`--clock instructions` counts instead the instructions each call executes in the module's
permanent (its scaling and stages) or sub-permanents, under callgrind (AVX2 kernels: valgrind
has no AVX-512), one call per row after a first one, 1,000 calls per loop row; what a loaded machine
does not move. thewalrus is not counted.
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import tempfile

WORKER = r"""
import json, sys, time
import numpy as np

library, ptypes, orders, families = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), json.loads(sys.argv[4])
budget, clock_name, loops = float(sys.argv[5]), sys.argv[6], json.loads(sys.argv[7])
# The tests' matrices, from this script's tree: the same in every build's worker.
sys.path.insert(0, sys.argv[8])
from haar import beam_splitter_block
counting = clock_name == "instructions"
clock = time.process_time if clock_name == "cpu" else time.perf_counter
if library == "orbandile":
    import orbandile as ob
    ob.Config.compute_max_thread_count = 1
    calls = {p: (lambda p: lambda a: (ob.permanent_cx if np.iscomplexobj(a) else ob.permanent_fl)(a, p))(p)
             for p in ptypes}
    loop_calls = {"haar": calls[""], "gauss": calls[""], "sub-cx": ob.sub_permanents_cx,
                  "sub-fl": ob.sub_permanents_fl}
    # Under callgrind each call of this one starts a new dump: the costs between two are one row's.
    marker_matrix = np.ones((1, 1), dtype=np.int64)
    marker = lambda: ob.permanent_in(marker_matrix)
else:
    from thewalrus import perm
    calls = {"": perm}
    loop_calls = {"haar": perm, "gauss": perm}


def haar(n, rng, rows=None):
    z = (rng.normal(size=(2 * n, 2 * n)) + 1j * rng.normal(size=(2 * n, 2 * n))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    return np.ascontiguousarray((q * (np.diag(r) / abs(np.diag(r))))[:rows or n, :n])


def cross(n, d, s):
    a = np.full((n, n), d) * 2.0 ** s
    a[0], a[:, 0] = 2.0 ** s, 2.0 ** s
    return a


def matrix(family, n):
    # None: the family has no matrix of that order.
    rng = np.random.default_rng(1000 * n + len(family))
    if family == "haar":
        return haar(n, rng)
    if family == "gauss":
        return rng.normal(size=(n, n))
    if family == "gauss-cx":
        return rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    if family == "constant":
        return np.full((n, n), np.exp(0.7j))
    if family == "roundoff":
        if n < 3:
            return None
        a = haar(n, rng) * np.sqrt(n)
        a[1, 2] *= 1e-17
        return a
    if family == "pair":
        a = 1e-17 * np.exp(2j * np.pi * rng.random((n, n)))
        a[:n // 2, :n // 2] = haar(n // 2, rng)
        a[n // 2:, n // 2:] = haar(n - n // 2, rng)
        return a
    if family == "circuit":
        return beam_splitter_block(n, rng)
    if family == "parts":
        q, r = np.linalg.qr(rng.normal(size=(2 * n, 2 * n)))
        real = (q * np.sign(np.diag(r)))[:n, :n]
        return np.ascontiguousarray(real * (1 + 2.0 ** -40 * 1j))
    if family == "blocks":
        a = np.zeros((n, n), dtype=complex)
        a[:n // 2, :n // 2], a[n // 2:, n // 2:] = np.exp(0.3j), 0.8 * np.exp(-1.1j)
        return np.ascontiguousarray(a[rng.permutation(n)][:, rng.permutation(n)])
    if family == "two-valued":
        h = n // 2
        a = np.where((np.arange(n)[:, None] < h) == (np.arange(n)[None, :] < h), np.exp(0.3j),
                     0.8 * np.exp(-1.1j))
        return np.ascontiguousarray(a[rng.permutation(n)][:, rng.permutation(n)])
    if family == "rank-one":
        left = (rng.integers(4, 12, n) + 1j * rng.integers(-6, 6, n)) / 8
        return np.ascontiguousarray(np.outer(left, rng.integers(8, 24, n) / 16))
    if family == "column":
        a = np.ones((n, n))
        a[1:, 0] = 1e60
        return a
    if family == "cross":
        d, s = {4: (1.2345 * 2.0 ** -533, 100), 5: (2.0 ** -400, 300), 6: (2.0 ** -300, 200)}.get(n, (0, 0))
        return cross(n, d, s) if d else None
    if family == "flushed":
        return np.array([[2.0 ** -100, 2.0 ** 1000, 0], [1, 0, 1], [0, 1, 0]]) if n == 3 else None
    if family == "banded":
        a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
        return np.ascontiguousarray(np.where(abs(np.subtract.outer(range(n), range(n))) <= 2, a, 0))
    if family == "sparse35":
        a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
        return np.ascontiguousarray(np.where(rng.random((n, n)) < 0.35, a, 0))
    if family == "i-plus-noise":
        return np.eye(n) + 0.1 * (rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))) / np.sqrt(2)
    if family == "haar-spread":
        return np.ascontiguousarray(haar(n, rng) * 10.0 ** rng.uniform(-8, 8, (n, n)))
    if family == "bs-mesh":
        return mesh_block(n, rng)
    if family == "haar-abs2":
        return abs(haar(n, rng)) ** 2
    if family == "uniform":
        return rng.random((n, n))
    if family == "zero-one":
        return rng.integers(0, 2, (n, n)).astype(float)
    if family == "common-mean":
        return 1 + 0.5 * rng.normal(size=(n, n))
    return np.ascontiguousarray(haar(n, rng) * 2.0 ** (2 * np.arange(n)))


def mesh_block(n, rng):
    # A mesh of n layers of beam splitters on 2n modes at angles 0, pi/4 or pi/2 (their cosines and
    # sines exact: 0 stays 0) with random phases; its top-left n x n block.
    c = np.eye(2 * n, dtype=complex)
    r = np.sqrt(0.5)
    for layer in range(n):
        for k in range(layer % 2, 2 * n - 1, 2):
            cos, sin = [(1.0, 0.0), (r, r), (0.0, 1.0)][rng.integers(3)]
            phase = np.exp(2j * np.pi * rng.random())
            top, bottom = c[k].copy(), c[k + 1].copy()
            c[k] = cos * top - np.conj(phase) * sin * bottom
            c[k + 1] = phase * sin * top + cos * bottom
    return np.ascontiguousarray(c[:n, :n])


def loop_matrices(kind, n, count):
    rng = np.random.default_rng(n)
    if kind == "haar":
        return [haar(n, rng) for _ in range(count)]
    if kind == "sub-cx":
        return [haar(n + 1, rng, n + 1)[:, :n].copy() for _ in range(count)]
    rows = n + 1 if kind == "sub-fl" else n
    return [rng.normal(size=(rows, n)) for _ in range(count)]


def timed(call, a):
    # The time of one call, and what the first one gave.
    start = clock()
    result = call(a)
    first = clock() - start
    if first > budget:
        return first, result
    count, start = 1, clock()
    call(a)
    elapsed = clock() - start
    if elapsed < 0.02:
        count = max(1, int(0.02 / max(elapsed, 1e-7)))
        start = clock()
        for _ in range(count):
            call(a)
        elapsed = clock() - start
    return elapsed / count, result


def counted(call, a):
    # A first call, its own dump, then the one counted.
    result = call(a)
    marker()
    call(a)
    marker()
    return 1, result


def value(result):
    v = complex(result)
    return [v.real, v.imag]


# Compiled on first use (thewalrus's numba kernels): not part of any figure.
for call in calls.values():
    call(np.eye(4))
    call(np.eye(4, dtype=complex))
out, values, order = {}, {}, []
for family in families:
    over = set()
    for n in orders:
        a = matrix(family, n)
        if a is None:
            continue
        for p, call in calls.items():
            if p in over:
                continue
            key = f"{family} {n} {p}"
            out[key], result = counted(call, a) if counting else timed(call, a)
            values[key] = value(result)
            order.append(key)
            if out[key] > budget:
                over.add(p)
for kind, call in loop_calls.items():
    for n in loops:
        matrices = loop_matrices(kind, n, 1000 if counting else 10000)
        key = f"loop {kind} {n}"
        if counting:
            call(matrices[0])
            marker()
            for a in matrices:
                call(a)
            marker()
            out[key] = len(matrices)
        else:
            start = clock()
            for a in matrices:
                call(a)
            out[key] = (clock() - start) / len(matrices)
        order.append(key)
print(json.dumps({"times": out, "values": values, "order": order}))
"""

# The module's permanent: the scaling (the call's construction) and each stage (run); the
# sub-permanents. None of them calls another.
COUNTED = ["PermanentCall<double>::PermanentCall(*", "PermanentCall<double>::run()",
           "PermanentCall<std::complex<double> >::PermanentCall(*",
           "PermanentCall<std::complex<double> >::run()", "sub_permanents_cx(*", "sub_permanents_fl(*"]
MARKER = "PermanentCall<long long>::PermanentCall(*"
TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")


def run(python, cwd, library, ptypes, orders, families, cpu, budget, clock, loops):
    command = [python, "-c", WORKER, library, json.dumps(ptypes), json.dumps(orders), json.dumps(families),
               str(budget), clock, json.dumps(loops), TESTS]
    env = dict(os.environ, OMP_NUM_THREADS="1", NUMBA_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    if clock != "instructions":
        result = subprocess.run(["taskset", "-c", str(cpu)] + command, cwd=cwd, capture_output=True, text=True,
                                env=env, check=True)
        return json.loads(result.stdout.splitlines()[-1])
    with tempfile.TemporaryDirectory() as folder:
        prefix = os.path.join(folder, "callgrind.out")
        valgrind = ["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--dump-before={MARKER}",
                    f"--callgrind-out-file={prefix}"] + [f"--toggle-collect={name}" for name in COUNTED]
        result = subprocess.run(["taskset", "-c", str(cpu)] + valgrind + command, cwd=cwd, capture_output=True,
                                text=True, env=env, check=True)
        out = json.loads(result.stdout.splitlines()[-1])
        dumps = sorted((int(path.rsplit(".", 1)[1]), path) for path in glob.glob(prefix + ".*"))
        counts = []
        for _, path in dumps:
            with open(path) as f:
                counts.append(next(int(line.split()[1]) for line in f if line.startswith(("totals:", "summary:"))))
        # Two dumps a row: its first call, then the one counted.
        out["times"] = {key: counts[2 * k + 1] / out["times"][key] for k, key in enumerate(out["order"])}
        return out


def figure(t, clock):
    if clock == "instructions":
        return f"{t:,.0f}"
    return f"{t * 1e6:.3g} us"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--peers")
    parser.add_argument("--orders", default="2,3,4,5,6,8,10,12,14,16,18,20,22,24")
    parser.add_argument("--families", default="haar,gauss,gauss-cx,constant,scaled")
    parser.add_argument("--loops", default="8", help="orders of the loops of 10,000 calls ('' for none)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--budget", type=float, default=1e9)
    parser.add_argument("--clock", choices=["wall", "cpu", "instructions"], default="wall",
                        help="cpu: the worker's processor time, less sensitive to a loaded machine;"
                             " instructions: counted by callgrind")
    parser.add_argument("--values", action="store_true", help="also print each build's values")
    parser.add_argument("--json", help="also write every round's figures there, as the rounds end")
    args = parser.parse_args()
    orders = [int(x) for x in args.orders.split(",")]
    families = [f for f in args.families.split(",") if f]
    loops = [int(x) for x in args.loops.split(",") if x]
    ptypes = ["", "glynn", "ryser"]
    columns, values = {}, {}
    for _ in range(args.rounds):
        for build in args.builds:
            out = run(os.path.join(build, ".venv/bin/python"), build, "orbandile", ptypes, orders, families,
                      args.cpu, args.budget, args.clock, loops)
            name = os.path.basename(os.path.abspath(build))
            for key, t in out["times"].items():
                columns.setdefault(name, {}).setdefault(key, []).append(t)
            values[name] = out["values"]
        if args.peers and args.clock != "instructions":
            out = run(args.peers, ".", "thewalrus", [""], orders, families, args.cpu, args.budget, args.clock,
                      loops)
            for key, t in out["times"].items():
                columns.setdefault("thewalrus", {}).setdefault(key, []).append(t)
            values["thewalrus"] = out["values"]
        # After every round: a run cut short keeps the rounds it finished.
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"clock": args.clock, "rounds": columns, "values": values,
                           "median": {name: {key: statistics.median(ts) for key, ts in rows.items()}
                                      for name, rows in columns.items()}}, f, indent=1)
    best = {name: {key: min(ts) for key, ts in rows.items()} for name, rows in columns.items()}
    reference = os.path.basename(os.path.abspath(args.builds[0]))
    names = list(best)
    kinds = {name: ptypes if name != "thewalrus" else [""] for name in names}
    print("| row | " + " | ".join(f"{name} {p or 'default'}" for name in names for p in kinds[name]) + " |")
    rows = [key.rsplit(" ", 1)[0] for key in best[reference] if not key.startswith("loop ")]
    for row in dict.fromkeys(rows):
        cells = []
        for name in names:
            for p in kinds[name]:
                t, ref = best[name].get(f"{row} {p}"), best[reference].get(f"{row} {p}")
                if t is None:
                    cells.append("-")
                    continue
                ratio = f" ({t / ref:.3f})" if name != reference and ref else ""
                cells.append(figure(t, args.clock) + ratio)
        print(f"| {row} | " + " | ".join(cells) + " |")
    loop_keys = [key for key in best[reference] if key.startswith("loop ")]
    if loop_keys:
        print("\n| loop | " + " | ".join(names) + " |")
    for key in loop_keys:
        ref = best[reference][key]
        cells = [figure(best[name][key], args.clock) + (f" ({best[name][key] / ref:.3f})" if name != reference
                                                        else "") if key in best[name] else "-"
                 for name in names]
        print(f"| {key}, per call | " + " | ".join(cells) + " |")
    if args.values:
        print("\n| row | " + " | ".join(f"{name} {p or 'default'}" for name in names for p in kinds[name]) + " |")
        for row in dict.fromkeys(rows):
            cells = [("%.6g%+.6gj" % tuple(values[name][f"{row} {p}"])) if values[name].get(f"{row} {p}") else "-"
                     for name in names for p in kinds[name]]
            print(f"| {row} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
