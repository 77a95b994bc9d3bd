"""Reference permanents of the drift cases in tests/python/test_permanents.py (DRIFT_PERMANENTS).

Glynn's formula with every row sum formed afresh in x87 extended precision (numpy longdouble,
64-bit significands), each term split into two doubles and all of them added exactly with
math.fsum: the only errors left are the extended roundings of each term, some 1e-17 relative
after the cancellation of these matrices, below the double rounding of the printed value.

    .venv/bin/python bench/glynn_references.py            # every case, about a minute each
    .venv/bin/python bench/glynn_references.py haar 20    # one family at the given orders
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from test_permanents import DRIFT_CASES, drift_matrix  # noqa: E402

LOW_BITS = 13


def split_sum(terms):
    """The exact sum of longdouble terms as two doubles: its rounding and the rounded rest."""
    high = terms.astype(np.float64)
    low = (terms - high.astype(np.longdouble)).astype(np.float64)
    parts = np.concatenate([high, low]).tolist()
    total = math.fsum(parts)
    return [total, math.fsum(parts + [-total])]


def glynn_reference(a):
    n = a.shape[0]
    complex_entries = np.iscomplexobj(a)
    dtype = np.clongdouble if complex_entries else np.longdouble
    entries = a.astype(dtype)
    walked = n - 1  # column n - 1 keeps its + sign
    low_bits = min(LOW_BITS, walked)
    high_bits = walked - low_bits

    def signs(bits):
        codes = np.arange(1 << bits)[:, None]
        return np.where((codes >> np.arange(bits)[None, :]) & 1, -1, 1).astype(np.longdouble)

    low_signs = signs(low_bits)
    high_signs = signs(high_bits)
    # Row sums of the low columns for every low sign vector, and of column n-1; both in extended.
    low_sums = low_signs @ entries[:, :low_bits].T if low_bits else np.zeros((1, n), dtype)
    low_parity = np.prod(low_signs, axis=1)
    last = entries[:, n - 1]
    re, im = [], []
    for h in range(1 << high_bits):
        sums = low_sums + (high_signs[h] @ entries[:, low_bits:walked].T + last)[None, :]
        terms = np.prod(sums, axis=1) * (low_parity * np.prod(high_signs[h]))
        re += split_sum(terms.real if complex_entries else terms)
        if complex_entries:
            im += split_sum(terms.imag)
    scale = 2.0 ** (n - 1)
    return math.fsum(re) / scale, (math.fsum(im) / scale if complex_entries else 0.0)


def main():
    wanted = sys.argv[1:]
    for family, n, complex_entries in DRIFT_CASES:
        if wanted and (family != wanted[0] or (len(wanted) > 1 and str(n) not in wanted[1:])):
            continue
        re, im = glynn_reference(drift_matrix(family, n, complex_entries))
        print(f'    ("{family}", {n}, {complex_entries}): ({re!r}, {im!r}),', flush=True)


if __name__ == "__main__":
    main()
