#!/usr/bin/env python3
"""Writes the stream fuzzer's seed inputs into the folder given: archive streams of our own
making, in both input forms (wrapped by the target in raw and RLE blocks, and compressed by
Debian's zstd program into containers)."""
import os
import struct
import subprocess
import sys
import zlib


def entry(name, content, size=None, checksum=None):
    units = name.encode("utf-16-le") + b"\0\0"
    crc = zlib.crc32(content) or 1
    return (units + struct.pack("<QI", len(content) if size is None else size,
                                crc if checksum is None else checksum) + content)


def archive(entries, terminator=True):
    return b"".join(entries) + (b"\0\0" if terminator else b"")


def pattern(size, seed):
    out = bytearray()
    state = seed
    while len(out) < size:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out += bytes([65 + (state >> 16) % 26]) * (1 + (state >> 8) % 9)
    return bytes(out[:size])


ARCHIVES = {
    "terminator-only": archive([]),
    "one-entry": archive([entry("app.exe", pattern(3000, 1))]),
    "empty-and-crc-zero": archive([entry("app.exe", b"MZ"), entry("empty.dat", b""),
                                   entry("crc0.bin", bytes.fromhex("9d0ad96d"))]),
    "nested-names": archive([entry("app.exe", b"x" * 100),
                             entry("lib\\deep\\er\\a.dll", pattern(5000, 2)),
                             entry("\u00e9t\u00e9\\\u4e2d.txt", "unicode".encode())]),
    "piece-edges": archive([entry("a", b"a" * 32767), entry("b", pattern(32768, 3)),
                            entry("c", pattern(32769, 4))]),
    "name-1023": archive([entry("n" * 1023, b"limit")]),
    "name-1024": archive([entry("n" * 1024, b"over")]),
    "no-terminator": archive([entry("app.exe", b"abc")], terminator=False),
    "size-beyond": archive([entry("app.exe", b"abc", size=1 << 40)]),
    "size-short": archive([entry("app.exe", pattern(400, 5), size=100)]),
}


def zstd(data, options):
    return subprocess.run(["zstd", "-q", "-c"] + options, input=data, check=True,
                          capture_output=True).stdout


def block_frame(content, block_sizes, checksum_flag=False):
    """A frame of the block sizes given (the last one takes the rest), window 2^27: raw
    blocks, and RLE blocks where a block's bytes are all the same. With the checksum flag
    set the frame ends where its checksum would begin."""
    frame = struct.pack("<I", 0xFD2FB528) + bytes([0x04 if checksum_flag else 0x00,
                                                    (27 - 10) << 3])
    position = 0
    for i, size in enumerate(block_sizes + [len(content)]):
        size = min(size, len(content) - position)
        last = i == len(block_sizes) or position + size == len(content)
        data = content[position:position + size]
        rle = size > 1 and data == data[:1] * size
        frame += struct.pack("<I", (size << 3) | (2 if rle else 0) | int(last))[:3]
        frame += data[:1] if rle else data
        position += size
        if last:
            return frame


def container(frame):
    return b"QZY" + frame + b"\0\0" + struct.pack("<Q", len(frame) + 5)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    seeds = {}
    for name, data in ARCHIVES.items():
        for layout in (0x00, 0x1B, 0x26, 0x7A):
            seeds[f"wrapped-{name}-{layout:02x}"] = bytes([1, layout]) + data
        seeds[f"zstd-{name}"] = b"\0" + container(zstd(data, ["-3", "--no-check"]))
    big = archive([entry("app.exe", pattern(300000, 6)), entry("zeros.bin", bytes(400000))])
    for label, options in {"level1": ["-1"], "level19-check": ["-19", "--check"],
                           "long": ["-9", "--long=27", "--no-check"]}.items():
        seeds[f"zstd-big-{label}"] = b"\0" + container(zstd(big, options))
    seeds["zstd-big-cut"] = seeds["zstd-big-level1"][: len(seeds["zstd-big-level1"]) // 2]
    # A content piece ends exactly where a full output window ends, and the call that filled
    # that window took in the last block (RLE: the content's last zero and the terminator):
    # the terminator is still held by the decoder, though all input is consumed. The frame
    # is cut before its checksum, so the decoder keeps no input byte back to say so.
    straddle = archive([entry("a", pattern(131055, 7) + b"\0")])
    seeds["raw-window-end"] = b"\0QZY" + block_frame(straddle, [131071], checksum_flag=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
