#!/usr/bin/env bash
# Builds both halves of the tree: the Windows runtime and tests (build/target) first, since
# the host tools link executables from it, then the host tools and tests (build/host).
# The toolkit ends up in build/bin.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

cmake -S "$root" -B "$root/build/target" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DONEFILE_ZSTD_DIR="$root/.deps/zstd/lib" \
  -DONEFILE_DEFLATE_DIR="$root/.deps/libdeflate" >/dev/null
cmake --build "$root/build/target" -j "$jobs"

# The host tools are the released ones: static, for any x86-64 Linux.
cmake -S "$root" -B "$root/build/host" -G Ninja \
  -DONEFILE_TARGET_BUILD_DIR="$root/build/target" -DONEFILE_STATIC_TOOLS=ON \
  -DONEFILE_ZSTD_DIR="$root/.deps/zstd/lib" \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$root/build/bin" >/dev/null
cmake --build "$root/build/host" -j "$jobs"
