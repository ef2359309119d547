#!/usr/bin/env bash
# Sets up a fresh machine, builds everything, and runs all tests under ASan+UBSan, the suites
# that start threads under ThreadSanitizer, the fuzz targets briefly, and the release build.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

# The suites that start threads, again under ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

if [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs"
  ./scripts/run-fuzzers.sh 30
fi

cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
