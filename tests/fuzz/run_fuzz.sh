#!/usr/bin/env bash
# run_fuzz.sh CLANGXX TARGET.cpp SRC_DIR WORK_DIR RUNS: builds the target with libFuzzer and
# AddressSanitizer, then runs it for RUNS inputs from a fixed seed.
set -euo pipefail
cxx=$1 target=$2 src=$3 work=$4 runs=$5
mkdir -p "$work/corpus"
sources=$(sed -n 's|^// fuzz-sources:||p' "$target" | head -1)
args=()
for s in $sources; do args+=("$src/$s"); done
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DQT_NO_KEYWORDS -I"$src" $(pkg-config --cflags Qt6Core) -fPIC \
  "$target" "${args[@]}" $(pkg-config --libs Qt6Core) -o "$work/fuzzer"
seeds="$(dirname "$target")/seeds/$(basename "$target" .cpp)"
corpus=("$work/corpus")
[ -d "$seeds" ] && corpus+=("$seeds")
"$work/fuzzer" -seed=1 -runs="$runs" -max_len=4096 "${corpus[@]}"
