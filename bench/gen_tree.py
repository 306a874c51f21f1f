#!/usr/bin/env python3
"""Synthetic application tree shaped like the payload the bootstrap is built for.

Full size (--scale 1): 3780 files of which 36 are empty, 2,468,271,220 bytes in all, the
largest 325,505,369 bytes; names of up to 85 characters with up to 6 separators; content
that zstd -9 --long=27 packs to about 58% of its size.

Sizes: the 3744 non-empty sizes of the full tree are the quantiles of a log-normal
distribution whose two parameters are solved so that the largest and the total match the
figures above (median about 23 KB, a long tail of a few files above 50 MB). At scale s the
tree keeps round(3780 s) files (round(36 s) of them empty, at least one): the non-empty
ones are every (1/s)-th size of the full tree by rank, then rescaled so that the total is
s times the full total. The mean file size, and with it the balance between per-file and
per-byte costs, stays the full tree's.

Content: 64 KiB chunks of four kinds, chosen by each file's type:
  media  random bytes (already compressed textures, audio, video);
  data   bytes of ~7 bits of entropy, each base chunk reused 3 times with 10% of its
         bytes changed;
  code   ~6.5 bits, reused 4 times, 8% changed;
  text   ~4.5 bits, reused 8 times, 4% changed.
The reuse gives zstd short matches every 10 to 25 bytes, so decoding runs at the speed of
real binaries (a few hundred MB/s), not at memcpy speed as it would for plain repeats.
Large archives (.pak) mix all four; their share of media is solved so that the whole
tree packs to the target ratio.

The small-file profile (--profile small) is shaped like an interpreter with its package
tree instead: at full size 3200 files of 1 KB to 200 KB under names such as
lib/python3.11/site-packages/<package>/<module>/.../<name>.py, folders up to 10 deep, and
one large executable. File sizes follow a Pareto law of exponent 0.75 cut to that range
(median about 2.5 KB, mean about 8 KB); the executable is the benchmark's application
with 48 MB of code-like bytes appended, which Windows loads without reading. A scale s
keeps round(3200 s) files and 48 s MB (at least 4 MB) of appended bytes.

Everything derives from --seed: the same profile, scale and seed give the same bytes.
"""

import argparse
import json
import math
import os
import random
import shutil
import sys
import time
from statistics import NormalDist

GENERATOR_VERSION = 2

FULL_FILES = 3780
FULL_EMPTY = 36
FULL_TOTAL = 2468271220
FULL_LARGEST = 325505369
NAME_LIMIT = 85
SEPARATOR_LIMIT = 6

PROFILES = ("default", "small")
SMALL_FILES = 3200
SMALL_SMALLEST = 1000
SMALL_LARGEST = 200_000
SMALL_PARETO = 0.75
SMALL_DEPTH = 10  # separators in a name, at most
SMALL_EXE_EXTRA = 48_000_000
SMALL_ROOT = "lib/python3.11/site-packages"
TARGET_RATIO = 1420161187 / 2468271220

CHUNK = 65536
# Packed size over content size of each kind at zstd -9 --long=27, measured on this
# generator's output; used only to solve the archives' mix.
KIND_RATIO = {"media": 1.0, "data": 0.543, "code": 0.42, "text": 0.20}
KIND_SHAPE = {  # entropy bits, uses of one base chunk, share of bytes changed per use
    "data": (7.0, 3, 0.10),
    "code": (6.5, 4, 0.08),
    "text": (4.5, 8, 0.04),
}

# File types per size band: (extension, weight, kind); kind "mix" is the archive mix.
BANDS = [
    (16 << 20, [(".pak", 1, "mix")]),
    (1 << 20, [(".dll", 40, "code"), (".pak", 30, "mix"), (".bik", 10, "media"),
               (".dat", 20, "data")]),
    (64 << 10, [(".dll", 30, "code"), (".png", 15, "media"), (".dat", 25, "data"),
                (".json", 30, "text")]),
    (0, [(".json", 20, "text"), (".xml", 10, "text"), (".lua", 15, "text"),
         (".cfg", 10, "text"), (".png", 8, "media"), (".ogg", 4, "media"),
         (".dat", 15, "data"), (".dll", 18, "code")]),
]

MAIN_NAME = "FarrowdinClient.exe"
WORDS = (
    "assets data bin locales plugins shaders textures audio music voice ui fonts maps "
    "zones characters creatures environment forest desert coast mountains interiors "
    "effects particles lod0 lod1 lod2 common shared core engine runtime scripts config "
    "quests items weapons armor icons cursors cinematics region_north region_south "
    "terrain water sky props buildings vendor lib cache"
).split()
STEMS = (
    "main base detail normal albedo rough mask index table layout widget panel "
    "button frame border glyph atlas bank mixer stream loader render physics net "
    "input save profile locale strings dialogue events spawn nav mesh anim skel "
    "rig blend clip cue bus zone chunk tile patch grass rock tree leaf bark"
).split()


PACKAGE_WORDS = (
    "numpy scipy pandas requests urllib3 certifi idna charset yaml jinja2 markupsafe click "
    "attrs pluggy packaging pyparsing six dateutil pytz tzdata lxml pillow cryptography "
    "cffi pycparser grpc protobuf google botocore boto3 jmespath wrapt zipp rich pygments "
    "tqdm sqlalchemy greenlet psutil setuptools pip wheel tomli"
).split()
MODULE_WORDS = (
    "core io api util utils lib ext impl internal compat base tests data linalg fft random "
    "ma polynomial typing plugins backends formats codecs parsers writers readers models "
    "schema handlers contrib vendor tools cli http auth crypto hazmat bindings openssl"
).split()
SMALL_TYPES = [(".py", 38, "text"), (".pyc", 30, "code"), (".json", 8, "text"),
               (".pyi", 6, "text"), (".txt", 4, "text"), (".dat", 4, "data"),
               (".pyd", 6, "code"), (".dll", 4, "code")]


def log_normal_sizes(count, total, largest):
    """count ascending sizes a*exp(b*z_i) over normal quantiles z_i with the given
    largest and (before rounding) total."""
    z = [NormalDist().inv_cdf((i + 0.5) / count) for i in range(count)]
    top = z[-1]
    wanted = total / largest
    low, high = 0.01, 20.0
    for _ in range(200):
        b = (low + high) / 2
        if sum(math.exp(b * (x - top)) for x in z) > wanted:
            low = b
        else:
            high = b
    return [largest * math.exp(b * (x - top)) for x in z]


def fit_total(sizes, total):
    """Ascending integer sizes of at least 1 whose sum is exactly total, the rounding
    error going to the second largest, so that the largest keeps its exact value."""
    scale = total / sum(sizes)
    out = [max(1, round(s * scale)) for s in sizes]
    out[-2 if len(out) > 1 else -1] += total - sum(out)
    return out


def model_sizes(scale):
    full = log_normal_sizes(FULL_FILES - FULL_EMPTY, FULL_TOTAL, FULL_LARGEST)
    if scale >= 1.0:
        return fit_total(full, FULL_TOTAL), FULL_EMPTY
    files = max(2, round(FULL_FILES * scale))
    empty = min(files - 1, max(1, round(FULL_EMPTY * scale)))
    count = files - empty
    descending = full[::-1]
    step = len(descending) / count
    picked = sorted(descending[int((k + 0.5) * step)] for k in range(count))
    return fit_total(picked, round(FULL_TOTAL * scale)), empty


def skew_table(bits):
    """256-byte translation table whose output bytes have about the given entropy."""
    def counts_for(exponent):
        weights = [1 / (i + 1) ** exponent for i in range(256)]
        total = sum(weights)
        counts = [int(w / total * 256) for w in weights]
        counts[0] += 256 - sum(counts)
        return counts

    def entropy(counts):
        return -sum(c / 256 * math.log2(c / 256) for c in counts if c)

    low, high = 0.0, 8.0
    for _ in range(60):
        mid = (low + high) / 2
        if entropy(counts_for(mid)) > bits:
            low = mid
        else:
            high = mid
    table = bytearray()
    for value, count in enumerate(counts_for(low)):
        table += bytes([value]) * count
    return bytes(table)


class ContentSource:
    """One stream of chunks per kind, continued across files in generation order."""

    def __init__(self, rng):
        self.rng = rng
        self.state = {}
        for kind, (bits, uses, changed) in KIND_SHAPE.items():
            table = bytearray(skew_table(bits))
            rng.shuffle(table)
            symbols = list(range(256))
            rng.shuffle(symbols)
            table = bytes(symbols[b] for b in table)
            nonzero = max(1, round(256 * changed))
            noise = bytes([0] * (256 - nonzero) + [rng.randrange(1, 256) for _ in range(nonzero)])
            self.state[kind] = {"table": table, "noise": noise, "uses": uses, "base": None,
                                "left": 0}

    def uses_left(self, kind):
        """Chunks until the kind's base chunk changes."""
        if kind == "media":
            return 4
        state = self.state[kind]
        return state["left"] or state["uses"]

    def chunk(self, kind, length):
        if kind == "media":
            return self.rng.randbytes(length)
        state = self.state[kind]
        if state["left"] == 0:
            state["base"] = int.from_bytes(self.rng.randbytes(CHUNK).translate(state["table"]),
                                           "little")
            state["left"] = state["uses"]
        state["left"] -= 1
        noise = int.from_bytes(self.rng.randbytes(CHUNK).translate(state["noise"]), "little")
        return (state["base"] ^ noise).to_bytes(CHUNK, "little")[:length]


def solve_archive_mix(files):
    """Share of media in the archives' chunks that brings the tree to TARGET_RATIO."""
    fixed_bytes = fixed_packed = mix_bytes = 0
    for entry in files:
        if entry["kind"] == "mix":
            mix_bytes += entry["size"]
        else:
            fixed_bytes += entry["size"]
            fixed_packed += entry["size"] * KIND_RATIO[entry["kind"]]
    rest = {"data": 0.4, "code": 0.35, "text": 0.25}
    rest_ratio = sum(share * KIND_RATIO[k] for k, share in rest.items())
    if mix_bytes == 0:
        media = 0.5
    else:
        wanted = (TARGET_RATIO * (fixed_bytes + mix_bytes) - fixed_packed) / mix_bytes
        media = min(1.0, max(0.0, (wanted - rest_ratio) / (1.0 - rest_ratio)))
    mix = {"media": media}
    mix.update({k: share * (1 - media) for k, share in rest.items()})
    return mix


def make_directories(rng, count):
    """count distinct folder paths (the root is ""), nested up to SEPARATOR_LIMIT - 1
    levels so that a file inside has at most SEPARATOR_LIMIT separators."""
    folders = [""]
    taken = {""}
    while len(folders) < count:
        parent = rng.choice(folders)
        depth = parent.count("/") + 1 if parent else 0
        if depth >= SEPARATOR_LIMIT:
            continue
        name = rng.choice(WORDS)
        if rng.random() < 0.3:
            name += "_%02d" % rng.randrange(100)
        path = parent + "/" + name if parent else name
        if len(path) > NAME_LIMIT - 16 or path.lower() in taken:
            continue
        taken.add(path.lower())
        folders.append(path)
    return folders


def deepest_folder(rng, folders):
    """A folder with SEPARATOR_LIMIT - 1 separators: the home of the longest name."""
    while True:
        path = "/".join(rng.choice(WORDS) for _ in range(SEPARATOR_LIMIT))
        if len(path) <= NAME_LIMIT - 24:
            break
    if path.lower() not in {f.lower() for f in folders}:
        folders.append(path)
    return path


def pick_type(rng, size):
    for floor, types in BANDS:
        if size >= floor:
            break
    extension, _, kind = rng.choices(types, weights=[w for _, w, _ in types])[0]
    return extension, kind


def unique_name(base, extension, taken):
    """base + extension, or with a serial number before the extension, cut to NAME_LIMIT,
    so that no two names are equal without regard to case; the name is added to taken."""
    name, serial = base + extension, 1
    while len(name) > NAME_LIMIT or name.lower() in taken:
        serial += 1
        suffix = "_%d%s" % (serial, extension)
        name = base[: NAME_LIMIT - len(suffix)] + suffix
    taken.add(name.lower())
    return name


def layout(scale, seed, main_size):
    rng = random.Random(seed)
    sizes, empty = model_sizes(scale)
    # The main executable takes the slot nearest its own size, so count and total stay
    # close to the model.
    main_slot = min(range(len(sizes)), key=lambda i: abs(sizes[i] - main_size))
    others = sizes[:main_slot] + sizes[main_slot + 1:] + [0] * empty
    rng.shuffle(others)

    folders = make_directories(rng, max(1, round(len(others) / 11)))
    longest_home = deepest_folder(rng, folders)

    files = [{"name": MAIN_NAME, "size": main_size, "kind": "code"}]
    taken = {MAIN_NAME.lower()}
    for i, size in enumerate(others):
        extension, kind = pick_type(rng, size) if size else (".lock", "media")
        folder = longest_home if i == 0 else rng.choice(folders)
        stem = "_".join(rng.sample(STEMS, rng.randrange(1, 4)))
        if rng.random() < 0.4:
            stem += "_%d" % rng.randrange(1000)
        room = NAME_LIMIT - len(folder) - 1 - len(extension)
        if i == 0:
            # Exactly NAME_LIMIT characters and SEPARATOR_LIMIT separators.
            stem += "_" + "x" * NAME_LIMIT
        stem = stem[:room]
        base = folder + "/" + stem if folder else stem
        files.append({"name": unique_name(base, extension, taken), "size": size, "kind": kind})
    return files


def small_sizes(rng, count):
    """count sizes of a Pareto law cut to [SMALL_SMALLEST, SMALL_LARGEST], by inverting
    its distribution function at seeded uniform draws."""
    low, high, a = SMALL_SMALLEST, SMALL_LARGEST, SMALL_PARETO
    cut = 1 - (low / high) ** a
    return [round(low / (1 - rng.random() * cut) ** (1 / a)) for _ in range(count)]


def small_layout(scale, seed, main_size):
    rng = random.Random(seed)
    count = max(2, round(SMALL_FILES * scale)) - 1
    extra = max(4_000_000, round(SMALL_EXE_EXTRA * scale))
    files = [{"name": MAIN_NAME, "size": main_size + extra, "kind": "code",
              "appended": extra}]
    taken = {MAIN_NAME.lower()}
    # Each package a tree of module folders below the package root, up to the depth
    # limit; packages take shares of the files by a Zipf law.
    packages = rng.sample(PACKAGE_WORDS, min(len(PACKAGE_WORDS), max(3, count // 80)))
    weights = [1 / (i + 1) for i in range(len(packages))]
    folders = {}
    for package in packages:
        tree = [SMALL_ROOT + "/" + package]
        for _ in range(max(2, count // (8 * len(packages)))):
            parent = rng.choice(tree)
            if parent.count("/") + 1 >= SMALL_DEPTH:
                parent = tree[0]
            child = parent + "/" + rng.choice(MODULE_WORDS)
            if len(child) <= NAME_LIMIT - 16 and child not in tree:
                tree.append(child)
        # One chain that reaches the depth limit.
        deepest = tree[0]
        while deepest.count("/") + 1 < SMALL_DEPTH:
            deepest += "/" + rng.choice(MODULE_WORDS)[:4]
        tree.append(deepest)
        folders[package] = tree
    for size in small_sizes(rng, count):
        package = rng.choices(packages, weights=weights)[0]
        folder = rng.choice(folders[package])
        extension, _, kind = rng.choices(SMALL_TYPES, weights=[w for _, w, _ in SMALL_TYPES])[0]
        stem = "_".join(rng.sample(MODULE_WORDS, rng.randrange(1, 3)))
        if extension == ".pyc" and folder.count("/") + 1 < SMALL_DEPTH:
            folder += "/__pycache__"
            stem += ".cpython-311"
        base = folder + "/" + stem
        files.append({"name": unique_name(base, extension, taken), "size": size, "kind": kind})
    return files


def write_tree(files, root, seed, main_exe):
    rng = random.Random(seed ^ 0x5EED)
    source = ContentSource(rng)
    mix = solve_archive_mix(files)
    kinds, weights = zip(*mix.items())
    made = set()
    for entry in files:
        path = os.path.join(root, entry["name"])
        folder = os.path.dirname(path)
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        if entry["name"] == MAIN_NAME and main_exe:
            shutil.copyfile(main_exe, path)
            # The executable's own bytes, then code-like bytes that it never reads.
            with open(path, "ab") as out:
                left = entry.get("appended", 0)
                while left > 0:
                    length = min(left, CHUNK)
                    out.write(source.chunk("code", length))
                    left -= length
            continue
        with open(path, "wb") as out:
            left, kind, run = entry["size"], entry["kind"], 0
            while left > 0:
                # An archive changes kind only where a base chunk is used up, so that the
                # copies of one base stay close together, as in the other files.
                if entry["kind"] == "mix" and run == 0:
                    kind = rng.choices(kinds, weights=weights)[0]
                    run = source.uses_left(kind)
                length = min(left, CHUNK)
                out.write(source.chunk(kind, length))
                left -= length
                run -= 1
    return mix


def generate(out_dir, scale, seed, main_exe=None, profile="default"):
    """Writes out_dir/app and out_dir/manifest.json; returns the manifest."""
    main_size = os.path.getsize(main_exe) if main_exe else 250_000
    files = (small_layout if profile == "small" else layout)(scale, seed, main_size)
    root = os.path.join(out_dir, "app")
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    started = time.monotonic()
    mix = write_tree(files, root, seed, main_exe)
    manifest = {
        "generator_version": GENERATOR_VERSION,
        "profile": profile,
        "scale": scale,
        "seed": seed,
        "main": MAIN_NAME,
        "main_exe_size": main_size if main_exe else None,
        "files": len(files),
        "empty_files": sum(1 for f in files if f["size"] == 0),
        "total_bytes": sum(f["size"] for f in files),
        "largest": max(f["size"] for f in files),
        "longest_name": max(len(f["name"]) for f in files),
        "most_separators": max(f["name"].count("/") for f in files),
        "archive_mix": mix,
        "seconds": round(time.monotonic() - started, 2),
        "entries": files,
    }
    with open(os.path.join(out_dir, "manifest.json"), "w") as out:
        json.dump(manifest, out, indent=1)
    return manifest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out_dir", help="writes OUT_DIR/app and OUT_DIR/manifest.json")
    parser.add_argument("--scale", type=float, default=0.05,
                        help="fraction of the full 2.47 GB tree (default 0.05)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--main-exe", help="file stored as the main executable")
    parser.add_argument("--profile", choices=PROFILES, default="default",
                        help="default: the payload's profile; small: a package tree of small "
                        "files")
    args = parser.parse_args()
    if not 0 < args.scale <= 1:
        sys.exit("--scale must be in (0, 1]")
    manifest = generate(args.out_dir, args.scale, args.seed, args.main_exe, args.profile)
    summary = {k: v for k, v in manifest.items() if k != "entries"}
    print(json.dumps(summary, indent=1))


if __name__ == "__main__":
    main()
