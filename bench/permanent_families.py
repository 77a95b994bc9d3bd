"""The permanents of several builds and of thewalrus side by side, on one thread, by family.

Usage: .venv/bin/python bench/permanent_families.py BUILD [BUILD ...] [--peers PYTHON]
                                                    [--orders 2,4,...] [--rounds R]
                                                    [--families F,...] [--budget S] [--clock C]

A BUILD is a checkout whose `.venv/bin/python`, started in that directory, imports its own module
(as `scripts/build.sh --module` leaves it); the first is the reference of the ratios. `--peers` is
the python of the peers' environment (`bash bench/peers_env.sh` prints it), whose thewalrus `perm`
runs with its default method. Each worker times every row in turn, `rounds` times, pinned to one
processor; a figure is the minimum over rounds of the mean of enough calls to last some 20 ms.

Families, the same matrices in every worker: `haar` (an n x n block of a Haar unitary of order
2n, complex), `gauss` and `gauss-cx` (standard normal entries), `constant` (all e^(0.7i)), and
`scaled` (a Haar block whose columns are multiplied by 2^(2j)). Entries far below their rows'
largest, as circuits built in floating point leave them: `roundoff` (a Haar block times sqrt n,
one entry times 1e-17), `pair` (two independent Haar blocks side by side, entries of modulus 1e-17
off the blocks), `circuit` (layers of beam splitters on 2n modes, a third of them at pi/2, whose
cosine leaves 6.1e-17 where 0 belongs: the top-left n x n block) and `parts` (a real Haar block
stored as complex, its imaginary parts 2^-40 of the real ones). Columns: the default, "glynn" and
"ryser" of each build, and thewalrus. A last row times a Python loop of one call per matrix over
10,000 Haar blocks of 8 rows.

`--budget S`: a call that takes longer than S seconds is timed once, and the larger orders of its
family and kind are skipped (shown as "-"). `--clock cpu` times the worker's processor time
instead of the wall clock: a loaded machine delays a pinned worker far more than it slows it.
"""

import argparse
import json
import os
import subprocess

WORKER = r"""
import json, sys, time
import numpy as np

library, ptypes, orders, families = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), json.loads(sys.argv[4])
budget = float(sys.argv[5])
clock = time.process_time if sys.argv[6] == "cpu" else time.perf_counter
if library == "orbandile":
    import orbandile as ob
    ob.Config.compute_max_thread_count = 1
    calls = {p: (lambda p: lambda a: (ob.permanent_cx if np.iscomplexobj(a) else ob.permanent_fl)(a, p))(p)
             for p in ptypes}
else:
    from thewalrus import perm
    calls = {"": perm}


def haar(n, rng):
    z = (rng.normal(size=(2 * n, 2 * n)) + 1j * rng.normal(size=(2 * n, 2 * n))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    return np.ascontiguousarray((q * (np.diag(r) / abs(np.diag(r))))[:n, :n])


def matrix(family, n):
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
        a = haar(n, rng) * np.sqrt(n)
        a[1, 2] *= 1e-17
        return a
    if family == "pair":
        a = 1e-17 * np.exp(2j * np.pi * rng.random((n, n)))
        a[:n // 2, :n // 2] = haar(n // 2, rng)
        a[n // 2:, n // 2:] = haar(n - n // 2, rng)
        return a
    if family == "circuit":
        c = np.eye(2 * n, dtype=complex)
        for layer in range(n // 2):
            for k in range(layer % 2, 2 * n - 1, 2):
                theta = np.pi / 2 if rng.random() < 0.3 else np.pi * rng.random()
                phase = np.exp(2j * np.pi * rng.random())
                top, bottom = c[k].copy(), c[k + 1].copy()
                c[k] = np.cos(theta) * top - np.conj(phase) * np.sin(theta) * bottom
                c[k + 1] = phase * np.sin(theta) * top + np.cos(theta) * bottom
        return np.ascontiguousarray(c[:n, :n])
    if family == "parts":
        q, r = np.linalg.qr(rng.normal(size=(2 * n, 2 * n)))
        real = (q * np.sign(np.diag(r)))[:n, :n]
        return np.ascontiguousarray(real * (1 + 2.0 ** -40 * 1j))
    return np.ascontiguousarray(haar(n, rng) * 2.0 ** (2 * np.arange(n)))


def timed(call, a):
    start = clock()
    call(a)
    first = clock() - start
    if first > budget:
        return first
    count, start = 1, clock()
    call(a)
    elapsed = clock() - start
    if elapsed < 0.02:
        count = max(1, int(0.02 / max(elapsed, 1e-7)))
        start = clock()
        for _ in range(count):
            call(a)
        elapsed = clock() - start
    return elapsed / count


# Compiled on first use (thewalrus's numba kernels): not part of any figure.
for call in calls.values():
    call(np.eye(4))
    call(np.eye(4, dtype=complex))
out = {}
for family in families:
    over = set()
    for n in orders:
        a = matrix(family, n)
        for p, call in calls.items():
            if p in over:
                continue
            out[f"{family} {n} {p}"] = timed(call, a)
            if out[f"{family} {n} {p}"] > budget:
                over.add(p)
loop = [haar(8, np.random.default_rng(k)) for k in range(10000)]
call = calls[""]
start = clock()
for a in loop:
    call(a)
out["loop 10000 haar 8"] = clock() - start
print(json.dumps(out))
"""


def run(python, cwd, library, ptypes, orders, families, cpu, budget, clock):
    command = ["taskset", "-c", str(cpu), python, "-c", WORKER, library, json.dumps(ptypes),
               json.dumps(orders), json.dumps(families), str(budget), clock]
    env = dict(os.environ, OMP_NUM_THREADS="1", NUMBA_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=env, check=True)
    return json.loads(result.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--peers")
    parser.add_argument("--orders", default="2,3,4,5,6,8,10,12,14,16,18,20,22,24")
    parser.add_argument("--families", default="haar,gauss,gauss-cx,constant,scaled")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--budget", type=float, default=1e9)
    parser.add_argument("--clock", choices=["wall", "cpu"], default="wall",
                        help="cpu: the worker's processor time, less sensitive to a loaded machine")
    parser.add_argument("--json", help="also write the figures there")
    args = parser.parse_args()
    orders = [int(x) for x in args.orders.split(",")]
    families = args.families.split(",")
    ptypes = ["", "glynn", "ryser"]
    columns = {}
    for _ in range(args.rounds):
        for build in args.builds:
            times = run(os.path.join(build, ".venv/bin/python"), build, "orbandile", ptypes, orders,
                        families, args.cpu, args.budget, args.clock)
            for key, value in times.items():
                columns.setdefault(os.path.basename(build.rstrip("/")), {}).setdefault(key, []).append(value)
        if args.peers:
            times = run(args.peers, ".", "thewalrus", [""], orders, families, args.cpu, args.budget,
                        args.clock)
            for key, value in times.items():
                columns.setdefault("thewalrus", {}).setdefault(key, []).append(value)
    best = {name: {key: min(values) for key, values in rows.items()} for name, rows in columns.items()}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(best, f, indent=1)
    reference = os.path.basename(args.builds[0].rstrip("/"))
    names = list(best)
    print("| row | " + " | ".join(f"{name} {p or 'default'}" for name in names for p in
                                   (ptypes if name != "thewalrus" else [""])) + " |")
    for family in families:
        for n in orders:
            cells = []
            for name in names:
                for p in ptypes if name != "thewalrus" else [""]:
                    t = best[name].get(f"{family} {n} {p}")
                    ref = best[reference].get(f"{family} {n} {p}")
                    if t is None:
                        cells.append("-")
                        continue
                    ratio = f" ({t / ref:.2f})" if name != reference and ref is not None else ""
                    cells.append(f"{t * 1e6:.3g} us" + ratio)
            print(f"| {family} {n} | " + " | ".join(cells) + " |")
    print("| loop of 10,000 Haar 8 x 8 | " + " | ".join(
        f"{best[name]['loop 10000 haar 8'] * 1e3:.1f} ms" for name in names) + " |")


if __name__ == "__main__":
    main()
