#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian bookworm machine, as root.
# Safe to run again: packages already present are skipped by apt, and the target zstd
# library is built only when it is missing from the cache folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
zstd_version=1.5.4+dfsg2-5

packages=(
  cmake make ninja-build pkg-config
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth imagemagick icoutils osslsigncode openssl
  libz-mingw-w64-dev googletest
  libzstd-dev zlib1g-dev libgtest-dev libcli11-dev zstd
  clang libclang-rt-14-dev
  dpkg-dev python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# zstd for the target: Debian's own source, pinned to the bookworm release, built as a
# static MinGW library. The security suite's source is not always published, so the
# version is named explicitly.
if [ ! -f "$deps/zstd/lib/libzstd.a" ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    cat > /etc/apt/sources.list.d/debian-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt-get update -qq
  fi
  rm -rf "$deps/zstd-src"
  mkdir -p "$deps/zstd-src"
  (cd "$deps/zstd-src" && apt-get source -qq --download-only "libzstd=$zstd_version" >/dev/null)
  tarball=$(ls "$deps"/zstd-src/libzstd_*.orig.tar.* | head -n 1)
  rm -rf "$deps/zstd.tmp" && mkdir -p "$deps/zstd.tmp"
  tar -xf "$tarball" -C "$deps/zstd.tmp" --strip-components=1
  make -s -C "$deps/zstd.tmp/lib" -j"$(nproc)" libzstd.a \
    CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar \
    ZSTD_LEGACY_SUPPORT=0 >/dev/null
  rm -rf "$deps/zstd" && mv "$deps/zstd.tmp" "$deps/zstd"
fi
