#!/usr/bin/env bash
# Checks the include rule between the areas, the file-scope names of the files compiled in
# batches, and the formatting, builds everything and runs every test: the C++ tests, the same
# tests under the sanitizers, and the Python tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
python3 scripts/check_includes.py
python3 scripts/check_unity_names.py
bash scripts/setup.sh --tests
bash scripts/check_format.sh
# The Python tests need only the module and keep about one core busy for minutes: they start as
# soon as it is built, and the rest of the C++ builds and tests run beside them. Job control gives
# them a process group of their own, where SIGINT keeps its default instead of being ignored as in
# other background commands.
bash scripts/build.sh --module
python_log=build/python_tests.log
set -m
.venv/bin/python -m pytest -q tests/python </dev/null >"$python_log" 2>&1 &
python_tests=$!
set +m
trap 'kill -- -"$python_tests" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The builds and the C++ tests take only what the Python tests leave: their Ctrl-C and timer tests
# answer within bounds meant for a machine that is not compiling, and failed now and then beside a
# build at the same priority.
jobs=${ORBANDILE_JOBS:-$(nproc)}
# The C++ tests run in a shuffled order, so that a test that depends on what another leaves behind
# fails the day it is written. ORBANDILE_TEST_SEED=<seed> (1 to 99999) replays an order.
seed=${ORBANDILE_TEST_SEED:-$((RANDOM % 99999 + 1))}
echo "test.sh: C++ tests in shuffled order, seed $seed (ORBANDILE_TEST_SEED=$seed replays it)"
export GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed
# A failure here still waits for the Python tests and shows what they printed.
cpp_status=0
{
    nice -n 10 bash scripts/build.sh &&
        # A test that hangs fails, with what it printed, instead of holding the run until CI
        # gives up.
        nice -n 10 ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 1200 &&
        nice -n 10 bash scripts/build.sh --sanitized &&
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            nice -n 10 ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 1200
} || cpp_status=$?
python_status=0
wait "$python_tests" || python_status=$?
trap - EXIT INT TERM
cat "$python_log"
if ((cpp_status)); then
    echo "test.sh: the C++ builds or tests failed (status $cpp_status)" >&2
    exit "$cpp_status"
fi
exit "$python_status"
