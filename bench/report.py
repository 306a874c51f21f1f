"""Renders a benchmark run (results.json) as docs/benchmark.md and docs/benchmark.png."""

import json
import os
import platform
import re
import subprocess
import time


def _first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout
    except OSError:
        return "unknown"
    return out.strip().splitlines()[0] if out.strip() else "unknown"


def describe_machine(work):
    with open("/proc/cpuinfo") as f:
        cpu = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
    with open("/proc/meminfo") as f:
        ram_kb = int(re.search(r"^MemTotal:\s+(\d+)", f.read(), re.M).group(1))
    df = subprocess.run(["df", "-h", "--output=source,fstype,size", work], capture_output=True,
                        text=True).stdout.split("\n")[1].split()
    disk = "%s, %s, %s" % tuple(df) if len(df) == 3 else "unknown"
    zstd = re.search(r"v\d+\.\d+\.\d+", _first_line(["zstd", "--version"]))
    return {
        "cpu": cpu.group(1) if cpu else "unknown",
        "cores": os.cpu_count(),
        "ram_gib": round(ram_kb / 1048576, 1),
        "kernel": platform.release(),
        "wine": _first_line(["wine", "--version"]),
        "zstd": "zstd " + zstd.group(0) if zstd else "zstd",
        "disk": disk,
        "date": time.strftime("%Y-%m-%d %H:%M %Z"),
    }


# ---------------------------------------------------------------- numbers

def s(stat, key="median"):
    return stat[key] if stat else None


def fmt_s(value):
    if value is None:
        return "–"
    if value >= 0.995:
        return "%.2f s" % value
    if abs(value) >= 0.0095:
        return "%.0f ms" % (value * 1000)
    return "%.1f ms" % (value * 1000)


def fmt_pair(stat):
    if not stat:
        return "–"
    return "%s (%s)" % (fmt_s(stat["median"]), fmt_s(stat["min"]))


def fmt_ratio(a, b):
    return "–" if a is None or not b else "%.2f" % (a / b)


def mb(n):
    return "%.1f MB" % (n / 1e6)


def mb_or_dash(n):
    return "–" if n is None else mb(n)


def per_file(stat, files):
    value = s(stat)
    return "–" if value is None else "%.0f µs" % (value / files * 1e6)


def page_name(r):
    """benchmark for the payload's profile, benchmark-<profile> for the others."""
    profile = r.get("profile", "default")
    return "benchmark" if profile == "default" else "benchmark-" + profile


def mib_kb(kb):
    return "%.0f MiB" % (kb / 1024)


def rate(nbytes, seconds):
    return "–" if not seconds else "%.0f MB/s" % (nbytes / seconds / 1e6)


# ---------------------------------------------------------------- markdown

def markdown(r):
    m, g, p = r["machine"], r["generator"], r["pack"]
    variants = r["variants"]
    refs, starts = r["references"], r["starts"]
    content = p["content_bytes"]
    out = []
    add = out.append
    add("# Start benchmark")
    add("")
    docs = re.search(r"--docs (\S+)", r["command"])
    docs = docs.group(1).rstrip("/") if docs else "docs"
    add("A one-file bootstrap started under Wine against native tools doing the same work, on "
        "a synthetic application tree shaped like the payload the bootstrap is built for. "
        "Produced by `%s` (%s); the raw figures are in `%s.json` "
        "(`python3 bench/run.py --report-only %s/%s.json%s` renders this page again)."
        % (r["command"], m["date"], page_name(r), docs, page_name(r),
           "" if docs == "docs" else " --docs " + docs))
    add("")
    add("![Start times](%s.png)" % page_name(r))
    add("")
    add("## Machine")
    add("")
    add("%s, %d cores, %.0f GiB RAM; Linux %s; %s; %s; disk: %s. Load average %.1f before the "
        "run, %.1f after (other work shares the machine)." % (
            m["cpu"], m["cores"], m["ram_gib"], m["kernel"], m["wine"], m["zstd"], m["disk"],
            r["load_before"][0], r["load_after"][0]))
    trip = r.get("pipe_round_trip_us")
    if trip:
        add("")
        add("The machine is a virtual one on a shared host. A byte sent to another process and "
            "back through pipes took %.0f µs with both processes on one CPU and %.0f µs between "
            "the two CPUs (medians; %.0f to %.0f µs over the run's rounds): across CPUs the "
            "host has to wake the other virtual CPU. Every Wine file call is a round trip to "
            "the wineserver, so the Wine figures for file calls below depend on the second "
            "latency; CPU-bound figures do not."
            % (trip["same_cpu"]["median"], trip["cross_cpu"]["median"],
               trip["cross_cpu"]["min"], trip["cross_cpu"]["max"]))
    add("")
    add("## Tree")
    add("")
    if r.get("profile", "default") != "default":
        add("Profile `%s` (see `bench/gen_tree.py`)." % r["profile"])
        add("")
    add("Scale %g of the full tree (seed %d): %d files (%d empty), %s of content, largest file "
        "%s, names up to %d characters with up to %d separators. The payload's zstd frame "
        "(level %d, 2^27 window, long-distance matching) is %s, %.1f%% of the content; the "
        "image is %s. Repair starts change or delete %d files (%d deleted, %d changed, %s; "
        "archive entries %d to %d)." % (
            r["scale"], r["seed"], r["entries"], r["empty_entries"], mb(content),
            mb(g["largest"]), g["longest_name"], g["most_separators"], r["level"],
            mb(p["frame_bytes"]), 100.0 * p["frame_bytes"] / content,
            " / ".join("%s %s" % (mb(b), n) for n, b in r["image_bytes"].items())
            if len(variants) > 1 else mb(next(iter(r["image_bytes"].values()))),
            r["repair"]["files"], r["repair"]["deleted"], r["repair"]["changed"],
            mb(r["repair"]["bytes"]), r["repair"]["first_entry"], r["repair"]["last_entry"]))
    add("")
    add("## Results")
    add("")
    add("Median (minimum) of %d runs each. *Child start*: from launching `wine bootstrap.exe` "
        "to the first instruction of the application's `wWinMain`; *total*: to the "
        "bootstrap's exit (the application exits at once after taking the splash down)."
        % r["repeat"])
    add("")
    header = "| start | " + " | ".join("%s: child start | %s: total" % (v, v) for v in variants)
    add(header + " |")
    add("|---|" + "---|---|" * len(variants))
    for kind, label in (("cold", "cold (empty folder)"), ("warm", "warm (all current)"),
                        ("repair", "repair (1% of files damaged)"),
                        ("warm_no_splash", "warm, image built `--no-splash`"),
                        ("repair_early", "repair, one file changed at %.0f%% of the content"
                         % (100 * r["single_repairs"]["repair_early"]["content_share"])),
                        ("repair_late", "repair, one file changed at %.0f%% of the content"
                         % (100 * r["single_repairs"]["repair_late"]["content_share"])),
                        ("cold_progress", "cold, image built `--splash-progress`"),
                        ("warm_progress", "warm, image built `--splash-progress`")):
        if kind not in starts[variants[0]]:
            continue
        cells = []
        for v in variants:
            cells += [fmt_pair(starts[v][kind]["child_start"]),
                      fmt_pair(starts[v][kind]["total"])]
        add("| %s | %s |" % (label, " | ".join(cells)))
    w = r["wine_process_start"]
    add("| %s | %s |" % (direct_label(r), " | ".join(
        [fmt_pair(w["child_start"]), fmt_pair(w["total"])] + ["–", "–"] * (len(variants) - 1))))
    if r.get("desktop_kept_up"):
        add("")
        add(desktop_text(r))
    add("")
    add(fixed_cost_section(r))
    add("")
    add("| native reference | median (min) | throughput |")
    add("|---|---|---|")
    add("| `tar -I 'zstd --long=27' -xf` of the same files (level %d tar.zst) | %s | %s |"
        % (r["level"], fmt_pair(refs["tar_x"]), rate(content, s(refs["tar_x"]))))
    add("| `zstd -d` of the payload's frame to /dev/null | %s | %s |"
        % (fmt_pair(refs["zstd_d"]), rate(p["stream_bytes"], s(refs["zstd_d"]))))
    add("| CRC-32 pass over the unpacked files (C, zlib `crc32` over a mapping of each file) "
        "| %s | %s |" % (fmt_pair(refs["crc_pass"]), rate(content, s(refs["crc_pass"]))))
    if refs.get("crc_read_pass"):
        add("| CRC-32 pass over the unpacked files (C, open, zlib `crc32` over `read` into a "
            "1 MiB buffer, close) | %s | %s |" % (fmt_pair(refs["crc_read_pass"]),
                                                 rate(content, s(refs["crc_read_pass"]))))
    add("| open, fstat, close of every file | %s | |" % fmt_pair(refs["open_pass"]))
    add("")
    add(per_file_section(r, r, "hot" if "caches" in r else None))
    if "cold" in r:
        add("")
        add(cold_section(r))
    add("")
    add("Peak memory of the bootstrap process, the largest over its runs: resident set in "
        "all, and its private and mapped-file parts (sampled, so their sum may differ):")
    add("")
    add("| process | peak RSS | private | mapped files |")
    add("|---|---|---|---|")
    for v in variants:
        for kind in ("cold", "warm", "repair"):
            run = starts[v][kind]
            add("| %s, %s start | %s | %s | %s |" % (
                v, kind, mib_kb(run["max_rss_kb"]), mib_kb(run["peak_anon_kb"]),
                mib_kb(run["peak_file_kb"])))
    add("| `zstd -d` of the frame (native) | %s | | |" % mib_kb(refs["zstd_d_max_rss_kb"]))
    add("")
    add("## Ratios (bootstrap ÷ reference)")
    add("")
    add("Of the minima, and in brackets of the medians. Minima are the better guide to what "
        "the work itself costs when other processes share the machine.")
    add("")
    add("| bootstrap | reference | " + " | ".join(variants) + " |")
    add("|---|---|" + "---|" * len(variants))

    def both(value, base):
        return "%s (%s)" % (fmt_ratio(s(value, "min"), s(base, "min")),
                            fmt_ratio(s(value), s(base)))

    rows = [
        ("cold start, total", "tar -x", lambda v: starts[v]["cold"]["total"], refs["tar_x"]),
        ("cold start, child start", "tar -x", lambda v: starts[v]["cold"]["child_start"],
         refs["tar_x"]),
        ("warm start, total", "zstd -d", lambda v: starts[v]["warm"]["total"], refs["zstd_d"]),
        ("warm start, total", "tar -x", lambda v: starts[v]["warm"]["total"], refs["tar_x"]),
        ("warm start, total", "CRC pass", lambda v: starts[v]["warm"]["total"],
         refs["crc_pass"]),
        ("repair start, total", "zstd -d", lambda v: starts[v]["repair"]["total"],
         refs["zstd_d"]),
        ("repair of one early file, total", "zstd -d",
         lambda v: starts[v]["repair_early"]["total"], refs["zstd_d"]),
        ("repair of one late file, total", "zstd -d",
         lambda v: starts[v]["repair_late"]["total"], refs["zstd_d"]),
    ]
    for label, ref, value, base in rows:
        add("| %s | %s | %s |" % (label, ref, " | ".join(both(value(v), base)
                                                         for v in variants)))
    add("| peak private memory, warm start | `zstd -d` peak RSS | %s |" % " | ".join(
        fmt_ratio(starts[v]["warm"]["peak_anon_kb"], refs["zstd_d_max_rss_kb"])
        for v in variants))
    add("| `onefile-pack create` time | `zstd -T0 --long=27 -%d` time | %s |" % (
        r["level"], " | ".join([both(p["onefile_pack"], p["zstd"])] * len(variants))))
    add("")
    add(goals(r))
    add("")
    add(sealed_section(r))
    add("")
    add(analysis(r))
    add("")
    add("## Packing")
    add("")
    add("Level %d, both on all %d cores, %s run%s each (median): `onefile-pack create` reads the "
        "tree (each file twice: checksum, then content) and packs it in %s (%s of content, "
        "frame %s); `zstd -T0 --long=27 -%d` packs the same archive stream, already in one "
        "file, in %s (%s, output %s). Writing the image around the payload took %s.%s"
        % (r["level"], m["cores"], len(p["onefile_pack"]["runs"]),
           "" if len(p["onefile_pack"]["runs"]) == 1 else "s",
           fmt_s(s(p["onefile_pack"])), rate(content, s(p["onefile_pack"])),
           mb(p["frame_bytes"]), r["level"], fmt_s(s(p["zstd"])),
           rate(p["stream_bytes"], s(p["zstd"])), mb(p["zstd_bytes"]),
           ", ".join("%s (%s)" % (fmt_s(t), v) for v, t in r["link_seconds"].items()),
           (" The earlier onefile-build (`--build-before`) took %s on the same payload."
            % ", ".join("%s (%s)" % (fmt_s(t), v)
                        for v, t in r["link_seconds_before"].items()))
           if r.get("link_seconds_before") else ""))
    add("")
    add("## How it is measured")
    add("")
    add("- Every start is `wine bootstrap.exe` in a Wine prefix and wineserver of the "
        "benchmark's own, with the splash on (an Xvfb display of its own, "
        "`MORLIX_SPLASH_SCREEN` unset) and the target folder given by `--target-spec` as a "
        "`Z:\\` path below the run folder. The application is `bench/child.cpp`: it reads the "
        "clock at entry (`GetSystemTimePreciseAsFileTime`, the same clock as Linux's "
        "`CLOCK_REALTIME`), deletes the splash feedback file and exits. Every start checked "
        "that the application found the splash feedback file, or found none for the images "
        "built `--no-splash`.")
    add("- Wall times are measured from the host around the process. Memory: each measured "
        "command runs under `bench/rusage.c`, which forks it and reads its peak RSS with "
        "`wait4`; forked from that small wrapper, the figure is the command's own. The wine "
        "launcher execs into the Windows process, keeping the PID, so for a start it is the "
        "bootstrap's. Peak RSS counts the mapped pages of the image and of checksummed "
        "files, so `/proc/PID/status` is also sampled every 20 ms for the private "
        "(`RssAnon`) and mapped-file (`RssFile`) parts.")
    if "caches" in r:
        add("- Page cache (%.0f GiB of RAM): *hot* pre-reads everything a timed run reads "
            "before it, so the figures are CPU and file-system-call costs; *cold* drops the "
            "cache (`echo 3 > /proc/sys/vm/drop_caches`) before each run, as after a reboot. "
            "Dirty pages are flushed (`sync`) before every timed run. The first cold and "
            "repair start of each bootstrap are followed by a CRC check of the whole target "
            "folder." % m["ram_gib"])
    else:
        add("- All data is in the page cache (%.0f GiB of RAM, no cache dropping), so the "
            "figures are CPU and file-system-call costs, not disk reads; dirty pages are "
            "flushed (`sync`) before every timed run. The first cold and repair start of each "
            "bootstrap are followed by a CRC check of the whole target folder." % m["ram_gib"])
    add("- Warm-start steps: `bench/steps.cpp`, linked against the bootstrap runtime, runs "
        "one step at a time under Wine with the runtime's own stream reader and file "
        "checksum, timing itself (no process start).")
    add("- The tree: `bench/gen_tree.py` (its docstring gives the model). A scale below 1 "
        "scales the file count and the total alike, keeping the full tree's mean file size "
        "and size distribution. Repair starts damage the same seeded choice of files every "
        "time.")
    if "seconds" in r:
        add("- The whole run took %.0f minutes." % (r["seconds"] / 60))
    add("")
    return "\n".join(out)


def desktop_text(r):
    """What keeping Wine's desktop up changes."""
    variant = r["variants"][0]
    kept = r["starts"][variant]["warm"]["total"]
    alone = r["warm_without_desktop"]["total"]
    difference = s(alone) - s(kept)
    return ("Every timed start above ran with a resident program keeping Wine's desktop up "
            "(`bench/desktop.cpp`), as Windows always has its desktop. Without it, Wine starts "
            "its desktop process when the splash window is made and ends it after the "
            "bootstrap: the same warm start of the %s image then took %s against %s with the "
            "desktop up (medians), %s %s. What the desktop's start adds is a cost of the test "
            "machine, which a Windows user does not pay."
            % (variant, fmt_pair(alone), fmt_pair(kept), fmt_s(abs(difference)),
               "more" if difference >= 0 else "less"))


def fixed_cost_section(r):
    """The bootstrap around the application's executable alone: a start's cost before its
    first file."""
    lines = ["What a start costs before its first file: the same bootstrap around the "
             "application's executable alone (one file, current), warm, median (minimum). "
             "Beside the application started directly, the difference is the process start, "
             "the expansion of the target spec, the index and its binding check, the splash "
             "window (where shown) and the launch.", ""]
    caches = [("hot", r)] + ([("cold", r["cold"])] if "cold" in r else [])
    lines.append("| warm start | " + " | ".join("%s cache: total" % c for c, _ in caches) + " |")
    lines.append("|---|" + "---|" * len(caches))
    for key, label in (("alone_warm", "executable alone, with the splash"),
                       ("alone_warm_no_splash", "executable alone, built `--no-splash`"),
                       ("wine_process_start", direct_label(r))):
        lines.append("| %s | %s |" % (label, " | ".join(
            fmt_pair(m[key]["total"]) if m.get(key) else "–" for _, m in caches)))
    return "\n".join(lines)


def direct_label(r):
    # Earlier runs started the bench application itself, not the unpacked executable.
    if "caches" in r:
        return "the application started directly (`wine app.exe` of the unpacked executable)"
    return "Wine process start alone (`wine app.exe`)"


START_KINDS = (("cold", "cold (empty folder)"), ("warm", "warm (all current)"),
               ("repair", "repair (1% of files damaged)"))


def per_file_section(r, measured, cache):
    """Time per file and bytes read from storage of each start, beside the references."""
    n = r["entries"]
    starts, refs = measured["starts"], measured["references"]
    reads = refs.get("read_bytes", {})
    lines = ["Per file (median total ÷ %d files) and bytes read from storage by the process "
             "(`read_bytes` of `/proc/PID/io`, median)%s:" % (
                 n, {"hot": ", page cache made hot before each run",
                     "cold": ", page cache dropped before each run"}.get(cache, "")), ""]
    lines.append("| start | " + " | ".join("%s: per file | %s: read" % (v, v)
                                             for v in r["variants"]) + " |")
    lines.append("|---|" + "---|---|" * len(r["variants"]))
    for kind, label in START_KINDS:
        cells = []
        for v in r["variants"]:
            run = starts[v][kind]
            cells += [per_file(run["total"], n), mb_or_dash(s(run.get("read_bytes")))]
        lines.append("| %s | %s |" % (label, " | ".join(cells)))
    w = measured["wine_process_start"]
    lines.append("| %s | %s |" % (direct_label(r), " | ".join(
        ["%s total" % fmt_s(s(w["total"])), mb_or_dash(s(w.get("read_bytes")))] +
        ["–", "–"] * (len(r["variants"]) - 1))))
    for key, label, stat_key in (("tar", "`tar -x` (native)", "tar_x"),
                                 ("zstd", "`zstd -d` (native)", "zstd_d"),
                                 ("crc_read", "CRC-32 pass through a buffer (native)",
                                  "crc_read_pass")):
        if refs.get(stat_key):
            lines.append("| %s | %s |" % (label, " | ".join(
                [per_file(refs[stat_key], n), mb_or_dash(s(reads.get(key)))] +
                ["–", "–"] * (len(r["variants"]) - 1))))
    return "\n".join(lines)


def cold_section(r):
    cold = r["cold"]
    starts, refs = cold["starts"], cold["references"]
    lines = ["### Cold page cache", ""]
    lines.append("The same starts with the page cache dropped before each run, as after a "
                 "reboot (median (minimum)):")
    lines.append("")
    lines.append("| start | " + " | ".join("%s: total" % v for v in r["variants"]) + " |")
    lines.append("|---|" + "---|" * len(r["variants"]))
    for kind, label in START_KINDS:
        lines.append("| %s | %s |" % (label, " | ".join(fmt_pair(starts[v][kind]["total"])
                                                        for v in r["variants"])))
    lines.append("| %s | %s |" % (direct_label(r), " | ".join(
        [fmt_pair(cold["wine_process_start"]["total"])] + ["–"] * (len(r["variants"]) - 1))))
    for key, label in (("tar_x", "`tar -x` (native)"), ("zstd_d", "`zstd -d` (native)"),
                       ("crc_read_pass", "CRC-32 pass through a buffer (native)")):
        lines.append("| %s | %s |" % (label, " | ".join(
            [fmt_pair(refs.get(key))] + ["–"] * (len(r["variants"]) - 1))))
    lines.append("")
    lines.append(per_file_section(r, cold, "cold"))
    return "\n".join(lines)


def analysis(r):
    """Where a warm start's time goes, from the step measurements. Medians throughout:
    starts and steps were measured in the same rounds, so their medians saw the same mix
    of conditions on the machine, while their minima may come from different moments."""

    def s(stat):
        return stat["median"] if stat else None

    st, refs, p = r["steps"], r["references"], r["pack"]
    starts = r["starts"]
    wine_start = s(r["wine_process_start"]["total"])
    walk, checksum = s(st["walk"]), s(st["checksum"])
    map_only, open_only = s(st["map"]), s(st["open"])
    # Results of runs before the pass on all cores was measured have no such step.
    checksum_cores = s(st.get("checksum_cores"))
    cores = r["machine"]["cores"]
    crc_mem, native_mem = s(st["crc_memory"]), s(st["native_crc_memory"])
    n = r["entries"]
    content = p["content_bytes"]
    lines = ["## Where a warm start's time goes", ""]
    lines.append("Each step alone under Wine (median of %d runs, every file current), beside "
                 "the native equivalent:" % r["repeat"])
    lines.append("")
    lines.append("| step | under Wine | native | Wine ÷ native |")
    lines.append("|---|---|---|---|")
    lines.append("| decompress the whole archive stream (the runtime's reader) | %s | %s "
                 "(`zstd -d`) | %s |" % (fmt_s(walk), fmt_s(s(refs["zstd_d"])),
                                         fmt_ratio(walk, s(refs["zstd_d"]))))
    lines.append("| checksum every file (the runtime's `file_checksum`) | %s | %s | %s |"
                 % (fmt_s(checksum), fmt_s(s(refs["crc_pass"])),
                    fmt_ratio(checksum, s(refs["crc_pass"]))))
    if checksum_cores:
        lines.append("| the same on %d threads, one per core, each taking the next file | %s | – "
                     "| |" % (cores, fmt_s(checksum_cores)))
    lines.append("| of which open, size, map, unmap, close, without reading | %s | – | |"
                 % fmt_s(map_only))
    lines.append("| of which open, size, close | %s | %s | %s |"
                 % (fmt_s(open_only), fmt_s(s(refs["open_pass"])),
                    fmt_ratio(open_only, s(refs["open_pass"]))))
    lines.append("| CRC-32 arithmetic on %d MiB in memory | %s | %s | %s |"
                 % (st["crc_memory_bytes"] >> 20, fmt_s(crc_mem), fmt_s(native_mem),
                    fmt_ratio(crc_mem, native_mem)))
    lines.append("| CRC-32 of the whole payload file, mapped (%s) | %s | – | |"
                 % (mb(p["payload_bytes"]), fmt_s(s(st["payload_crc"]))))
    if st.get("sha256_memory"):
        sha, native_sha = s(st["sha256_memory"]), s(st["native_sha256_memory"])
        lines.append("| SHA-256 arithmetic on %d MiB in memory (the runtime's, through the "
                     "system's CNG; native: coreutils' `sha256sum` of a file in the page cache) "
                     "| %s (%s) | %s (%s) | %s |"
                     % (st["crc_memory_bytes"] >> 20, fmt_s(sha),
                        rate(st["crc_memory_bytes"], sha), fmt_s(native_sha),
                        rate(st["crc_memory_bytes"], native_sha), fmt_ratio(sha, native_sha)))
    if st.get("read_cores"):
        lines.append("| checksum every file through `ReadFile` into a 1 MiB buffer and "
                     "libdeflate's CRC-32, no size query, no mapping | %s | %s | %s |"
                     % (fmt_s(s(st["read"])), fmt_s(s(refs.get("crc_read_pass"))),
                        fmt_ratio(s(st["read"]), s(refs.get("crc_read_pass")))))
        lines.append("| the same on %d threads | %s | – | |" % (cores, fmt_s(s(st["read_cores"]))))
    lines.append("| %s | %s | – | |" % (direct_label(r), fmt_s(wine_start)))
    lines.append("")

    lines.append("A warm start's budget (medians; the rest is the bootstrap's own process start, "
                 "its environment work and the launch):")
    lines.append("")
    variants = r["variants"]
    lines.append("| | " + " | ".join(variants) + " |")
    lines.append("|---|" + "---|" * len(variants))

    def row(label, values):
        lines.append("| %s | %s |" % (label, " | ".join(values)))

    totals = {v: s(starts[v]["warm"]["total"]) for v in variants}
    splash = {v: totals[v] - s(starts[v]["warm_no_splash"]["total"]) for v in variants}
    reads_stream = {v: v == "no index" for v in variants}
    row("warm start, total", [fmt_s(totals[v]) for v in variants])
    row("splash window (against the image built `--no-splash`)",
        [fmt_s(splash[v]) for v in variants])
    row("the application started directly (`wine app.exe`)", [fmt_s(wine_start)] * len(variants))
    row("decompressing the stream (measured alone)",
        [fmt_s(walk) if reads_stream[v] else "none" for v in variants])
    # The index start checks through a buffer on two threads (a helper and the walk), the
    # plain start with file_checksum on one.
    threads = {v: 1 if reads_stream[v] else 2 for v in variants}
    read_cores = s(st.get("read_cores"))
    pass_share = {v: checksum if threads[v] == 1 else (read_cores or checksum_cores or checksum)
                  for v in variants}
    row("threads checksumming", [str(threads[v]) for v in variants])
    row("checksumming every file (measured alone, on as many threads, the way each start "
        "does)",
        [fmt_s(pass_share[v]) for v in variants])
    rest = {v: totals[v] - splash[v] - wine_start - pass_share[v] -
            (walk if reads_stream[v] else 0) for v in variants}
    row("rest", [fmt_s(rest[v]) for v in variants])
    row("CPU of the bootstrap process: user + system",
        ["%s + %s" % (fmt_s(s(starts[v]["warm"]["user"])), fmt_s(s(starts[v]["warm"]["system"])))
         for v in variants])
    row("CPU of the wineserver during the start",
        [fmt_s(s(starts[v]["warm"]["wineserver_cpu"])) for v in variants])
    lines.append("")

    parts = []
    parts.append(
        "Reading the stream costs %s for %s (%s), checksumming all %d files %s (%s): a start "
        "that decompresses everything spends %.0f%% of the two on decompression"
        % (fmt_s(walk), mb(p["stream_bytes"]), rate(p["stream_bytes"], walk), n,
           fmt_s(checksum), rate(content, checksum), 100 * walk / (walk + checksum)))
    parts.append(
        "The runtime's reader under Wine takes %s of the time native `zstd -d` needs for the "
        "same frame" % ("%.2f×" % (walk / s(refs["zstd_d"]))))
    if map_only and crc_mem:
        arithmetic = content * crc_mem / st["crc_memory_bytes"]
        parts.append(
            "Of the checksum pass, the CRC arithmetic is about %s (%s at the %s the target's "
            "zlib reaches in memory, %.2f× native), the file-system calls without reading "
            "%s (%.0f µs per file), and the remaining %s is paging the mapped files in"
            % (fmt_s(arithmetic), mb(content), rate(st["crc_memory_bytes"], crc_mem),
               crc_mem / native_mem, fmt_s(map_only), 1e6 * map_only / n,
               fmt_s(max(0.0, checksum - arithmetic - map_only))))
    if open_only and s(refs["open_pass"]):
        trip = r.get("pipe_round_trip_us")
        parts.append(
            "Wine's file layer makes an open, size query and close %.0f times as costly as "
            "natively (%.0f µs against %.1f µs per file%s)"
            % (open_only / s(refs["open_pass"]), 1e6 * open_only / n,
               1e6 * s(refs["open_pass"]) / n,
               ", or %.1f pipe round trips between the CPUs" % (
                   1e6 * open_only / n / trip["cross_cpu"]["median"]) if trip else ""))
    if "index" in rest:
        parts.append(
            "The index start checks on two threads, a helper and the walk, while the splash "
            "window is made on a thread of its own, each opening a file, reading it through a 1 MiB buffer "
            "with the size taken from the index, and closing it; its binding to the payload "
            "reads the payload's first and last 4 KiB. The rest, %s, is the process's own "
            "start, the splash window's share of the cores and the index's set-up"
            % fmt_s(rest["index"]))
    if all(splash[v] < 0.03 for v in variants):
        parts.append(
            "The splash window makes no measurable difference (%s against the images built "
            "without it: differences of that size, either way, are noise)"
            % " and ".join(fmt_s(splash[v]) for v in variants))
    else:
        parts.append("The splash window costs %s" % " and ".join(
            "%s (%s)" % (fmt_s(splash[v]), v) for v in variants))
    lines.append(". ".join(parts) + ".")
    lines += ["", first_start(r)]
    return "\n".join(lines)


def first_start(r):
    """Where a first start's time goes: decompression on one thread, the files and folders
    made and written on another."""
    st = r["steps"]
    if not st.get("create"):
        return ""
    n = r["entries"]
    walk, create = s(st["walk"]), s(st["create"])
    lines = ["## Where a first start's time goes", ""]
    lines.append(
        "An indexed first start decompresses on one thread while another makes the folders "
        "and files and writes them, in archive order. Measured alone under Wine: decompressing "
        "the stream takes %s, and making every file and folder of the tree, empty (the "
        "runtime's `CreateDirectoryW`, `CreateFileW` and `CloseHandle` calls, no content), "
        "%s, or %.0f µs a file, where native `tar -x` unpacks the whole tree in %s (%.0f µs a "
        "file). The first start took %s%s."
        % (fmt_s(walk), fmt_s(create), 1e6 * create / n, fmt_s(s(r["references"]["tar_x"])),
           1e6 * s(r["references"]["tar_x"]) / n, fmt_s(s(r["starts"]["index"]["cold"]["total"])),
           "" if "index" not in r["variants"] else
           ", CPU %s + %s in the process and %s in the wineserver" % (
               fmt_s(s(r["starts"]["index"]["cold"]["user"])),
               fmt_s(s(r["starts"]["index"]["cold"]["system"])),
               fmt_s(s(r["starts"]["index"]["cold"]["wineserver_cpu"])))))
    progress = [v for v in r["variants"] if "cold_progress" in r["starts"][v]]
    if progress:
        lines.append("")
        lines.append(
            "The splash's progress bar (the same image built `--splash-progress`, started in the "
            "same rounds): %s." % "; ".join(
                "%s: a first start %s against %s (%+.1f%%), a warm start %s against %s (%+.1f%%)"
                % (v, fmt_s(s(r["starts"][v]["cold_progress"]["total"])),
                   fmt_s(s(r["starts"][v]["cold"]["total"])),
                   100 * (s(r["starts"][v]["cold_progress"]["total"]) /
                          s(r["starts"][v]["cold"]["total"]) - 1),
                   fmt_s(s(r["starts"][v]["warm_progress"]["total"])),
                   fmt_s(s(r["starts"][v]["warm"]["total"])),
                   100 * (s(r["starts"][v]["warm_progress"]["total"]) /
                          s(r["starts"][v]["warm"]["total"]) - 1)) for v in progress))
    return "\n".join(lines)


# What each profile's starts should come to, as ratios of medians: (start kind, reference key,
# reference label, bound).
GOALS = {
    "small": (("warm", "tar_x", "`tar -x`", 0.5), ("cold", "tar_x", "`tar -x`", 1.5)),
    "default": (("warm", "zstd_d", "`zstd -d`", 0.30), ("cold", "tar_x", "`tar -x`", 1.0)),
}


def goals(r):
    """The goals against this run's medians, each beside the least that the work it names
    costs on this machine when measured alone."""
    profile = r.get("profile", "default")
    if "index" not in r["variants"] or profile not in GOALS:
        return ""
    starts, refs, st = r["starts"]["index"], r["references"], r["steps"]
    direct = s(r["wine_process_start"]["total"])
    floors = {
        # Every file checked on all cores the way an indexed start checks them, and the
        # application's own start.
        "warm": (s(st.get("read_cores")), "checking every file through a buffer on all cores"),
        # The slower of decompressing the stream and making every file and folder.
        "cold": (max(s(st["walk"]), s(st.get("create")) or 0.0),
                 "the slower of decompressing the stream (%s) and making every file and folder "
                 "empty (%s)" % (fmt_s(s(st["walk"])), fmt_s(s(st.get("create"))))),
    }
    lines = ["## Goals", ""]
    lines.append("Ratios of the medians of this run (indexed image, page cache hot). The floor "
                 "is what the start cannot do without on this machine, each part measured "
                 "alone under Wine, plus the application's own start (%s), against the same "
                 "reference." % fmt_s(direct))
    lines.append("")
    lines.append("| start | reference | goal | measured | met | floor | of which |")
    lines.append("|---|---|---|---|---|---|---|")
    names = {"warm": "warm start, total", "cold": "first start (empty folder), total"}
    for kind, ref, label, bound in GOALS[profile]:
        ratio = s(starts[kind]["total"]) / s(refs[ref])
        floor, what = floors[kind]
        floor_ratio = "%.2f" % ((floor + direct) / s(refs[ref])) if floor else "–"
        lines.append("| %s | %s | ≤ %.2f | %.2f | %s | %s | %s |" % (
            names[kind], label, bound, ratio, "yes" if ratio <= bound else "no", floor_ratio,
            what))
    if "cold" in r:
        cold = r["cold"]["starts"]["index"]["warm"]
        read = s(cold.get("read_bytes"))
        files = r["pack"]["content_bytes"]
        index = r["image_bytes"]["index"] - r["image_bytes"]["no index"]
        alone = r["cold"].get("alone_warm")
        if read is not None and alone:
            # The image around the executable alone reads the bootstrap's code and the
            # libraries it loads, and checks the executable, which the files already count.
            own = s(alone["read_bytes"]) - r["alone"]["main_bytes"]
            bound = files + index + own
            lines.append("")
            lines.append(
                "With the page cache dropped, a warm start read %s from storage. The files "
                "hold %s and the index %s; the same bootstrap around the application's "
                "executable alone read %s at a warm start, %s of it besides that executable "
                "(the bootstrap's code and resources, the system libraries it loads and "
                "Wine's own start). That is %s in all, so the start read %s."
                % (mb(read), mb(files), mb(index), mb(s(alone["read_bytes"])), mb(own),
                   mb(bound), "no more than that" if read <= bound else
                   "%s more than that" % mb(read - bound)))
    return "\n".join(lines)


def sealed_section(r):
    """Sealed starts against the same image unsealed: what checking every file by its SHA-256,
    and holding the files and folders, costs."""
    if "sealed" not in r["variants"]:
        return ""
    starts, st = r["starts"], r["steps"]
    lines = ["## Sealed starts", ""]
    lines.append("An image built `--sealed` (as every elevated image is) checks each file by "
                 "its SHA-256 from the index instead of its CRC-32, reading it through a handle "
                 "that refuses writers, and keeps the files and their folders open until the "
                 "application ends. Against the same image unsealed (median, page cache hot):")
    lines.append("")
    lines.append("| start | unsealed (index) | sealed | sealed ÷ unsealed |")
    lines.append("|---|---|---|---|")
    for kind, label in (("cold", "first start (empty folder)"), ("warm", "warm start"),
                        ("repair", "repair start")):
        unsealed, sealed = s(starts["index"][kind]["total"]), s(starts["sealed"][kind]["total"])
        lines.append("| %s | %s | %s | %s |" % (label, fmt_s(unsealed), fmt_s(sealed),
                                               fmt_ratio(sealed, unsealed)))
    sha = s(st.get("sha256_memory"))
    if sha:
        content = r["pack"]["content_bytes"]
        lines.append("")
        lines.append("The content is %s; the runtime's SHA-256 hashes %s on one thread under "
                     "Wine, and coreutils' `sha256sum` %s natively, so hashing it all takes "
                     "%s of one core (%s on each of %d cores, as the start spreads it)."
                     % (mb(content), rate(st["crc_memory_bytes"], sha),
                        rate(st["crc_memory_bytes"], s(st["native_sha256_memory"])),
                        fmt_s(content * sha / st["crc_memory_bytes"]),
                        fmt_s(content * sha / st["crc_memory_bytes"] / r["machine"]["cores"]),
                        r["machine"]["cores"]))
    return "\n".join(lines)


# ---------------------------------------------------------------- chart

COLORS = {"bootstrap": "#3b6fb6", "child": "#1d3f70", "native": "#c9822b", "wine": "#8a8a8a"}


def chart_rows(r):
    refs, starts = r["references"], r["starts"]
    rows = []
    groups = (("Cold start", [("cold", "")]), ("Warm start", [("warm", "")]),
              ("Repair start", [("repair", ", 1% damaged"),
                                ("repair_early", ", one file at %.0f%%" % (
                                    100 * r["single_repairs"]["repair_early"]["content_share"])),
                                ("repair_late", ", one file at %.0f%%" % (
                                    100 * r["single_repairs"]["repair_late"]["content_share"]))]))
    for title, kinds in groups:
        rows.append(("header", title, None, None))
        for kind, suffix in kinds:
            for v in r["variants"]:
                label = ("bootstrap" if v == "bootstrap" else v) + suffix
                rows.append(("bootstrap", label, s(starts[v][kind]["total"]),
                             s(starts[v][kind]["child_start"])))
        if title == "Cold start":
            rows.append(("native", "tar -x (native)", s(refs["tar_x"]), None))
        if title != "Cold start":
            rows.append(("native", "zstd -d of the frame (native)", s(refs["zstd_d"]), None))
        if title == "Warm start":
            rows.append(("native", "CRC-32 pass (native)", s(refs["crc_pass"]), None))
    rows.append(("header", "Baseline", None, None))
    rows.append(("wine", "application started directly", s(r["wine_process_start"]["total"]),
                 None))
    return rows


def mvg_text(x, y, text, size=14, color="#222222", weight=None):
    text = text.replace("\\", "\\\\").replace("'", "\\'")
    parts = ["fill '%s'" % color, "font-size %d" % size]
    if weight:
        parts.append("font-weight %s" % weight)
    parts.append("text %d,%d '%s'" % (x, y, text))
    return "\n".join(parts)


def chart(r, png_path):
    rows = chart_rows(r)
    width, left, right, top, row_h = 1000, 250, 90, 60, 26
    height = top + row_h * len(rows) + 50
    longest = max(v for kind, _, v, _ in rows if v) or 1.0
    step = next(t for t in (0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10, 20, 30, 60, 120)
                if longest / t <= 8)
    axis_max = step * (int(longest / step) + 1)
    scale = (width - left - right) / axis_max
    cmds = ["font 'DejaVu-Sans'", "stroke-width 1"]
    cmds.append(mvg_text(20, 30, "Start times, median of %d runs (scale %g, %s of content)"
                         % (r["repeat"], r["scale"], mb(r["pack"]["content_bytes"])),
                         size=17, weight="bold"))
    y = top
    for kind, label, value, inner in rows:
        if kind == "header":
            cmds.append(mvg_text(20, y + 18, label, size=15, weight="bold"))
            y += row_h
            continue
        cmds.append(mvg_text(36, y + 17, label, size=13))
        if value:
            cmds.append("fill '%s'\nstroke none\nrectangle %d,%d %d,%d" % (
                COLORS[kind], left, y + 4, left + max(1, round(value * scale)), y + row_h - 4))
            if inner:
                cmds.append("fill '%s'\nrectangle %d,%d %d,%d" % (
                    COLORS["child"], left, y + 4, left + max(1, round(inner * scale)),
                    y + row_h - 4))
            cmds.append(mvg_text(left + round(value * scale) + 6, y + 17, fmt_s(value), size=13))
        y += row_h
    # Axis with ticks.
    cmds.append("stroke '#444444'\nline %d,%d %d,%d" % (left, top, left, y))
    cmds.append("line %d,%d %d,%d" % (left, y, width - right, y))
    ticks = int(round(axis_max / step))
    for i in range(ticks + 1):
        x = left + round(i * step * scale)
        cmds.append("stroke '#444444'\nline %d,%d %d,%d" % (x, y, x, y + 5))
        cmds.append("stroke none")
        cmds.append(mvg_text(x - 10, y + 20, "%g s" % (i * step), size=12))
    legend_y = y + 40
    cmds.append("stroke none")
    x = left
    for color, text in ((COLORS["bootstrap"], "bootstrap under Wine, total"),
                        (COLORS["child"], "until the application starts"),
                        (COLORS["native"], "native reference")):
        cmds.append("fill '%s'\nrectangle %d,%d %d,%d" % (color, x, legend_y - 11, x + 14,
                                                          legend_y + 1))
        cmds.append(mvg_text(x + 20, legend_y, text, size=12))
        x += 230
    height = legend_y + 15
    subprocess.run(["/usr/bin/convert", "-size", "%dx%d" % (width, height), "xc:white",
                    "-draw", "\n".join(cmds), "-depth", "8", "-strip",
                    "-define", "png:exclude-chunks=date,time", png_path], check=True)


def write(results, docs_dir):
    """Writes the page, its chart and its figures; returns their paths."""
    os.makedirs(docs_dir, exist_ok=True)
    base = os.path.join(docs_dir, page_name(results))
    with open(base + ".json", "w") as f:
        json.dump(results, f, indent=1)
        f.write("\n")
    with open(base + ".md", "w") as f:
        f.write(markdown(results))
    chart(results, base + ".png")
    return [base + ".md", base + ".png", base + ".json"]
