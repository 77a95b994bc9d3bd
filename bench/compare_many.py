"""Runs the same Google Benchmark cases of several orbandile_bench binaries in turn, as
bench/compare.py does for two, and prints for each the lowest CPU time of all its repetitions:
on a shared machine other work only ever adds time, so the lowest is the least disturbed.

Usage: python3 bench/compare_many.py BASE,OTHER[,...] FILTER ROUNDS REPETITIONS

Ratios are to the first binary's time; the median ratios follow for comparison.
"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from compare import listed  # noqa: E402


def times(binary, name, repetitions):
    exact = "^" + re.sub(r"([.^$|()\[\]{}*+?\\])", r"\\\1", name) + "$"
    out = subprocess.run([binary, f"--benchmark_filter={exact}",
                          f"--benchmark_repetitions={repetitions}", "--benchmark_min_time=0.1",
                          "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    runs = [r for r in json.loads(out)["benchmarks"] if r.get("run_type") == "iteration"]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[runs[0]["time_unit"]]
    return [r["cpu_time"] * scale for r in runs]


def main():
    binaries = sys.argv[1].split(",")
    pattern, rounds, repetitions = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    print("case", *[os.path.basename(b) for b in binaries], sep="\t", flush=True)
    for name in listed(binaries[0], pattern):
        runs = [[] for _ in binaries]
        for _ in range(rounds):
            for i, binary in enumerate(binaries):
                runs[i] += times(binary, name, repetitions)
        lowest = [min(r) for r in runs]
        medians = [sorted(r)[len(r) // 2] for r in runs]
        print(name, "min", *[f"{x:.4g}" for x in lowest],
              *[f"{x / lowest[0]:.3f}" for x in lowest[1:]],
              "| median", *[f"{x / medians[0]:.3f}" for x in medians[1:]], sep="\t", flush=True)


if __name__ == "__main__":
    main()
