#!/usr/bin/env python3
"""Start benchmark: a one-file bootstrap under Wine against native extraction.

    python3 bench/run.py --scale 0.25 --repeat 5 [--profile small] [--cache both]

Generates a synthetic application tree (bench/gen_tree.py, of the payload's profile or of
the small-file profile), packs it, links bootstraps
around it (with and without the entry index when onefile-build offers --no-index) and
measures, in one run and repeat times each:

  cold    start with an empty target folder
  warm    start with every file current
  repair  start with 1% of the files changed or deleted, and with one file changed near
          the start or near the end of the archive
  native  tar -I 'zstd --long=27' -xf of the same files packed at the same settings,
          zstd -d of the payload's frame to /dev/null, CRC-32 passes over the files (C,
          zlib crc32 over a mapping of each file, and through a 1 MiB buffer)
  direct  the application started directly (wine app.exe of the unpacked executable)
  alone   the same bootstrap around the application's executable alone, with and without
          the splash: a start's fixed cost
  desktop a warm start without Wine's desktop kept up (every other timed run has it up, as
          Windows always has its desktop; bench/desktop.cpp)
  steps   the parts of a warm start one at a time under Wine (bench/steps.cpp)
  pack    onefile-pack create against zstd -T0 --long=27 at the same level on the same
          archive stream

and writes build/bench/<run>/results.json, and docs/benchmark.md, .png and .json
(benchmark-small.* for the small-file profile).

Page cache: with --cache hot every timed run is preceded by reading what it reads (the
image and the target files, the tar, the frame), so that nothing comes from the disk
even when the run's files together exceed what the machine keeps cached; with --cache
cold the caches are dropped before every timed run (as root), as after a reboot; both
does the two in every round. Each start's bytes read from storage are recorded.

Data lives under --work (default build/bench); nothing goes into git. Wine runs in a
prefix and on an X display of the benchmark's own.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import gen_tree  # noqa: E402
import report  # noqa: E402

FILETIME_UNIX_EPOCH = 116444736000000000
LEVEL = 9
LONG_WINDOW = 27
CRC_MEMORY_MIB = 256


def log(text):
    print("[bench %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


def check_call(cmd, **kwargs):
    subprocess.run(cmd, check=True, **kwargs)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"min": min(values), "median": statistics.median(values), "max": max(values),
            "runs": values}


# ---------------------------------------------------------------- measuring processes

class MemoryPoller(threading.Thread):
    """Samples /proc/PID/status and /proc/PID/io of the measured process (the child of the
    rusage wrapper) every 20 ms: the private (anonymous) and mapped-file parts of the
    resident set, which the kernel's peak RSS does not separate, and the bytes read from
    storage so far. The wine launcher execs into the Windows process, so the PID stays
    the bootstrap's."""

    def __init__(self, wrapper_pid):
        super().__init__(daemon=True)
        self.children = "/proc/%d/task/%d/children" % (wrapper_pid, wrapper_pid)
        self.stop = threading.Event()
        self.peak = {"RssAnon": 0, "RssFile": 0}
        self.read_bytes = 0

    def run(self):
        pid = None
        while not self.stop.is_set():
            try:
                if pid is None:
                    with open(self.children) as f:
                        pid = (f.read().split() or [None])[0]
                if pid:
                    with open("/proc/%s/status" % pid) as f:
                        text = f.read()
                    for key in self.peak:
                        m = re.search(r"^%s:\s+(\d+) kB" % key, text, re.M)
                        if m:
                            self.peak[key] = max(self.peak[key], int(m.group(1)))
                    with open("/proc/%s/io" % pid) as f:
                        m = re.search(r"^read_bytes:\s+(\d+)", f.read(), re.M)
                    if m:
                        self.read_bytes = max(self.read_bytes, int(m.group(1)))
            except OSError:
                if pid:
                    return
            self.stop.wait(0.02)


RUSAGE = None  # the wrapper, built by build_tools


def run_measured(cmd, env=None, capture=False, poll_memory=False):
    """Runs cmd to its end under the rusage wrapper; wall time, exit code, output, and
    the process's own peak RSS and CPU times."""
    with open(os.devnull, "rb") as null_in, tempfile.TemporaryFile() as out, \
            tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile("r") as usage:
        start_wall = time.time_ns()
        start = time.monotonic()
        process = subprocess.Popen([RUSAGE, usage.name] + cmd, env=env, stdin=null_in,
                                   stdout=out if capture else subprocess.DEVNULL, stderr=err)
        poller = MemoryPoller(process.pid) if poll_memory else None
        if poller:
            poller.start()
        process.wait()
        elapsed = time.monotonic() - start
        if poller:
            poller.stop.set()
            poller.join()
        out.seek(0)
        err.seek(0)
        result = {
            "seconds": elapsed,
            "start_wall_ns": start_wall,
            "exit": process.returncode,
            "stdout": out.read().decode(errors="replace"),
            "stderr": err.read().decode(errors="replace")[-2000:],
        }
        used = key_values(usage.read())
    result.update(max_rss_kb=int(used.get("max_rss_kb", 0)), user=used.get("user"),
                  system=used.get("system"))
    # The wrapper reads the count once the process has ended, the poller while it runs.
    read_bytes = int(used.get("read_bytes", -1))
    if poller:
        result["peak_anon_kb"] = poller.peak["RssAnon"]
        result["peak_file_kb"] = poller.peak["RssFile"]
        read_bytes = max(read_bytes, poller.read_bytes)
    result["read_bytes"] = read_bytes if read_bytes >= 0 else None
    return result


def read_through(paths):
    """Reads every file once, so that the page cache holds it."""
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    for path in paths:
        try:
            with open(path, "rb", buffering=0) as f:
                while f.readinto(view):
                    pass
        except FileNotFoundError:
            continue


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def pipe_round_trip_us(parent_cpu, child_cpu, count=2000):
    """Mean time for one byte to go to another process and back through pipes, the two
    processes held on the given CPUs. Wine's file calls are round trips to the
    wineserver; on a virtual machine a round trip between two CPUs also waits for the
    host to wake the other virtual CPU, which changes with the host's load."""
    to_child, from_parent = os.pipe()
    to_parent, from_child = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.sched_setaffinity(0, {child_cpu})
        for _ in range(count):
            os.read(to_child, 1)
            os.write(from_child, b"x")
        os._exit(0)
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {parent_cpu})
    start = time.perf_counter()
    for _ in range(count):
        os.write(from_parent, b"x")
        os.read(to_parent, 1)
    elapsed = time.perf_counter() - start
    os.sched_setaffinity(0, allowed)
    os.waitpid(pid, 0)
    for fd in (to_child, from_parent, to_parent, from_child):
        os.close(fd)
    return elapsed / count * 1e6


def key_values(text):
    return {k: float(v) if re.fullmatch(r"[-\d.]+", v) else v
            for k, v in re.findall(r"^(\w+)=(.*?)\s*$", text, re.M)}


# ---------------------------------------------------------------- Wine environment

class WineEnv:
    """A prefix, a persistent wineserver and an Xvfb display of the benchmark's own;
    stop() ends exactly these."""

    def __init__(self, work):
        self.prefix = os.path.join(work, "wineprefix")
        self.xvfb = None
        self.env = dict(os.environ)
        self.env.pop("MORLIX_SPLASH_SCREEN", None)
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.server_pid = None
        self.desktop = None

    def start(self):
        display = 151
        while os.path.exists("/tmp/.X%d-lock" % display):
            display += 1
        self.xvfb = subprocess.Popen(
            ["Xvfb", ":%d" % display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%d" % display):
                break
            time.sleep(0.05)
        self.env["DISPLAY"] = ":%d" % display
        os.makedirs(self.prefix, exist_ok=True)
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=self.env)
        subprocess.run(["wineserver", "-p"], **quiet)
        subprocess.run(["wine", "cmd", "/c", "exit"], **quiet)
        self.server_pid = self.find_server()

    def find_server(self):
        # A prefix's wineserver works in a folder named server-DEV-INODE of the prefix.
        st = os.stat(self.prefix)
        wanted = "server-%x-%x" % (st.st_dev, st.st_ino)
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.path.basename(os.readlink("/proc/%s/cwd" % pid)) == wanted:
                    with open("/proc/%s/comm" % pid) as f:
                        if f.read().startswith("wineserver"):
                            return int(pid)
            except OSError:
                continue
        return None

    def server_cpu(self):
        """CPU seconds the wineserver has used so far."""
        if not self.server_pid:
            return None
        try:
            with open("/proc/%d/stat" % self.server_pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wine(self, args, **kwargs):
        before = self.server_cpu()
        result = run_measured(["wine"] + args, env=kwargs.pop("env", self.env), **kwargs)
        after = self.server_cpu()
        result["wineserver_cpu"] = after - before if before is not None and after else None
        return result

    def desktop_processes(self):
        """Wine's desktop processes of this prefix."""
        found = []
        wanted = ("WINEPREFIX=" + self.prefix).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    command = f.read()
                if b"explorer.exe" not in command or b"/desktop" not in command:
                    continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if wanted in f.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                continue
        return found

    def keep_desktop(self, desktop_exe):
        """Starts the resident program that keeps Wine's desktop up, and waits for the
        desktop."""
        self.desktop = subprocess.Popen(["wine", desktop_exe], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(200):
            if self.desktop_processes():
                return
            time.sleep(0.05)
        raise RuntimeError("Wine's desktop did not start")

    def release_desktop(self):
        """Ends the resident program, by its process id, and waits until Wine has ended its
        desktop."""
        if self.desktop:
            self.desktop.terminate()
            self.desktop.wait()
            self.desktop = None
        for _ in range(400):
            if not self.desktop_processes():
                return
            time.sleep(0.05)
        raise RuntimeError("Wine's desktop did not end after the last program")

    def stop(self):
        if self.desktop:
            self.desktop.terminate()
            self.desktop.wait()
            self.desktop = None
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
            self.xvfb = None


# ---------------------------------------------------------------- preparation

def build_tools(work):
    tools = os.path.join(work, "tools")
    os.makedirs(tools, exist_ok=True)
    runtime = os.path.join(ROOT, "build", "target", "runtime")
    gxx = ["x86_64-w64-mingw32-g++", "-O2", "-std=c++20", "-municode", "-static", "-s"]
    sdk = ["-I", os.path.join(ROOT, "sdk", "include")]
    # The runtime build writes how programs link against it, one argument a line.
    with open(os.path.join(runtime, "link-arguments.txt")) as f:
        link = [line.strip() for line in f if line.strip()]
    check_call(gxx + sdk + ["-mwindows", "-o", os.path.join(tools, "child.exe"),
                            os.path.join(HERE, "child.cpp")])
    check_call(gxx + ["-mwindows", "-o", os.path.join(tools, "desktop.exe"),
                      os.path.join(HERE, "desktop.cpp")])
    check_call(gxx + sdk + ["-I", ROOT, "-o", os.path.join(tools, "steps.exe"),
                            os.path.join(HERE, "steps.cpp"), "-L" + runtime] + link + ["-lntdll"])
    check_call(["gcc", "-O2", "-o", os.path.join(tools, "native_files"),
                os.path.join(HERE, "native_files.c"), "-lz"])
    check_call(["gcc", "-O2", "-o", os.path.join(tools, "rusage"),
                os.path.join(HERE, "rusage.c")])
    global RUSAGE
    RUSAGE = os.path.join(tools, "rusage")
    return tools


def run_name(profile, scale, seed):
    return "%ss%g-seed%d" % ("" if profile == "default" else profile + "-", scale, seed)


def prepare_tree(work, scale, seed, child_exe, regenerate, profile):
    tree = os.path.join(work, "tree-" + run_name(profile, scale, seed))
    manifest_path = os.path.join(tree, "manifest.json")
    main_size = os.path.getsize(child_exe)
    if not regenerate and os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
        if (manifest.get("generator_version") == gen_tree.GENERATOR_VERSION
                and manifest.get("profile", "default") == profile
                and manifest.get("main_exe_size") == main_size):
            # The application as built now, over the head of the main file, which may
            # carry appended bytes.
            with open(child_exe, "rb") as f, \
                    open(os.path.join(tree, "app", manifest["main"]), "r+b") as out:
                out.write(f.read())
            log("reusing the tree in %s" % tree)
            return tree, manifest
    log("generating the %s tree (scale %g, seed %d) in %s" % (profile, scale, seed, tree))
    os.makedirs(tree, exist_ok=True)
    manifest = gen_tree.generate(tree, scale, seed, child_exe, profile)
    log("generated %d files, %d bytes in %.1f s" % (manifest["files"], manifest["total_bytes"],
                                                      manifest["seconds"]))
    return tree, manifest


def read_entries(tool, packed):
    out = subprocess.run([tool, "list", packed], check=True, capture_output=True,
                         text=True).stdout
    entries = []
    for line in out.splitlines():
        size, checksum, name = line.split(" ", 2)
        entries.append({"size": int(size), "checksum": int(checksum, 16), "name": name})
    return entries


def write_lists(entries, target, run_dir):
    """File lists for the checksum passes: the native one and the Windows one."""
    native = os.path.join(run_dir, "files-native.txt")
    windows = os.path.join(run_dir, "files-windows.txt")
    with open(native, "w") as n, open(windows, "w") as w:
        for e in entries:
            n.write("%d %s\n" % (e["checksum"], os.path.join(target, e["name"].replace("\\", "/"))))
            w.write("%d %s\\%s\n" % (e["checksum"], windows_path(target), e["name"]))
    return native, windows


def onefile_build_help():
    return subprocess.run([os.path.join(ROOT, "build", "bin", "onefile-build"), "--help"],
                          capture_output=True, text=True).stdout


def onefile_build_variants():
    help_text = onefile_build_help()
    if "--no-index" not in help_text:
        return [("bootstrap", [])]
    variants = [("index", []), ("no index", ["--no-index"])]
    if "--sealed" in help_text:
        variants.append(("sealed", ["--sealed"]))
    return variants


# ---------------------------------------------------------------- the run

class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.run_dir = os.path.join(self.work, run_name(args.profile, args.scale, args.seed))
        self.bin = os.path.join(ROOT, "build", "bin")
        self.caches = ("hot", "cold") if args.cache == "both" else (args.cache,)
        self.results = {"command": " ".join(["python3", "bench/run.py"] + sys.argv[1:]),
                        "profile": args.profile, "caches": list(self.caches),
                        "scale": args.scale, "seed": args.seed, "repeat": args.repeat,
                        "level": LEVEL}
        self.wine = None

    def before_timed(self, cache, reads):
        """Flushes dirty pages, then makes the page cache hot for what the run reads, or
        empties it."""
        if cache == "cold":
            drop_caches()
        else:
            os.sync()
            if cache == "hot":
                read_through(reads)

    def target_files(self):
        return [os.path.join(self.target, e["name"].replace("\\", "/")) for e in self.entries]

    def timed_native(self, cmd, cache=None, reads=(), **kwargs):
        self.before_timed(cache, reads)
        r = run_measured(cmd, **kwargs)
        if r["exit"] != 0:
            raise RuntimeError("%s failed: %s" % (cmd[0], r["stderr"]))
        return r

    def prepare(self):
        os.makedirs(self.run_dir, exist_ok=True)
        self.tools = build_tools(self.work)
        tree, manifest = prepare_tree(self.work, self.args.scale, self.args.seed,
                                      os.path.join(self.tools, "child.exe"),
                                      self.args.regenerate, self.args.profile)
        self.app = os.path.join(tree, "app")
        self.main_name = manifest["main"]
        self.results["generator"] = {k: v for k, v in manifest.items() if k != "entries"}
        self.results["machine"] = report.describe_machine(self.work)
        self.results["load_before"] = os.getloadavg()

    def pack(self):
        """onefile-pack create against zstd on the same archive stream, alternately."""
        payload = os.path.join(self.run_dir, "app.payload")
        stream = os.path.join(self.run_dir, "archive.stream")
        frame = os.path.join(self.run_dir, "frame.zst")
        recompressed = os.path.join(self.run_dir, "archive.stream.zst")
        pack_runs, zstd_runs = [], []
        for i in range(self.args.pack_repeat):
            log("pack %d/%d: onefile-pack create" % (i + 1, self.args.pack_repeat))
            pack_runs.append(self.timed_native(
                [os.path.join(self.bin, "onefile-pack"), "create", "--main", self.main_name,
                 "--level", str(LEVEL), "--output", payload, self.app]))
            if i == 0:
                # The frame lies between the 3-byte header and the 10 bytes of filler and
                # trailer.
                with open(payload, "rb") as f, open(frame, "wb") as out:
                    f.seek(3)
                    left = os.path.getsize(payload) - 13
                    while left > 0:
                        piece = f.read(min(left, 1 << 24))
                        out.write(piece)
                        left -= len(piece)
                with open(stream, "wb") as out:
                    check_call(["zstd", "-q", "-d", "-c", "--long=%d" % LONG_WINDOW, frame],
                               stdout=out)
            log("pack %d/%d: zstd -T0 --long=27 -%d" % (i + 1, self.args.pack_repeat, LEVEL))
            zstd_runs.append(self.timed_native(
                ["zstd", "-q", "-f", "-%d" % LEVEL, "-T0", "--long=%d" % LONG_WINDOW, stream,
                 "-o", recompressed]))
        self.payload, self.frame = payload, frame
        self.results["pack"] = {
            "content_bytes": sum(e["size"] for e in read_entries(
                os.path.join(self.bin, "onefile-pack"), payload)),
            "stream_bytes": os.path.getsize(stream),
            "payload_bytes": os.path.getsize(payload),
            "frame_bytes": os.path.getsize(frame),
            "zstd_bytes": os.path.getsize(recompressed),
            "onefile_pack": stats([r["seconds"] for r in pack_runs]),
            "zstd": stats([r["seconds"] for r in zstd_runs]),
        }
        os.remove(recompressed)

    def references_prepare(self):
        self.tar = os.path.join(self.run_dir, "app.tar.zst")
        log("packing the tar reference")
        with open(self.tar, "wb") as out:
            tar = subprocess.Popen(["tar", "-cf", "-", "-C", self.app, "."],
                                   stdout=subprocess.PIPE)
            check_call(["zstd", "-q", "-%d" % LEVEL, "-T0", "--long=%d" % LONG_WINDOW, "-c"],
                       stdin=tar.stdout, stdout=out)
            tar.stdout.close()
            if tar.wait() != 0:
                raise RuntimeError("tar failed")
        self.results["tar_zst_bytes"] = os.path.getsize(self.tar)

    def build_before(self):
        """Times an earlier onefile-build (with its own runtime) on the same payload and
        options, so that a change to how images are written shows in one run."""
        seconds = {}
        before_help = subprocess.run([self.args.build_before, "--help"], capture_output=True,
                                     text=True).stdout
        for name, options in onefile_build_variants():
            # A variant that the earlier onefile-build has no option for has nothing to compare.
            if any(option.startswith("--") and option not in before_help for option in options):
                continue
            exe = os.path.join(self.run_dir, "before-%s.exe" % name.replace(" ", "-"))
            log("building the %s bootstrap with the earlier onefile-build" % name)
            command = [self.args.build_before, "--payload", self.payload, "--output", exe,
                       "--target-spec", windows_path(self.target)] + options
            if self.args.build_before_runtime:
                command += ["--runtime", self.args.build_before_runtime]
            seconds[name] = self.timed_native(command)["seconds"]
            os.remove(exe)
        return seconds

    def link(self):
        self.target = os.path.join(self.run_dir, "target")
        self.exes = {}
        link_seconds = {}
        for name, options in onefile_build_variants():
            exe = os.path.join(self.run_dir, "bootstrap-%s.exe" % name.replace(" ", "-"))
            log("linking the %s bootstrap" % name)
            r = self.timed_native([os.path.join(self.bin, "onefile-build"), "--payload",
                                   self.payload, "--output", exe, "--target-spec",
                                   windows_path(self.target)] + options)
            self.exes[name] = exe
            link_seconds[name] = r["seconds"]
        # The same images with the splash's progress bar, to tell the bar's cost, where this
        # onefile-build has the option.
        self.progress_exes = {}
        if "--splash-progress" in onefile_build_help():
            for name, options in onefile_build_variants():
                exe = os.path.join(self.run_dir,
                                   "bootstrap-%s-progress.exe" % name.replace(" ", "-"))
                log("linking the %s bootstrap with the progress bar" % name)
                self.timed_native([os.path.join(self.bin, "onefile-build"), "--payload",
                                   self.payload, "--output", exe, "--target-spec",
                                   windows_path(self.target), "--splash-progress"] + options)
                self.progress_exes[name] = exe
        # The same images without the splash window, to tell the window's cost.
        self.no_splash_exes = {}
        for name, options in onefile_build_variants():
            exe = os.path.join(self.run_dir, "bootstrap-%s-no-splash.exe" % name.replace(" ", "-"))
            log("linking the %s bootstrap without splash" % name)
            self.timed_native([os.path.join(self.bin, "onefile-build"), "--payload", self.payload,
                               "--output", exe, "--target-spec", windows_path(self.target),
                               "--no-splash"] + options)
            self.no_splash_exes[name] = exe
        self.results["variants"] = list(self.exes)
        # The same bootstrap around the application's executable alone: what a start reads
        # from storage for the bootstrap's own code and the libraries it loads.
        alone_app = os.path.join(self.run_dir, "alone", "app")
        shutil.rmtree(alone_app, ignore_errors=True)
        main_path = os.path.join(self.app, self.main_name.replace("\\", "/"))
        os.makedirs(os.path.dirname(os.path.join(alone_app, self.main_name.replace("\\", "/"))),
                    exist_ok=True)
        shutil.copyfile(main_path, os.path.join(alone_app, self.main_name.replace("\\", "/")))
        self.alone_target = os.path.join(self.run_dir, "alone", "target")
        self.alone_exe = os.path.join(self.run_dir, "bootstrap-alone.exe")
        self.alone_no_splash_exe = os.path.join(self.run_dir, "bootstrap-alone-no-splash.exe")
        log("linking the bootstrap around the executable alone, with and without splash")
        for exe, options in ((self.alone_exe, []), (self.alone_no_splash_exe, ["--no-splash"])):
            check_call([os.path.join(self.bin, "onefile-build"), "--app-dir", alone_app,
                        "--main", self.main_name, "--output", exe, "--target-spec",
                        windows_path(self.alone_target)] + options)
        self.results["alone"] = {"main_bytes": os.path.getsize(main_path),
                                 "image_bytes": os.path.getsize(self.alone_exe)}
        self.results["link_seconds"] = link_seconds
        if self.args.build_before:
            self.results["link_seconds_before"] = self.build_before()
        self.entries = read_entries(os.path.join(self.bin, "onefile-pack"),
                                    next(iter(self.exes.values())))
        self.native_list, self.windows_list = write_lists(self.entries, self.target,
                                                          self.run_dir)
        self.results["entries"] = len(self.entries)
        self.results["empty_entries"] = sum(1 for e in self.entries if e["size"] == 0)
        self.results["image_bytes"] = {n: os.path.getsize(e) for n, e in self.exes.items()}

    def choose_repair(self):
        """1% of the files, spread over the archive by a seeded draw; every other one is
        deleted, the rest get 16 bytes inverted in their middle."""
        candidates = [i for i, e in enumerate(self.entries) if i > 0 and e["size"] > 0]
        count = max(1, round(len(self.entries) / 100))
        chosen = sorted(random.Random(self.args.seed + 1).sample(candidates, count))
        self.repair = [(self.entries[i], "delete" if k % 2 == 0 else "change")
                       for k, i in enumerate(chosen)]
        self.results["repair"] = {
            "files": count,
            "deleted": sum(1 for _, how in self.repair if how == "delete"),
            "changed": sum(1 for _, how in self.repair if how == "change"),
            "bytes": sum(e["size"] for e, _ in self.repair),
            "first_entry": chosen[0],
            "last_entry": chosen[-1],
        }
        # One file each near 10% and near 90% of the archive's content: how far into the
        # stream a repair has to read.
        self.single_repairs = {}
        offset, offsets = 0, []
        for e in self.entries:
            offsets.append(offset)
            offset += e["size"]
        for kind, share in (("repair_early", 0.1), ("repair_late", 0.9)):
            i = min(candidates, key=lambda i: abs(offsets[i] - share * offset))
            self.single_repairs[kind] = [(self.entries[i], "change")]
            self.results.setdefault("single_repairs", {})[kind] = {
                "entry": i, "size": self.entries[i]["size"], "content_share": offsets[i] / offset}

    def damage(self, files):
        for entry, how in files:
            path = os.path.join(self.target, entry["name"].replace("\\", "/"))
            if how == "delete":
                os.remove(path)
                continue
            with open(path, "r+b") as f:
                middle = max(0, entry["size"] // 2 - 8)
                f.seek(middle)
                piece = f.read(16)
                f.seek(middle)
                f.write(bytes(255 - b for b in piece))

    def verify_target(self, what):
        out = subprocess.run([os.path.join(self.tools, "native_files"), "crc", self.native_list],
                             check=True, capture_output=True, text=True).stdout
        current = int(key_values(out)["current"])
        wanted = sum(1 for e in self.entries if e["size"] > 0)
        missing = [e["name"] for e in self.entries if e["size"] == 0 and not os.path.exists(
            os.path.join(self.target, e["name"].replace("\\", "/")))]
        if current != wanted or missing:
            raise RuntimeError("after the %s start %d of %d files are current, %d empty files "
                               "missing" % (what, current, wanted, len(missing)))

    def start_bootstrap(self, exe, cache, splash=True):
        stamp = os.path.join(self.run_dir, "child.stamp")
        if os.path.exists(stamp):
            os.remove(stamp)
        env = dict(self.wine.env, BENCH_CHILD_STAMP=windows_path(stamp))
        self.before_timed(cache, [exe] + self.target_files())
        r = self.wine.wine([exe], env=env, poll_memory=True)
        if r["exit"] != 0 or not os.path.exists(stamp):
            raise RuntimeError("%s ended with %d and no child stamp: %s" % (exe, r["exit"],
                                                                         r["stderr"]))
        with open(stamp) as f:
            ticks, dismissed = f.read().split()
        r["child_start"] = ((int(ticks) - FILETIME_UNIX_EPOCH) * 100 - r["start_wall_ns"]) / 1e9
        if (dismissed == "1") != splash:
            raise RuntimeError("%s: the application %s a splash feedback file" % (
                exe, "found no" if splash else "found"))
        return r

    def measure(self):
        """Every measurement once per round, round after round, so that whatever else runs
        on the machine in the meantime weighs on all of them alike."""
        kinds = ("cold", "warm", "repair", "warm_no_splash", "repair_early", "repair_late")
        if self.progress_exes:
            kinds += ("cold_progress", "warm_progress")
        self.start_runs = {cache: {name: {kind: [] for kind in kinds} for name in self.exes}
                           for cache in self.caches}
        self.baseline_runs = {cache: [] for cache in self.caches}
        self.alone_runs = {cache: [] for cache in self.caches}
        self.alone_no_splash_runs = {cache: [] for cache in self.caches}
        self.without_desktop_runs = []
        self.step_runs = {key: [] for key, *_ in self.step_list()}
        self.step_runs["native_crc_memory"] = []
        self.step_runs["native_sha256_memory"] = []
        self.reference_runs = {cache: {"tar": [], "zstd": [], "crc": [], "crc_read": [],
                                       "open": []} for cache in self.caches}
        cpus = sorted(os.sched_getaffinity(0))
        round_trips = {"same_cpu": [], "cross_cpu": []}
        for rep in range(self.args.repeat):
            log("round %d/%d" % (rep + 1, self.args.repeat))
            round_trips["same_cpu"].append(pipe_round_trip_us(cpus[0], cpus[0]))
            round_trips["cross_cpu"].append(pipe_round_trip_us(cpus[0], cpus[-1]))
            for cache in self.caches:
                self.starts_round(rep, cache)
            self.without_desktop_round()
            self.steps_round()
            for cache in self.caches:
                self.references_round(cache)

        for cache in self.caches:
            refs = self.reference_runs[cache]
            measured = {
                "starts": {name: {kind: summarize_starts(rs) for kind, rs in by_kind.items()}
                           for name, by_kind in self.start_runs[cache].items()},
                "wine_process_start": summarize_starts(self.baseline_runs[cache]),
                "alone_warm": summarize_starts(self.alone_runs[cache]),
                "alone_warm_no_splash": summarize_starts(self.alone_no_splash_runs[cache]),
                "references": {
                    "tar_x": stats([r["seconds"] for r in refs["tar"]]),
                    "zstd_d": stats([r["seconds"] for r in refs["zstd"]]),
                    "crc_pass": stats([r["seconds"] for r in refs["crc"]]),
                    "crc_read_pass": stats([r["seconds"] for r in refs["crc_read"]]),
                    "open_pass": stats([r["seconds"] for r in refs["open"]]),
                    "zstd_d_max_rss_kb": max(r["max_rss_kb"] for r in refs["zstd"]),
                    "tar_x_max_rss_kb": max(r["max_rss_kb"] for r in refs["tar"]),
                    "read_bytes": {key: stats([r["read_bytes"] for r in runs])
                                   for key, runs in refs.items()},
                },
            }
            # The hot cache's figures stay at the top level, where earlier results have them.
            if cache == self.caches[0]:
                self.results.update(measured)
            else:
                self.results[cache] = measured
        self.results["warm_without_desktop"] = summarize_starts(self.without_desktop_runs)
        self.results["pipe_round_trip_us"] = {k: stats(v) for k, v in round_trips.items()}
        self.results["steps"] = {key: stats(values) for key, values in self.step_runs.items()}
        self.results["steps"]["crc_memory_bytes"] = CRC_MEMORY_MIB << 20

    def starts_round(self, rep, cache):
        if cache == "hot" and rep > 0 and "cold" in self.caches:
            # The round before ended with the page cache dropped: an untimed first start
            # brings back Wine's own files and the file system's allocation data for the
            # target folder, which the first timed start would otherwise read from storage.
            shutil.rmtree(self.target, ignore_errors=True)
            self.start_bootstrap(next(iter(self.exes.values())), "hot")
        for name, exe in self.exes.items():
            runs = self.start_runs[cache][name]
            shutil.rmtree(self.target, ignore_errors=True)
            runs["cold"].append(self.start_bootstrap(exe, cache))
            if rep == 0:
                self.verify_target("cold")
            runs["warm"].append(self.start_bootstrap(exe, cache))
            self.damage(self.repair)
            runs["repair"].append(self.start_bootstrap(exe, cache))
            if rep == 0:
                self.verify_target("repair")
            runs["warm_no_splash"].append(
                self.start_bootstrap(self.no_splash_exes[name], cache, splash=False))
            for kind, files in self.single_repairs.items():
                self.damage(files)
                runs[kind].append(self.start_bootstrap(exe, cache))
            if name in self.progress_exes:
                shutil.rmtree(self.target, ignore_errors=True)
                runs["cold_progress"].append(self.start_bootstrap(self.progress_exes[name], cache))
                runs["warm_progress"].append(self.start_bootstrap(self.progress_exes[name], cache))
        # The application started directly: the executable the starts unpacked.
        self.baseline_runs[cache].append(self.start_bootstrap(
            os.path.join(self.target, self.main_name.replace("\\", "/")), cache, splash=False))
        # A warm start of the bootstrap around the executable alone, made current first,
        # with and without the splash: what every start costs before its first file.
        self.start_bootstrap(self.alone_exe, "hot")
        self.alone_runs[cache].append(self.start_bootstrap(self.alone_exe, cache))
        self.alone_no_splash_runs[cache].append(
            self.start_bootstrap(self.alone_no_splash_exe, cache, splash=False))

    def without_desktop_round(self):
        """A warm start of the first image with no program keeping Wine's desktop up, as
        every start was measured before: Wine then starts its desktop for the splash window
        and ends it after the bootstrap."""
        name, exe = next(iter(self.exes.items()))
        self.start_bootstrap(exe, "hot")
        self.wine.release_desktop()
        try:
            self.without_desktop_runs.append(self.start_bootstrap(exe, self.caches[0]))
        finally:
            self.wine.keep_desktop(os.path.join(self.tools, "desktop.exe"))

    def create_folder(self):
        """Where the create step makes the tree's files anew."""
        return os.path.join(self.run_dir, "created")

    def step_list(self):
        return (("walk", "walk", windows_path(self.payload)),
                ("checksum", "checksum", windows_path(self.windows_list)),
                ("checksum_cores", "checksum-cores", windows_path(self.windows_list)),
                ("read", "read", windows_path(self.windows_list)),
                ("read_cores", "read-cores", windows_path(self.windows_list)),
                ("create", "create", windows_path(self.windows_list),
                 windows_path(self.create_folder())),
                ("map", "map", windows_path(self.windows_list)),
                ("open", "open", windows_path(self.windows_list)),
                ("crc_memory", "crc", str(CRC_MEMORY_MIB)),
                ("payload_crc", "crcfile", windows_path(self.payload)),
                ("sha256_memory", "sha256", str(CRC_MEMORY_MIB)))

    def steps_round(self):
        """The parts of a warm start, one at a time under Wine, with every file current and
        in the page cache."""
        steps_exe = os.path.join(self.tools, "steps.exe")
        for key, mode, *args in self.step_list():
            self.before_timed("hot", [self.payload] + self.target_files())
            shutil.rmtree(self.create_folder(), ignore_errors=True)
            r = self.wine.wine([steps_exe, mode] + args, capture=True)
            shutil.rmtree(self.create_folder(), ignore_errors=True)
            if r["exit"] != 0:
                raise RuntimeError("steps %s failed: %s" % (mode, r["stderr"]))
            values = key_values(r["stdout"])
            if mode in ("checksum", "checksum-cores", "read", "read-cores", "map", "open"):
                counted = values.get("current", values.get("mapped", values.get("opened")))
                self.results.setdefault("steps_counts", {})[mode] = counted
            self.step_runs[key].append(values["seconds"])
        self.step_runs["native_crc_memory"].append(
            native_pass_seconds(os.path.join(self.tools, "native_files"), "mem",
                                str(CRC_MEMORY_MIB)))
        self.step_runs["native_sha256_memory"].append(self.native_sha256_seconds())

    def native_sha256_seconds(self):
        """coreutils' sha256sum over a file of the same size as the runtime's in-memory pass,
        in the page cache: the machine's own SHA-256 throughput."""
        sample = os.path.join(self.run_dir, "sha256-sample")
        size = CRC_MEMORY_MIB << 20
        if not os.path.exists(sample) or os.path.getsize(sample) != size:
            with open(sample, "wb") as f:
                f.write(bytes((i * 2654435761 >> 24) & 255 for i in range(1 << 20)) *
                        CRC_MEMORY_MIB)
        read_through([sample])
        r = run_measured(["sha256sum", sample], capture=True)
        if r["exit"] != 0:
            raise RuntimeError("sha256sum failed: %s" % r["stderr"])
        return r["seconds"]

    def references_round(self, cache):
        runs = self.reference_runs[cache]
        tar_out = os.path.join(self.run_dir, "tar-out")
        shutil.rmtree(tar_out, ignore_errors=True)
        os.makedirs(tar_out)
        runs["tar"].append(self.timed_native(
            ["tar", "-I", "zstd --long=%d" % LONG_WINDOW, "-xf", self.tar, "-C", tar_out],
            cache=cache, reads=[self.tar]))
        shutil.rmtree(tar_out)
        runs["zstd"].append(self.timed_native(
            ["zstd", "-q", "-d", "-c", "--long=%d" % LONG_WINDOW, self.frame],
            cache=cache, reads=[self.frame]))
        # These passes time themselves, without their process start.
        for key, mode in (("crc", "crc"), ("crc_read", "read"), ("open", "open")):
            r = self.timed_native([os.path.join(self.tools, "native_files"), mode,
                                   self.native_list], cache=cache, reads=self.target_files(),
                                  capture=True)
            r["seconds"] = key_values(r["stdout"])["seconds"]
            runs[key].append(r)

    def run(self):
        started = time.monotonic()
        self.prepare()
        self.pack()
        self.references_prepare()
        self.link()
        self.choose_repair()
        self.wine = WineEnv(self.work)
        try:
            log("starting Wine (prefix %s)" % self.wine.prefix)
            self.wine.start()
            self.wine.keep_desktop(os.path.join(self.tools, "desktop.exe"))
            self.results["desktop_kept_up"] = True
            self.measure()
        finally:
            self.wine.stop()
        self.results["load_after"] = os.getloadavg()
        self.results["seconds"] = time.monotonic() - started
        path = os.path.join(self.run_dir, "results.json")
        with open(path, "w") as f:
            json.dump(self.results, f, indent=1)
        log("results in %s" % path)
        return self.results


def native_pass_seconds(tool, mode, arg):
    out = subprocess.run([tool, mode, arg], check=True, capture_output=True, text=True).stdout
    return key_values(out)["seconds"]


def summarize_starts(runs):
    return {
        "total": stats([r["seconds"] for r in runs]),
        "child_start": stats([r["child_start"] for r in runs]),
        "max_rss_kb": max(r["max_rss_kb"] for r in runs),
        "peak_anon_kb": max(r["peak_anon_kb"] for r in runs),
        "peak_file_kb": max(r["peak_file_kb"] for r in runs),
        "user": stats([r["user"] for r in runs]),
        "system": stats([r["system"] for r in runs]),
        "wineserver_cpu": stats([r["wineserver_cpu"] for r in runs]),
        "read_bytes": stats([r["read_bytes"] for r in runs]),
        "runs": len(runs),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", type=float, default=0.05,
                        help="tree size as a fraction of the full 2.47 GB (default 0.05)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--profile", choices=gen_tree.PROFILES, default="default",
                        help="the tree: default, shaped like the payload, or small, a package "
                        "tree of thousands of small files and one large executable")
    parser.add_argument("--cache", choices=("hot", "cold", "both"), default="hot",
                        help="page cache before each timed run: hot (pre-read what the run "
                        "reads), cold (dropped, as root), or both in every round")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each start (default 3)")
    parser.add_argument("--pack-repeat", type=int, default=2,
                        help="runs of each packer (default 2)")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench"),
                        help="data folder (default build/bench)")
    parser.add_argument("--docs", default=os.path.join(ROOT, "docs"),
                        help="where benchmark.md, .png and .json go (default docs/; "
                        "benchmark-small.* for the small-file profile)")
    parser.add_argument("--regenerate", action="store_true",
                        help="generate the tree again even if one of this scale and seed exists")
    parser.add_argument("--build-before", metavar="ONEFILE_BUILD",
                        help="an earlier onefile-build to time beside the current one on the "
                        "same payload")
    parser.add_argument("--build-before-runtime", metavar="FOLDER",
                        help="the runtime folder of the earlier onefile-build")
    parser.add_argument("--report-only", metavar="RESULTS",
                        help="only render the docs from a results.json")
    args = parser.parse_args()
    if args.report_only:
        with open(args.report_only) as f:
            results = json.load(f)
    else:
        if not 0 < args.scale <= 1:
            sys.exit("--scale must be in (0, 1]")
        if args.cache != "hot" and not os.access("/proc/sys/vm/drop_caches", os.W_OK):
            sys.exit("--cache %s drops the page cache, which needs root" % args.cache)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        results = Bench(args).run()
    written = report.write(results, args.docs)
    log("wrote %s" % ", ".join(written))


if __name__ == "__main__":
    main()
