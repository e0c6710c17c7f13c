#!/usr/bin/env bash
# Builds the fuzzer and runs it for the given number of seconds (default
# 60), seeded with the inputs of the end-to-end cases.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
corpus=build/fuzz/corpus
mkdir -p "$corpus"
for input in tests/cases/*/work/in.txt; do
  name=$(basename "$(dirname "$(dirname "$input")")")
  cp "$input" "$corpus/seed_$name"
done
cd build/fuzz
./fuzz/job_fuzzer -max_total_time="$seconds" -max_len=512 -timeout=10 \
  -dict=../../fuzz/dict.txt -print_final_stats=1 corpus 2>&1 | grep -av "^zundervik: "
