#!/usr/bin/env bash
# Sets up a fresh machine, builds the optimised service and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target service
exec ./build/release/src/service "$@"
