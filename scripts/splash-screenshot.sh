#!/usr/bin/env bash
# Saves the splash windows, as the splash tests see them under Xvfb, to docs/ (the user guide
# shows them): the default window (splash.png), the progress bar of a first start held at a
# file (splash-progress.png) and the application's line of text (splash-text.png). Run after
# scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/wine-env.sh"
wine_env_start "$root"
ONEFILE_SPLASH_SCREENSHOT="$root/docs/splash.png" \
  ONEFILE_PROGRESS_SCREENSHOT="$root/docs/splash-progress.png" \
  ONEFILE_TEXT_SCREENSHOT="$root/docs/splash-text.png" \
  "$root/build/bin/e2e_splash_test" \
  --gtest_filter='Splash.WindowShowsTheImageUntilTheChildDeletesTheFeedbackFile:Splash.ProgressBar*:Splash.ApplicationText*'
