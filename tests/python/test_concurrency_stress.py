"""N threads x seeded sequences of long calls, setters, cancels and Ctrl-Cs on shared and private
objects, every answer checked against a plain model (concurrency_stress.py). Each run of sequences is
a worker subprocess, so that a crash or a hang is a finding naming its seed:index; replay one with

    python tests/python/concurrency_stress.py SEED:INDEX

Environment: ORBANDILE_STRESS_COUNT sequences (scripts/fuzz.sh runs many more under the
sanitizers), from ORBANDILE_FUZZ_SEED; ORBANDILE_STRESS_JOBS worker processes at once."""
import os

from concurrency_stress import campaign

COUNT = int(os.environ.get("ORBANDILE_STRESS_COUNT", "24"))
SEED = int(os.environ.get("ORBANDILE_FUZZ_SEED", "0"))
JOBS = int(os.environ.get("ORBANDILE_STRESS_JOBS", "2"))


def test_concurrent_sequences_follow_the_model():
    ran, findings, sigints, seen = campaign(SEED, COUNT, JOBS)
    print(f"{ran} sequences run, {sigints} Ctrl-C sent, {dict(seen)}, {len(findings)} findings (seed {SEED})")
    assert ran == COUNT
    assert not findings, f"{len(findings)} of {ran} sequences failed:\n\n" + "\n\n".join(findings[:5])
