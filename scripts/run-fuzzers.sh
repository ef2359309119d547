#!/usr/bin/env bash
# Runs every built fuzz target for the given number of seconds (default 30), each on a copy
# of its seed corpus, and fails on the first crash, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  name=${name#fuzz_}
  work=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$work/"
  fi
  echo "== fuzzing $name for ${seconds}s"
  # The fuzzer's progress lines go to a file; on a finding its tail is shown. Without
  # -print_funcs=0 the symbolizer child writes into a closed pipe at exit and the run ends
  # with "pure virtual method called" after the stats.
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_funcs=0 "$work" > "$work.log" 2>&1; then
    tail -n 80 "$work.log"
    echo "== fuzz target $name failed"
    exit 1
  fi
  tail -n 1 "$work.log"
  rm -rf "$work" "$work.log"
done
