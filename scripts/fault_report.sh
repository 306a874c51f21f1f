#!/usr/bin/env bash
# Runs the fault suite once (ctest -R '^fault/' in build/host; build first with
# scripts/build.sh) and writes docs/faults.md from the rows its tests report. Uses the
# caller's Wine environment when WINEPREFIX is set, else starts one as the test command does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
report="$root/build/fault-report.jsonl"
rm -f "$report"
if [ -z "${WINEPREFIX:-}" ]; then
  . "$root/scripts/wine-env.sh"
  wine_env_start "$root"
fi
start=$(date +%s)
status=0
ONEFILE_FAULT_REPORT="$report" ctest --test-dir "$root/build/host" -R '^fault/' \
  --output-on-failure || status=1
seconds=$(($(date +%s) - start))
python3 "$root/scripts/fault_table.py" "$report" --date "$(date -u +%Y-%m-%d)" \
  --seconds "$seconds" >"$root/docs/faults.md"
exit $status
