#!/usr/bin/env bash
# The README's test command: installs what is missing, builds everything and runs every
# host and Windows-side test through ctest under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
. "$root/scripts/wine-env.sh"
wine_env_start "$root"
status=0
ctest --test-dir "$root/build/target" --output-on-failure -j 2 || status=1
ctest --test-dir "$root/build/host" --output-on-failure -j 2 || status=1
exit $status
