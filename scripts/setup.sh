#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian bookworm machine, as root.
# Safe to run again: packages already present are skipped by apt, and the target zstd and
# libdeflate libraries are built only when they are missing from the cache folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
zstd_version=1.5.4+dfsg2-5
libdeflate_version=1.14-1

packages=(
  cmake make ninja-build pkg-config
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth imagemagick icoutils osslsigncode openssl
  libz-mingw-w64-dev googletest
  libzstd-dev zlib1g-dev nettle-dev libgtest-dev libcli11-dev zstd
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

# The target libraries come from Debian's own sources, pinned to the bookworm release and
# built as static MinGW libraries. The security suite's source is not always published, so
# versions are named explicitly.
ensure_deb_src() {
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
}

# Unpacks the original source tarball of Debian source package $1 at version $2 into
# $deps/$3.tmp.
fetch_source() {
  ensure_deb_src
  rm -rf "$deps/$3-src" "$deps/$3.tmp"
  mkdir -p "$deps/$3-src" "$deps/$3.tmp"
  (cd "$deps/$3-src" && apt-get source -qq --download-only "$1=$2" >/dev/null)
  tarball=$(ls "$deps/$3-src/$1"_*.orig.tar.* | head -n 1)
  tar -xf "$tarball" -C "$deps/$3.tmp" --strip-components=1
}

if [ ! -f "$deps/zstd/lib/libzstd.a" ]; then
  fetch_source libzstd "$zstd_version" zstd
  make -s -C "$deps/zstd.tmp/lib" -j"$(nproc)" libzstd.a \
    CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar \
    ZSTD_LEGACY_SUPPORT=0 >/dev/null
  rm -rf "$deps/zstd" && mv "$deps/zstd.tmp" "$deps/zstd"
fi

# libdeflate 1.14 has a plain Makefile, which names the MinGW static library
# libdeflatestatic.lib; the runtime links it under the usual name.
if [ ! -f "$deps/libdeflate/libdeflate.a" ]; then
  fetch_source libdeflate "$libdeflate_version" libdeflate
  make -s -C "$deps/libdeflate.tmp" -j"$(nproc)" libdeflatestatic.lib \
    CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar >/dev/null
  cp "$deps/libdeflate.tmp/libdeflatestatic.lib" "$deps/libdeflate.tmp/libdeflate.a"
  rm -rf "$deps/libdeflate" && mv "$deps/libdeflate.tmp" "$deps/libdeflate"
fi
