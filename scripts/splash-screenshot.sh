#!/usr/bin/env bash
# Saves the default splash window, as the splash test sees it under Xvfb, to docs/splash.png
# (the user guide shows it). Run after scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/wine-env.sh"
wine_env_start "$root"
ONEFILE_SPLASH_SCREENSHOT="$root/docs/splash.png" \
  "$root/build/bin/e2e_splash_test" \
  --gtest_filter=Splash.WindowShowsTheImageUntilTheChildDeletesTheFeedbackFile
