#!/usr/bin/env bash
# Builds the stream fuzzer with clang into build/fuzz and runs a bounded campaign:
#   fuzz/run.sh [SECONDS]   (default 60)
# The corpus grows in build/fuzz/corpus from run to run; seeds are made afresh by
# make_seeds.py. A crash or a mismatch leaves its input in build/fuzz/artifacts and makes
# the script fail; repeat it with build/fuzz/stream_fuzz FILE. A small quarantine keeps
# AddressSanitizer from unmapping the decoder's large windows on every input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build/fuzz"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" >/dev/null
python3 "$root/fuzz/make_seeds.py" "$build/seeds"
mkdir -p "$build/corpus" "$build/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=8}"
exec "$build/stream_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus" "$build/seeds"
