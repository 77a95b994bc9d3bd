"""The default permanent against Glynn and Ryser, for speed and for error against exact values.

Usage: .venv/bin/python bench/permanent_default.py BUILD[:PTYPE@THREADS,...] ... [--orders 12,16,20,24]
                                                   [--repeats R]

A BUILD is a checkout whose `.venv/bin/python` imports its own module; each PTYPE@THREADS (the
default: "@1,@4,@8", the default on 1, 4 and 8 threads; "glynn@1", "ryser@8", ...) is a column.
Families, complex, with exact values (Gaussian rationals, as in tests/python/test_permanents.py):
a constant e^(0.7i), two shuffled constant blocks, bunched photons (n rows and columns of a 4 x 4
Haar unitary, each repeated about n/4 times, shuffled), u v^T with dyadic entries, and Haar
unitaries (12-20) or a block of a Haar unitary of twice the order (24) against 40-digit
references. The error is given in units of 2^-53 cond, cond = perm|A| / |perm A|: the default
promises at most 10; the time is the median of R calls.
"""

import argparse
import json
import os
import subprocess

WORKER = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import orbandile as ob
import test_permanents as t
from fractions import Fraction
from decimal import Decimal
from math import factorial

columns, orders, repeats = json.loads(sys.argv[2]), json.loads(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(59)


def split(n, parts, shift):
    return [n // parts + (1 if (i + shift) % parts < n % parts else 0) for i in range(parts)]


def cases(n):
    out = {}
    phase = np.exp(0.7j)
    out["constant"] = (np.full((n, n), phase), t.GaussianRational(phase.real, phase.imag) ** n
                       * t.GaussianRational(factorial(n)), float(factorial(n)))
    h = n // 2
    blocks = np.zeros((n, n), dtype=complex)
    b1, b2 = np.exp(0.3j), 0.8 * np.exp(-1.1j)
    blocks[:h, :h], blocks[h:, h:] = b1, b2
    rows, cols = rng.permutation(n), rng.permutation(n)
    exact = (t.GaussianRational(b1.real, b1.imag) ** h * t.GaussianRational(factorial(h))
             * t.GaussianRational(b2.real, b2.imag) ** (n - h) * t.GaussianRational(factorial(n - h)))
    out["blocks"] = (np.ascontiguousarray(blocks[rows][:, cols]), exact,
                     factorial(h) * factorial(n - h) * abs(b2) ** (n - h))
    u = t.haar(4, n, True)
    s, c = split(n, 4, 0), split(n, 4, 2)
    order = [rng.permutation(n), rng.permutation(n)]
    a = t.expand(u.tolist(), s, c, *order)
    out["bunched"] = (a, t.multiset_permanent(u.tolist(), s, c), None)
    left = (rng.integers(4, 12, n) + 1j * rng.integers(-6, 6, n)) / 8
    right = rng.integers(8, 24, n) / 16
    exact, absolute = t.GaussianRational(factorial(n)), float(factorial(n))
    for x in np.concatenate([left, right]):
        exact, absolute = exact * t.GaussianRational(x.real, x.imag), absolute * abs(x)
    out["rank-one"] = (np.ascontiguousarray(np.outer(left, right)), exact, absolute)
    if (n, True) in t.HAAR_PERMANENTS:
        a, reference = t.haar(n, 1, True), t.HAAR_PERMANENTS[n, True]
        out["haar"] = (a, t.GaussianRational(*(Fraction(Decimal(x)) for x in reference)), None)
    elif ("haar-block", n, True) in t.DRIFT_PERMANENTS:
        a, reference = t.drift_matrix("haar-block", n, True), t.DRIFT_PERMANENTS["haar-block", n, True]
        out["haar-block"] = (a, t.GaussianRational(*(Fraction(x) for x in reference)), None)
    return out


results = {}
for n in orders:
    for family, (a, exact, absolute) in cases(n).items():
        if absolute is None:
            ob.Config.compute_max_thread_count = 1
            absolute = ob.permanent_fl(np.abs(a), "glynn")
        unit = 2.0 ** -53 * absolute
        row = {}
        for column in columns:
            ptype, threads = column.split("@")
            ob.Config.compute_max_thread_count = int(threads)
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                got = complex(ob.permanent_cx(a, ptype))
                times.append(time.perf_counter() - start)
            error = abs(t.GaussianRational(got.real, got.imag) + exact * t.GaussianRational(-1))
            row[column] = (sorted(times)[len(times) // 2], error / unit)
        results[f"{family} {n}"] = row
print(json.dumps(results))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--orders", default="12,16,20,24")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")
    orders = [int(n) for n in args.orders.split(",")]
    table, headers = {}, []
    for spec in args.builds:
        build, _, columns = spec.partition(":")
        build = os.path.abspath(build)
        columns = columns.split(",") if columns else ["@1", "@4", "@8"]
        python = os.path.join(build, ".venv", "bin", "python")
        out = subprocess.run([python, "-c", WORKER, tests, json.dumps(columns), json.dumps(orders),
                              str(args.repeats)], cwd=build, capture_output=True, text=True, check=True)
        for case, row in json.loads(out.stdout).items():
            for column, value in row.items():
                name = f"{os.path.basename(build)} {column.split('@')[0] or 'default'} @{column.split('@')[1]}"
                if name not in headers:
                    headers.append(name)
                table.setdefault(case, {})[name] = value
    print("| case | " + " | ".join(headers) + " |")
    print("|---" + "|---:" * len(headers) + "|")
    for case, row in table.items():
        cells = [f"{row[h][0] * 1e3:.3g} ms, {row[h][1]:.2g}" for h in headers]
        print(f"| {case} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
