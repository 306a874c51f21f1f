#!/usr/bin/env python3
"""Writes the image fuzzer's seed inputs into the folder given: payload files of make_seeds.py's
archives (compressed by Debian's zstd program, windows no larger than the archive), the
executables that onefile-build in the bin folder given writes around them, and of each
executable a hollow copy that keeps only what the toolkit's readers look at, so that
mutations land there."""
import os
import struct
import subprocess
import sys
import tempfile

import make_seeds

# make_seeds.py's archives whose payloads are built into executables.
BUILT = ["one-entry", "empty-and-crc-zero", "nested-names", "piece-edges", "no-terminator",
         "size-short"]


def hollow(image):
    """The image's headers and section table, then the file data of the sections holding the
    import table and the payload, each cut to its virtual size; other sections lose their
    file data."""
    pe, = struct.unpack_from("<I", image, 0x3C)
    count, = struct.unpack_from("<H", image, pe + 6)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    optional = pe + 24
    imports, = struct.unpack_from("<I", image, optional + 112 + 8)
    table = optional + optional_size
    out = bytearray(image[:table + 40 * count])
    for i in range(count):
        entry = table + 40 * i
        name = image[entry:entry + 8].rstrip(b"\0")
        virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", image, entry + 8)
        if name == b".payload" or address <= imports < address + raw_size:
            size = min(virtual_size, raw_size)
            struct.pack_into("<II", out, entry + 16, size, len(out))
            out += image[raw_offset:raw_offset + size]
        else:
            struct.pack_into("<II", out, entry + 16, 0, 0)
    return bytes(out)


def container_of(archive, options):
    """A container whose frame gives the archive's size, so that its window is no larger."""
    return make_seeds.container(
        make_seeds.zstd(archive, ["-3", f"--stream-size={len(archive)}"] + options))


def main():
    folder, bin_dir = sys.argv[1], sys.argv[2]
    build = os.path.join(bin_dir, "onefile-build")
    if not os.path.exists(build):
        sys.exit(f"make_image_seeds.py: no {build}: build the toolkit first (scripts/build.sh)")
    os.makedirs(folder, exist_ok=True)
    seeds = {}
    with tempfile.TemporaryDirectory(prefix="image-seeds-") as work:
        payloads = {name: container_of(make_seeds.ARCHIVES[name], ["--no-check"]) for name in BUILT}
        payloads["one-entry-check"] = container_of(make_seeds.ARCHIVES["one-entry"], ["--check"])
        for name, payload in payloads.items():
            seeds[f"payload-{name}"] = payload
            path = os.path.join(work, name + ".payload")
            with open(path, "wb") as out:
                out.write(payload)
            exe = os.path.join(work, name + ".exe")
            subprocess.run([build, "--payload", path, "--output", exe, "--no-splash",
                            "--target-spec", "{TEMP}\\seed"], check=True, capture_output=True)
            with open(exe, "rb") as built:
                image = built.read()
            seeds[f"image-{name}"] = image
            seeds[f"hollow-{name}"] = hollow(image)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
