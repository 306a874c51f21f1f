#!/usr/bin/env bash
# Builds onefile-pack and onefile-build with clang, AddressSanitizer, UndefinedBehaviorSanitizer
# and the standard library's assertions into build/asan-tools/bin, from the same CMake
# project as the regular toolkit. tests/host/sanitized_tools_test.cpp runs them; they write
# executables from the target build's runtime (scripts/build.sh first).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/asan-tools"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
flags+=" -D_GLIBCXX_ASSERTIONS"

# The tests that use these tools may start side by side: one builds, the others wait for it
# and then find the build up to date.
mkdir -p "$root/build"
exec 9>"$root/build/asan-tools.lock"
flock 9

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DONEFILE_TARGET_BUILD_DIR="$root/build/target" \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/bin" >/dev/null
cmake --build "$build" --target onefile-pack onefile-build >/dev/null
