#!/usr/bin/env bash
# Checks the include rule between the areas and the formatting, builds everything and runs every
# test: the C++ tests, the same tests under the sanitizers, and the Python tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
python3 scripts/check_includes.py
bash scripts/setup.sh --tests
bash scripts/check_format.sh
bash scripts/build.sh --asan
jobs=${ORBANDILE_JOBS:-$(nproc)}
# The C++ tests run in a shuffled order, so that a test that depends on what another leaves behind
# fails the day it is written. ORBANDILE_TEST_SEED=<seed> (1 to 99999) replays an order.
seed=${ORBANDILE_TEST_SEED:-$((RANDOM % 99999 + 1))}
echo "test.sh: C++ tests in shuffled order, seed $seed (ORBANDILE_TEST_SEED=$seed replays it)"
export GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed
# A test that hangs fails, with what it printed, instead of holding the run until CI gives up.
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 1200
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 1200
.venv/bin/python -m pytest -q tests/python
