#!/usr/bin/env bash
# Builds fuzz targets with clang into build/fuzz and runs a bounded campaign of each, side by
# side (a campaign keeps one core busy):
#   fuzz/run.sh [SECONDS] [TARGET...]   (default 60 seconds; every target)
#   stream_fuzz  the runtime's payload stream reader and archive walk; seeds by make_seeds.py
#   image_fuzz   the toolkit's readers of executables and payloads; seeds by
#                make_image_seeds.py, images that the host build's onefile-build writes
# Each target's corpus grows in build/fuzz/campaigns/TARGET/corpus from run to run; seeds
# are made afresh. A crash, a leak or a mismatch leaves its input in
# build/fuzz/campaigns/TARGET/artifacts and makes the script fail; repeat it with
# build/fuzz/TARGET FILE. Each campaign's output follows a line "== TARGET ==" once all
# have ended. A small quarantine keeps AddressSanitizer from unmapping the decoders' large
# windows on every input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
targets=("${@:2}")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(stream_fuzz image_fuzz)
fi
build="$root/build/fuzz"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=8}"
# Seeds first, so that no campaign is left running when making them fails.
declare -A max_len
for target in "${targets[@]}"; do
  work="$build/campaigns/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  case "$target" in
    stream_fuzz)
      python3 "$root/fuzz/make_seeds.py" "$work/seeds"
      max_len[$target]=65536 ;;
    image_fuzz)
      python3 "$root/fuzz/make_image_seeds.py" "$work/seeds" "$root/build/bin"
      max_len[$target]=1048576 ;;
  esac
done
pids=()
for target in "${targets[@]}"; do
  work="$build/campaigns/$target"
  "$build/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "$work/seeds" >"$work/output.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
  echo "== ${targets[$i]} =="
  cat "$build/campaigns/${targets[$i]}/output.log"
done
exit "$status"
