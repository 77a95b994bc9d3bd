#!/usr/bin/env bash
# Builds the configuration record's tests with ThreadSanitizer into build/tsan and runs them: the
# record is written from Python while calls on other threads read it. The whole library is not
# built this way (its tests take hours under the thread sanitizer); this target is small.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mkdir -p build/tsan
g++ -std=c++20 -O1 -g -fsanitize=thread -Isrc -Itests/cpp tests/cpp/runtime/config_test.cpp \
    src/runtime/config.cpp src/runtime/parallel.cpp src/runtime/calls/cancel.cpp \
    src/runtime/calls/process_exit.cpp -lgtest -lgtest_main -pthread \
    -o build/tsan/config_tests
# A forked child has none of its parent's other threads, which the sanitizer counts as leaked.
TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0 build/tsan/config_tests
