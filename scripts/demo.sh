#!/usr/bin/env bash
# The README's main command: installs what is missing, builds everything, packs the demo
# application into one executable and starts it twice under Wine, timing both starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

app="$root/build/demo/app"
rm -rf "$app" && mkdir -p "$app"
cp "$root/build/target/demo/onefile-demo-app.exe" "$app/Demo.exe"
cp -r "$root/demo/app/data" "$app/data"
"$root/build/bin/onefile-build" --app-dir "$app" --main Demo.exe --output "$root/build/demo/demo.exe"

. "$root/scripts/wine-env.sh"
wine_env_start "$root"
# The demo unpacks into a folder of its own, {CACHE_DIR}\demo\<release digits>; start from
# an empty one so the first start is a real first start.
rm -rf "$WINEPREFIX/drive_c/users/$(whoami)/AppData/Local/demo"
for run in first second; do
    echo "== $run start: wine build/demo/demo.exe hello \"two words\""
    start=$(date +%s.%N)
    status=0
    wine "$root/build/demo/demo.exe" hello "two words" || status=$?
    end=$(date +%s.%N)
    awk -v run="$run" -v status="$status" -v start="$start" -v end="$end" \
        'BEGIN { printf "== %s start: exit code %d, %.2f s\n", run, status, end - start }'
done
