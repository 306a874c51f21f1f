#!/usr/bin/env bash
# Writes the release of the current commit into DIR: onefile-<version>-linux-x86_64.tar.gz
# (the static Linux tools), onefile-<version>-windows-x86_64.zip (the Windows tools, no DLLs
# needed), each with the runtime, the application header and the CMake package; the Debian
# package onefile_<version>_amd64.deb; and SHA256SUMS. Installs what is missing and builds
# first, as the README's commands do. Two runs on one commit give the same bytes: every
# time is the last commit's (or $SOURCE_DATE_EPOCH), owners and order are fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 1 ]; then
  echo "usage: scripts/release.sh DIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

version=$("$root/build/bin/onefile-pack" --version | cut -d' ' -f2)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
linux=onefile-$version-linux-x86_64
windows=onefile-$version-windows-x86_64
deb=onefile_${version}_amd64.deb

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$root/build/host" --prefix "$stage/$linux" --strip >/dev/null
cmake --install "$root/build/target" --prefix "$stage/$windows" >/dev/null
# Modes from the install rules alone, whatever the umask made of the folders.
chmod -R u+rwX,go+rX,go-w "$stage"

tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -C "$stage" -cf - "$linux" | gzip -9 -n >"$out/$linux.tar.gz"

# A zip for Windows users: names in byte order, folders before what they hold, every entry
# dated at the commit (zip times are local times without a zone: read here as UTC).
python3 - "$stage" "$windows" "$out/$windows.zip" "$epoch" <<'PY'
import os, sys, time, zipfile
stage, top, archive, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip dates start in 1980
names = []
for folder, dirs, files in os.walk(os.path.join(stage, top)):
    relative = os.path.relpath(folder, stage)
    names.append(relative + "/")
    names.extend(os.path.join(relative, name) for name in files)
with zipfile.ZipFile(archive, "w") as zip_file:
    for name in sorted(names):
        entry = zipfile.ZipInfo(name, date_time=stamp)
        entry.create_system = 0
        if name.endswith("/"):
            entry.external_attr = 0x10
            zip_file.writestr(entry, b"")
        else:
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(stage, name), "rb") as source:
                zip_file.writestr(entry, source.read(), compresslevel=9)
PY

(cd "$root/build/host" && SOURCE_DATE_EPOCH=$epoch cpack -G DEB -B "$stage/deb" >/dev/null)
cp "$stage/deb/$deb" "$out/$deb"

(cd "$out" && sha256sum "$linux.tar.gz" "$windows.zip" "$deb" >SHA256SUMS)
echo "onefile $version release in $out:"
(cd "$out" && ls -l "$linux.tar.gz" "$windows.zip" "$deb" SHA256SUMS)
