#!/usr/bin/env bash
# Builds tests with ThreadSanitizer and runs them. The configuration record's, into build/tsan:
# the record is written from Python while calls on other threads read it. The task fan-out's
# (Parallel: thread starts, forks, holds) and the steals of Gurvits' estimate (StealableRange, the
# contended and the forced steals), against the library built for the sanitizer (ORBANDILE_TSAN)
# in BUILD_DIR, configured here where it is not yet (fuzz.sh gives its module's, whose library is
# built already). The whole library's tests are not run this way (they take hours under the
# thread sanitizer); these take minutes.
#
#   scripts/tsan.sh [BUILD_DIR]      (default build/tsan-tests)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mkdir -p build/tsan
g++ -std=c++20 -O1 -g -fsanitize=thread -Isrc -Itests/cpp tests/cpp/runtime/config_test.cpp \
    src/runtime/config.cpp src/runtime/parallel.cpp src/runtime/calls/cancel.cpp \
    src/runtime/calls/process_exit.cpp src/runtime/calls/thread_start.cpp -lgtest -lgtest_main -pthread \
    -o build/tsan/config_tests
# A forked child has none of its parent's other threads, which the sanitizer counts as leaked.
TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0 build/tsan/config_tests

library=${1:-build/tsan-tests}
if [ ! -f "$library/CMakeCache.txt" ]; then
    # -O1 as the other sanitized builds.
    cmake -S . -B "$library" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
        -DORBANDILE_TSAN=ON -DORBANDILE_PYTHON=OFF -DORBANDILE_TESTS=OFF -DORBANDILE_BENCH=OFF \
        >/dev/null
fi
cmake --build "$library" -j "${ORBANDILE_JOBS:-4}" --target orbandile_tsan_tests
# Some two minutes on two cores or eight, most of it the forced steals' complex matrices.
TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0 "$library/orbandile_tsan_tests" \
    --gtest_filter='Parallel.*:StealableRange.*:Gurvits.*Steals*:Table/GurvitsRecordedBits.SameBitsWithStolenSamples/*'
