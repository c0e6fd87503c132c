"""./zorvel bench: how long a user waits for the application, beside what the machine can do
at best (the floors) and what a user would pick instead (makeself, caxa), in one run.

Prints one table (median of the runs with their middle half and range, and each figure over its
floor), writes it to bench/results.md and draws bench/results.png. The commands of one tree are
timed in rounds, each round taking every command in turn, so that a slow spell of the machine
falls on all of them alike rather than on whichever ran then."""
import json
import os
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from launch_support import (WINE, arm64_runs_here, frame_of, testapp_path, under_qemu, use_own_wine_prefix,  # noqa: E402
                            wine_environment, wine_local_appdata)

BUILD = os.path.join(ROOT, "build", "linux-x64")
PACKER = os.path.join(BUILD, "zorvel-pack")
# The floor: the least work a start can do on this machine, built from the shared source.
FLOOR_SOURCE = os.path.join(ROOT, "..", "shared", "perf", "floor.c")
FLOOR = os.path.join(BUILD, "floor")
# The floor of a Windows warm start that trusts recorded metadata: every folder listed once.
LIST_FLOOR_SOURCE = os.path.join(ROOT, "..", "shared", "perf", "listfloor.c")
LIST_FLOOR = os.path.join(ROOT, "build", "windows-x64", "listfloor.exe")
# The peer that unpacks once into a temporary folder and later checks only that it exists.
CAXA_VERSION = "3.0.1"
DROP_CACHES = "sh -c 'sync && echo 3 > /proc/sys/vm/drop_caches'"
STUBS = {"linux-x64": os.path.join(BUILD, "zorvel-stub-linux-x64"),
         "linux-arm64": os.path.join(ROOT, "build", "linux-arm64", "zorvel-stub-linux-arm64"),
         "windows-x64": os.path.join(ROOT, "build", "windows-x64", "zorvel-stub-windows-x64.exe")}
WINDOWS_STUB = STUBS["windows-x64"]
# The same launchers on a machine whose every close of a written file waits, as for a scanner
# (tests/scanner_seam): ZORVEL_TEST_CLOSE_DELAY_MS, and ZORVEL_TEST_CLOSING_THREADS=off for
# the start that closes every file on the writer's thread.
SCANNER_STUBS = {"linux-x64": os.path.join(BUILD, "zorvel-stub-linux-x64-scanner"),
                 "windows-x64": os.path.join(ROOT, "build", "windows-x64", "zorvel-stub-windows-x64-scanner.exe")}
RUNS = int(os.environ.get("BENCH_RUNS", "30"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
PACK_RUNS = int(os.environ.get("BENCH_PACK_RUNS", "3"))
MiB = 1 << 20


def ensure_tools():
    missing = [p for p, tool in (("hyperfine", "hyperfine"), ("makeself", "makeself"), ("gnuplot-nox", "gnuplot"))
               if shutil.which(tool) is None]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, check=True, stdout=subprocess.DEVNULL)


def build_floor():
    subprocess.run(["gcc", "-O2", "-pthread", FLOOR_SOURCE, "-o", FLOOR, "-lzstd", "-ldeflate"], check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-municode", LIST_FLOOR_SOURCE, "-o", LIST_FLOOR], check=True)


def install_caxa(work):
    """caxa from the npm registry, in a folder of the run's own; its command's path."""
    folder = os.path.join(work, "caxa")
    os.makedirs(folder)
    subprocess.run(["npm", "install", "--silent", "--no-audit", "--no-fund", f"caxa@{CAXA_VERSION}"], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "node_modules", ".bin", "caxa")


def can_drop_caches():
    return os.access("/proc/sys/vm/drop_caches", os.W_OK)


def emptied(folder, remade=False):
    """A cold start's preparation: the folder removed (and made again, empty), and everything
    written before on its way to the disk, so that no run pays for the last one's writing."""
    return f"sh -c 'rm -rf {folder}{f' && mkdir -p {folder}' if remade else ''} && sync'"


def settle(command, env):
    """The first start, and nothing after it: its record vouches for the files it wrote, so the
    warm starts are timed as a user's day has them, right after an install."""
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)


# Every launcher of a bench unpacks into {CACHE_DIR}/<product>/1.12.3.0, which the bench
# prepares and clears; launchers that must not meet get products of their own.
def one_folder(target, product="Velmorand"):
    separator = "\\" if target == "windows-x64" else "/"
    return ["--product", product, "--spec", separator.join(["{CACHE_DIR}", product, "{VERSION}"])]


def pack_launcher(tree, main, out, level, stub=STUBS["linux-x64"], target="linux-x64", product="Velmorand", frames=None):
    """A launcher straight from the folder: the block with the archive's index beside it, in as
    many frames as the packer chooses, or in frames."""
    subprocess.run([PACKER, "--app", tree, "--main", main, "--target", target, "--stub", stub,
                    "--out", out, "--level", str(level), "--threads", "2"] + one_folder(target, product)
                   + ([] if frames is None else ["--frames", str(frames)]), check=True, stdout=subprocess.DEVNULL)


def copy_file(source, tree, name):
    path = os.path.join(tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(source, path)
    os.chmod(path, 0o755)
    return os.path.getsize(path)


def many_small_files(tree):
    """A Python interpreter first, then its standard library: thousands of files."""
    interpreter = os.path.realpath(sys.executable)
    total = copy_file(interpreter, tree, "python3")
    stdlib = sysconfig.get_paths()["stdlib"]
    for folder, dirs, names in os.walk(stdlib):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "test", "idlelib", "tkinter", "turtledemo"))
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path) and total < 90 * MiB:
                total += copy_file(path, tree, os.path.join("lib", os.path.relpath(path, stdlib)))
    return "python3", ["-V"]


def few_large_files(tree):
    """About 36 real binaries and libraries, the first a program of about 17 MB."""
    programs = [os.path.join("/usr/bin", n) for n in os.listdir("/usr/bin")]
    programs = [p for p in programs if os.path.isfile(p) and not os.path.islink(p) and 12 * MiB < os.path.getsize(p) < 25 * MiB]
    first = min(programs, key=lambda p: abs(os.path.getsize(p) - 17 * MiB))
    total = copy_file(first, tree, os.path.basename(first))
    libraries = sorted((os.path.join(d, n) for d in ("/usr/lib/x86_64-linux-gnu",) for n in os.listdir(d)),
                       key=lambda p: -os.path.getsize(p) if os.path.isfile(p) else 0)
    # 35 libraries whose sizes add up to about 31 MB: the largest below the average left.
    count = 1
    for library in libraries:
        size = os.path.getsize(library) if os.path.isfile(library) and not os.path.islink(library) else 0
        if count == 36 or not size:
            continue
        if size <= (48 * MiB - total) / (36 - count):
            total += copy_file(library, tree, os.path.join("lib", os.path.basename(library)))
            count += 1
    return os.path.basename(first), ["--version"]


def tree_size(tree):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(tree) for n in names)


def pack_block(tree, main, out, level):
    """The block alone, its archive in one frame: what the floor decodes, and a launcher of
    today's kind decodes at every start."""
    subprocess.run([PACKER, "--app", tree, "--main", main, "--out", out, "--level", str(level), "--threads", "2",
                    "--frames", "1"], check=True, stdout=subprocess.DEVNULL)


def frame_count(launcher):
    """How many frames the launcher's archive lies in, by its index."""
    with open(launcher, "rb") as f:
        image = f.read()
    at = image.rfind(b"ZVIX\x02\0\0\0")
    if at < 0:
        return 1
    cursor = at + 16
    for _ in range(int.from_bytes(image[at + 8:at + 12], "little")):
        cursor += 14 + 2 * int.from_bytes(image[cursor + 12:cursor + 14], "little")
    return int.from_bytes(image[cursor:cursor + 4], "little")


def two_cores():
    """The first two processors this run may use: a first start on a machine of two."""
    return ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0))[:2])


def place(block, target, out):
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "zorvel_pack.py"), "--block", block, "--target", target,
                    "--out", out] + one_folder(target), check=True, stdout=subprocess.DEVNULL)


class Figure:
    """The times of one command, in seconds."""

    def __init__(self, times):
        self.times = sorted(times)

    def quantile(self, q):
        times = self.times
        at = q * (len(times) - 1)
        low = int(at)
        high = min(low + 1, len(times) - 1)
        return times[low] + (times[high] - times[low]) * (at - low)

    @property
    def median(self):
        return self.quantile(0.5)

    def spread(self):
        """(min, first quartile, third quartile, max)."""
        return self.times[0], self.quantile(0.25), self.quantile(0.75), self.times[-1]

    def minus(self, seconds):
        """The same runs with a fixed time taken off each: a start less its child."""
        return Figure([t - seconds for t in self.times])


def hyperfine_times(command, prepare=None, env=None, runs=RUNS, warmup=1):
    """The times in seconds of runs of a command run without a shell."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        arguments = ["hyperfine", "-N", "--runs", str(runs), "--warmup", str(warmup), "--export-json", export.name,
                     "--style", "none"]
        if prepare:
            arguments += ["--prepare", prepare]
        try:
            subprocess.run(arguments + [" ".join(command)], check=True, env=env, stdout=subprocess.DEVNULL)
        except subprocess.CalledProcessError:
            if command[0].endswith(STDERR_LOGGED):
                print(f"standard error of {' '.join(command[1:])}:\n" + open(command[0] + ".log").read()[-4000:])
            raise
        return json.load(open(export.name))["results"][0]["times"]


# hyperfine discards what a command writes to standard error. Commands under Wine run through
# a wrapper that appends it to a log beside the wrapper (exec: no process more), so that a
# start that fails in the bench shows its message.
STDERR_LOGGED = "stderr-logged"


def stderr_logged(work, command):
    wrapper = os.path.join(work, STDERR_LOGGED)
    if not os.path.exists(wrapper):
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec "$@" 2>>"$0.log"\n')
        os.chmod(wrapper, 0o755)
    return [wrapper] + command


def hyperfine(command, prepare=None, env=None, runs=RUNS):
    """A Figure of one command timed on its own."""
    return Figure(hyperfine_times(command, prepare, env, runs))


def interleaved(commands, runs=RUNS, warmup=1):
    """A Figure per key of commands {key: (command, prepare, env)}, timed in rounds: each
    round runs every command a few times, in turn (after warmup runs in the first round)."""
    rounds = max(1, min(ROUNDS, runs // 2))
    per_round = -(-runs // rounds)
    times = {key: [] for key in commands}
    for round_number in range(rounds):
        for key, (command, prepare, env) in commands.items():
            times[key] += hyperfine_times(command, prepare, env, per_round, warmup=warmup if round_number == 0 else 0)
    return {key: Figure(found) for key, found in times.items()}


def peak_memory(command, env):
    """Peak resident memory of the command's process in bytes (its child is trivial)."""
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", probe] + command, env=env, capture_output=True, text=True, check=True)
    return int(out.stdout) * 1024


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, figure, floor=None, target=None, unit="s"):
        """figure: a Figure (unit "s"), bytes (unit "MiB") or a plain ratio (unit "x");
        floor: what the figure is divided by, in the same unit."""
        self.rows.append((name, figure, floor, target, unit))
        print(self.format_row(self.rows[-1]), flush=True)

    @staticmethod
    def cells(row):
        """(median, middle half, range, over floor, verdict) as text."""
        name, figure, floor, target, unit = row
        if unit == "s":
            low, first, third, high = (t * 1000 for t in figure.spread())
            cells = [f"{figure.median * 1000:.1f} ms", f"{first:.1f} – {third:.1f}", f"{low:.1f} – {high:.1f}"]
            value = figure.median
        elif unit == "MiB":
            cells = [f"{figure / MiB:.1f} MiB", "", ""]
            value = figure
        else:
            cells = [f"{figure:.3f} x", "", ""]
            value = figure
        cells.append(f"{value / floor:.2f}" if floor else "")
        cells.append(f"{target[0]}: {'met' if target[1] else '**missed**'}" if target else "")
        return cells

    @classmethod
    def format_row(cls, row):
        median, half, whole, ratio, verdict = cls.cells(row)
        return f"| {row[0]:<58} | {median:>12} | {half:>15} | {whole:>15} | {ratio:>5} | {verdict.replace('**', '')}"

    def markdown(self):
        lines = ["| figure | median | middle half (ms) | range (ms) | / floor | target |",
                 "|---|---:|---:|---:|---:|---|"]
        for row in self.rows:
            lines.append("| " + " | ".join([row[0]] + self.cells(row)) + " |")
        return "\n".join(lines) + "\n"


def bench_tree(table, label, make_tree, work, stat_goal, caxa=None, scanner=False):
    work = os.path.join(work, label.replace(" ", "-"))  # hyperfine splits its commands at blanks
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    main, child_arguments = make_tree(tree)
    size = tree_size(tree)
    files = sum(len(n) for _, _, n in os.walk(tree))
    print(f"\n== {label}: {files} files, {size / MiB:.1f} MiB, first {main}", flush=True)
    # Each warm launcher has a cache of its own, so that no start meets another build's record;
    # the cold starts unpack into one more, cleared before each.
    caches = {key: os.path.join(work, "cache-" + key) for key in ("19", "3", "block", "verify", "cold")}
    envs = {key: dict(os.environ, XDG_CACHE_HOME=cache) for key, cache in caches.items()}
    envs["verify"]["ZORVEL_ONEFILE_VERIFY"] = "1"
    target = os.path.join(caches["19"], "Velmorand", "1.12.3.0")
    # Launchers with the archive's index (what the packer makes from a folder), and one with
    # the block placed as it stands, which takes the path that decodes at every start.
    for level in (19, 3):
        pack_launcher(tree, main, os.path.join(work, f"launcher-{level}"), level)
    one_frame = os.path.join(work, "launcher-19-one-frame")
    pack_launcher(tree, main, one_frame, 19, frames=1)
    frames = frame_count(os.path.join(work, "launcher-19"))
    block = os.path.join(work, "block-19.bin")
    pack_block(tree, main, block, 19)
    place(block, "linux-x64", os.path.join(work, "launcher-block"))
    frame = os.path.join(work, "frame.zst")
    with open(block, "rb") as f:
        frame_bytes = frame_of(f.read())
    with open(frame, "wb") as f:
        f.write(frame_bytes)

    # The floor, with the default level's frame, and every start of this tree timed in the
    # same rounds. A cold command leaves the target folder filled, as the warm ones need it.
    empty = os.path.join(work, "floor-out")
    listing = os.path.join(work, "floor-index.txt")
    subprocess.run([FLOOR, "index", frame, listing], check=True, cwd=work)
    launchers = {level: [os.path.join(work, f"launcher-{level}")] + child_arguments for level in (19, 3)}
    block_launcher = [os.path.join(work, "launcher-block")] + child_arguments
    for command, key in ((launchers[19], "19"), (launchers[3], "3"), (block_launcher, "block")):
        settle(command, envs[key])
    threads = len(os.sched_getaffinity(0))
    fresh_cache = emptied(caches['cold'])
    commands = {
        "floor decode": ([FLOOR, "decode", frame], None, None),
        "floor warm": ([FLOOR, "warm", frame, target], None, None),
        "floor cold": ([FLOOR, "cold", frame, empty], emptied(empty, remade=True), None),
        "floor check": ([FLOOR, "check", listing, target, str(threads)], None, None),
        "floor stat": ([FLOOR, "stat", listing, target, str(threads)], None, None),
        "child": ([os.path.join(target, main)] + child_arguments, None, None),
    }
    for level in (19, 3):
        commands[f"warm {level}"] = (launchers[level], None, envs[str(level)])
        commands[f"cold {level}"] = (launchers[level], fresh_cache, envs["cold"])
    commands["cold one frame"] = ([one_frame] + child_arguments, fresh_cache, envs["cold"])
    commands["verify"] = (launchers[19], None, envs["verify"])
    commands["block warm"] = (block_launcher, None, envs["block"])
    commands["block cold"] = (block_launcher, fresh_cache, envs["cold"])
    results = interleaved(commands)

    decode, warm_floor, cold_floor, check_floor, stat_floor, child = (
        results[k] for k in ("floor decode", "floor warm", "floor cold", "floor check", "floor stat", "child"))
    table.add(f"{label}: floor decode", decode)
    table.add(f"{label}: floor warm (decode + check)", warm_floor)
    table.add(f"{label}: floor cold (decode + write)", cold_floor)
    table.add(f"{label}: floor check from a list, {threads} threads", check_floor)
    table.add(f"{label}: floor stat from a list, {threads} threads", stat_floor)
    table.add(f"{label}: child start", child)
    # The launcher's own time: a start less the child alone (its median).
    warm_own = results["warm 19"].minus(child.median)
    cold_own = results["cold 19"].minus(child.median)
    verify_own = results["verify"].minus(child.median)
    table.add(f"{label}: launcher warm, start", results["warm 19"])
    table.add(f"{label}: launcher warm, own time, over floor stat", warm_own, stat_floor.median,
              (f"<= {stat_goal} x stat", warm_own.median <= stat_goal * stat_floor.median))
    # What the warm start does besides looking at the files (index, record, folder rule, threads).
    table.add(f"{label}: launcher warm, own time less floor stat", warm_own.minus(stat_floor.median))
    table.add(f"{label}: launcher warm, every file read (ZORVEL_ONEFILE_VERIFY=1), own time, over floor check",
              verify_own, check_floor.median, ("<= 1.1 x check", verify_own.median <= 1.1 * check_floor.median))
    table.add(f"{label}: launcher cold, start", results["cold 19"])
    table.add(f"{label}: launcher cold, own time, over floor cold", cold_own, cold_floor.median,
              ("<= 0.75 x cold", cold_own.median <= 0.75 * cold_floor.median))
    # A first start cannot be faster than decoding the archive once and starting the child.
    decode_plus_child = decode.median + child.median
    table.add(f"{label}: launcher cold, over floor decode + child", results["cold 19"], decode_plus_child,
              ("<= 1.05 x (decode + child)", results["cold 19"].median <= 1.05 * decode_plus_child))
    first_start_rows(table, label, frames, results, decode, cold_floor, child, os.path.join(work, "launcher-19"), one_frame,
                     child_arguments)
    table.add(f"{label}: launcher warm, level 3, own time", results["warm 3"].minus(child.median), stat_floor.median)
    table.add(f"{label}: launcher cold, level 3, own time", results["cold 3"].minus(child.median), cold_floor.median)
    warm_plus, cold_plus = warm_floor.median + child.median, cold_floor.median + child.median
    block_warm, block_cold = results["block warm"], results["block cold"]
    table.add(f"{label}: block only (decodes), warm, over floor warm + child", block_warm, warm_plus,
              ("<= 1.1 x (warm + child)", block_warm.median <= 1.1 * warm_plus))
    table.add(f"{label}: block only (decodes), cold, over floor cold + child", block_cold, cold_plus,
              ("<= 1.1 x (cold + child)", block_cold.median <= 1.1 * cold_plus))
    blocks = {19: block}

    # The peer: a self-extracting archive that unpacks at every start (its checks left off).
    peer = os.path.join(work, "peer.run")
    subprocess.run(["makeself", "--zstd", "--complevel", "19", "--nox11", "--nomd5", "--nocrc", "--quiet", tree, peer,
                    label, "./" + main] + child_arguments, check=True, stdout=subprocess.DEVNULL)
    peer_time = hyperfine([peer, "--quiet", "--noprogress"], env=envs["cold"])
    table.add(f"{label}: makeself (zstd -19) per start, over launcher warm", peer_time, results["warm 19"].median)
    Timings[label] = [("floor decode", decode), ("floor warm", warm_floor), ("floor cold", cold_floor),
                      ("floor check", check_floor), ("floor stat", stat_floor), ("child", child),
                      ("launcher warm", results["warm 19"]), ("launcher warm, every file read", results["verify"]),
                      ("launcher cold", results["cold 19"]), ("block only warm", block_warm),
                      ("block only cold", block_cold), ("makeself", peer_time)]

    # Memory, with a trivial child so that only the launcher counts.
    archive_size = archive_length(blocks[19])
    memory_rows(table, label, os.path.join(work, "launcher-3"), child_arguments, caches["cold"], envs["cold"],
                archive_size)

    if caxa:
        caxa_rows(table, label, caxa, tree, main, child_arguments, work, launchers[19], envs["19"])
    if scanner:
        scanner_rows(table, label, tree, main, child_arguments, work)

    # Windows under Wine: the same tree behind our test application (a Windows launcher's main
    # program is a Windows program).
    windows_tree = os.path.join(work, "windows-tree")
    shutil.copytree(tree, windows_tree)
    os.remove(os.path.join(windows_tree, main))
    shutil.copyfile(testapp_path("windows-x64"), os.path.join(windows_tree, "app.exe"))
    if PACK_RUNS > 0:
        packer_rows(table, label, tree, main, blocks[19], work, windows_tree)

    block = os.path.join(work, "windows.bin")
    pack_block(windows_tree, "app.exe", block, 19)
    launcher = os.path.join(work, "launcher.exe")
    place(block, "windows-x64", launcher)
    # The warm starts' launcher unpacks into a folder of its own, which no cold start clears.
    # It is of the console kind, as a launcher of a console program is: a windowed one would
    # give its child a console of its own, which Wine makes with a console host and a desktop
    # process (tenths of a second without a display), where the child run alone has none.
    # And it is packed from the folder, with the archive's index, as the packer makes it: the
    # block alone would decode at every start.
    warm_launcher = os.path.join(work, "launcher-warm.exe")
    subprocess.run([PACKER, "--app", windows_tree, "--main", "app.exe", "--target", "windows-x64", "--stub", WINDOWS_STUB,
                    "--out", warm_launcher, "--level", "3", "--threads", "2", "--console"]
                   + one_folder("windows-x64", "VelmorandWarm"), check=True, stdout=subprocess.DEVNULL)
    wine_env = wine_environment()
    wine_target = os.path.join(wine_local_appdata(), "Velmorand")
    warm_target = os.path.join(wine_local_appdata(), "VelmorandWarm", "1.12.3.0")
    settle([WINE, warm_launcher], wine_env)
    # The progress window's cost on a slow start: the same cold start without it.
    quiet_env = dict(wine_env, ZORVEL_ONEFILE_NO_PROGRESS="1")
    fresh_wine = emptied(wine_target)
    # The first start with its files closed on closing threads and on the writer's thread.
    scanner_launcher = os.path.join(work, "launcher-scanner.exe")
    pack_launcher(windows_tree, "app.exe", scanner_launcher, 19, SCANNER_STUBS["windows-x64"], "windows-x64",
                  "VelmorandScanner")
    scanner_target = os.path.join(wine_local_appdata(), "VelmorandScanner")
    fresh_scanner = emptied(scanner_target)
    closing_off_env = dict(wine_env, ZORVEL_TEST_CLOSING_THREADS="off")
    commands = {"cold": ([WINE, launcher], fresh_wine, wine_env),
                "quiet": ([WINE, launcher], fresh_wine, quiet_env),
                "closing off": ([WINE, scanner_launcher], fresh_scanner, closing_off_env),
                "closing on": ([WINE, scanner_launcher], fresh_scanner, wine_env),
                "warm": ([WINE, warm_launcher], None, wine_env),
                "list floor": ([WINE, LIST_FLOOR, windows_path(warm_target)], None, wine_env),
                "child": ([WINE, os.path.join(warm_target, "app.exe")], None, wine_env)}
    wine = interleaved({key: (stderr_logged(work, command), prepare, env)
                        for key, (command, prepare, env) in commands.items()}, runs=min(RUNS, 20))
    table.add(f"{label}: Windows launcher under Wine, cold", wine["cold"])
    table.add(f"{label}: Windows launcher under Wine, cold, progress off", wine["quiet"])
    table.add(f"{label}: Windows launcher under Wine, cold, over progress off", wine["cold"], wine["quiet"].median,
              ("<= 1.05 x off", wine["cold"].median <= 1.05 * wine["quiet"].median))
    table.add(f"{label}: Windows launcher under Wine, first start, files closed on the writer's thread",
              wine["closing off"])
    table.add(f"{label}: Windows launcher under Wine, first start, closing threads, over the writer's thread",
              wine["closing on"], wine["closing off"].median)
    table.add(f"{label}: Windows under Wine: listfloor.exe (every folder listed once)", wine["list floor"])
    table.add(f"{label}: Windows under Wine: the child alone", wine["child"])
    floor_plus_child = wine["list floor"].median + wine["child"].median
    table.add(f"{label}: Windows launcher under Wine, warm, over listfloor + child", wine["warm"], floor_plus_child,
              ("<= 1.15 x (list + child)", wine["warm"].median <= 1.15 * floor_plus_child))
    shutil.rmtree(wine_target, ignore_errors=True)
    shutil.rmtree(scanner_target, ignore_errors=True)
    shutil.rmtree(os.path.dirname(warm_target), ignore_errors=True)


def scanner_rows(table, label, tree, main, arguments, work):
    """First starts on a machine whose scanner holds up every close of a written file by 0, 1
    and 5 ms, with the threads that write, close and move the files, and with every file
    written and closed on the writer's thread."""
    launcher = os.path.join(work, "launcher-scanner")
    pack_launcher(tree, main, launcher, 19, SCANNER_STUBS["linux-x64"])
    cache = os.path.join(work, "cache-scanner")
    commands = {}
    for delay in (0, 1, 5):
        for closing in ("on", "off"):
            env = dict(os.environ, XDG_CACHE_HOME=cache, ZORVEL_TEST_CLOSE_DELAY_MS=str(delay))
            if closing == "off":
                env["ZORVEL_TEST_CLOSING_THREADS"] = "off"
            commands[f"{delay} {closing}"] = ([launcher] + arguments, emptied(cache), env)
    results = interleaved(commands, runs=20)
    for delay, goal in ((0, None), (1, 0.5), (5, 0.35)):
        on, off = results[f"{delay} on"], results[f"{delay} off"]
        table.add(f"{label}: first start, {delay} ms per close, files closed on the writer's thread", off)
        table.add(f"{label}: first start, {delay} ms per close, closing threads, over the writer's thread", on,
                  off.median, (f"<= {goal} x writer's", on.median <= goal * off.median) if goal else None)


def windows_path(unix_path):
    """A folder inside the Wine prefix as Windows programs name it, through C:, with forward
    slashes (which Windows takes as well), since hyperfine reads a backslash as an escape."""
    drive_c = os.path.join(wine_environment()["WINEPREFIX"], "drive_c")
    return "C:/" + os.path.relpath(unix_path, drive_c)


def caxa_rows(table, label, caxa, tree, main, arguments, work, ours, ours_env):
    """caxa beside our warm start, with the page cache warm and, where it can be, dropped. Its
    stub unpacks the tree into a temporary folder at the first start and later only checks
    that the folder is there; it runs the same program with the same arguments."""
    peer = os.path.join(work, "caxa-peer")
    subprocess.run([caxa, "--input", tree, "--output", peer, "--no-include-node", "--no-dedupe", "--",
                    "{{caxa}}/" + main] + arguments, check=True, stdout=subprocess.DEVNULL)
    temporary = os.path.join(work, "caxa-tmp")
    os.makedirs(temporary)
    peer_env = dict(os.environ, TMPDIR=temporary)
    subprocess.run([peer] + arguments, env=peer_env, check=True, stdout=subprocess.DEVNULL)
    cases = [("page cache warm", None, 1.0)]
    if can_drop_caches():
        cases.append(("page cache dropped", DROP_CACHES, 2.5))
    for case, prepare, goal in cases:
        timed = interleaved({"ours": (ours, prepare, ours_env), "caxa": ([peer] + arguments, prepare, peer_env)},
                            runs=max(RUNS, 20))
        table.add(f"{label}: caxa {CAXA_VERSION} warm start, {case}", timed["caxa"])
        table.add(f"{label}: launcher warm start, {case}, over caxa", timed["ours"], timed["caxa"].median,
                  (f"<= {goal} x caxa", timed["ours"].median <= goal * timed["caxa"].median))


def packer_rows(table, label, tree, main, block19, work, windows_tree):
    """The packer beside the zstd tool with the same level, window and threads, in time and
    size (BENCH_PACK_RUNS=0 leaves it out): one frame each."""
    archive = os.path.join(work, "archive.raw")
    with open(archive, "wb") as f:
        f.write(decompressed(block19))
    ours_out, tool_out = os.path.join(work, "timed.bin"), os.path.join(work, "timed.zst")
    timed = interleaved({
        "ours": ([PACKER, "--app", tree, "--main", main, "--out", ours_out, "--level", "19", "--threads", "2", "--frames", "1"],
                 None, None),
        "tool": (["zstd", "-q", "-f", "-19", "-T2", "--long=27", "--no-check", "--no-content-size", archive,
                  "-o", tool_out], None, None)}, runs=PACK_RUNS, warmup=0)
    ours, zstd_tool = timed["ours"], timed["tool"]
    table.add(f"{label}: zstd tool, level 19, 2 threads, --long=27", zstd_tool)
    table.add(f"{label}: packer, level 19, 2 threads", ours, zstd_tool.median,
              ("<= 1.1 x zstd tool", ours.median <= 1.1 * zstd_tool.median))
    with open(ours_out, "rb") as f:
        our_frame = len(frame_of(f.read()))
    tool_size = os.path.getsize(tool_out)
    table.add(f"{label}: packer's frame at level 19 over zstd -19 --long=27 ({tool_size / MiB:.2f} MiB)",
              our_frame / tool_size, None, ("<= 1.01 x", our_frame <= 1.01 * tool_size), unit="x")
    # At level 3 compression no longer hides the rest: a whole Windows launcher written from
    # the folder, beside the zstd tool compressing the archive alone.
    timed = interleaved({
        "ours": ([PACKER, "--app", windows_tree, "--main", "app.exe", "--target", "windows-x64", "--stub", WINDOWS_STUB,
                  "--out", os.path.join(work, "timed.exe"), "--level", "3", "--threads", "2", "--frames", "1"], None, None),
        "tool": (["zstd", "-q", "-f", "-3", "-T2", "--long=27", "--no-check", "--no-content-size", archive,
                  "-o", tool_out], None, None)}, runs=10)
    ours, zstd_tool = timed["ours"], timed["tool"]
    table.add(f"{label}: zstd tool, level 3, 2 threads", zstd_tool)
    table.add(f"{label}: packer to a Windows launcher, level 3", ours, zstd_tool.median,
              ("<= 1.1 x zstd tool", ours.median <= 1.1 * zstd_tool.median))


def first_start_rows(table, label, frames, results, decode, cold_floor, child, launcher, one_frame, arguments):
    """A first start of an archive in frames decoded side by side, against decoding one frame
    once and the child (what one frame's start can come down to) and against writing the files
    alone (the floor's cold start less its decode); then the same on two processors, against
    the one frame's start there; and the block's size against one frame's."""
    decode_plus_child = decode.median + child.median
    writing = cold_floor.median - decode.median
    cores = len(os.sched_getaffinity(0))
    cold = results["cold 19"]
    goal = ("<= 0.5 x (decode + child)", cold.median <= 0.5 * decode_plus_child) if cores >= 4 else None
    table.add(f"{label}: first start, {frames} frames, {cores} processors, over floor decode + child", cold,
              decode_plus_child, goal)
    table.add(f"{label}: first start, {frames} frames, over writing alone (floor cold less decode)", cold, writing)
    table.add(f"{label}: first start, one frame, over floor decode + child", results["cold one frame"], decode_plus_child)
    size, one_size = os.path.getsize(launcher), os.path.getsize(one_frame)
    table.add(f"{label}: launcher of {frames} frames over one frame ({one_size / MiB:.2f} MiB)", size / one_size,
              None, ("<= 1.02 x", size <= 1.02 * one_size), unit="x")
    pair = ["taskset", "-c", two_cores()]
    cache = os.path.join(os.path.dirname(launcher), "cache-two-cores")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    two = interleaved({"frames": (pair + [launcher] + arguments, emptied(cache), env),
                       "one frame": (pair + [one_frame] + arguments, emptied(cache), env)})
    table.add(f"{label}: first start, {frames} frames, 2 processors, over one frame", two["frames"],
              two["one frame"].median, ("<= 1.0 x one frame", two["frames"].median <= two["one frame"].median))


# A start's peak: cold within the window (up to 128 MiB) plus 16 MiB (8 MiB of it the decoder's
# ring, where there is one: with the index the whole output takes the window's place), or 32
# MiB for an archive in frames decoded side by side (a decoder each); warm from the index, which
# decodes nothing, under 16 MiB whatever the archive.
def memory_rows(table, label, launcher, arguments, cache, env, archive_size):
    frames = frame_count(launcher)
    beside = 16 * MiB if frames == 1 else 32 * MiB
    budget = min(archive_size, 128 * MiB) + beside
    shutil.rmtree(cache, ignore_errors=True)
    cold = peak_memory([launcher] + arguments, env)
    table.add(f"{label}: peak memory, cold ({archive_size / MiB:.0f} MiB archive, {frames} frames)", cold, budget,
              (f"<= min(archive, 128 MiB) + {beside // MiB} MiB", cold <= budget), unit="MiB")
    warm = peak_memory([launcher] + arguments, env)
    table.add(f"{label}: peak memory, warm ({archive_size / MiB:.0f} MiB archive)", warm, 16 * MiB,
              ("< 16 MiB", warm < 16 * MiB), unit="MiB")
    Memory.append((f"{label}, cold", cold))
    Memory.append((f"{label}, warm", warm))


Timings = {}
Memory = []


def decompressed(block_path):
    with open(block_path, "rb") as f:
        frame = frame_of(f.read())
    return subprocess.run(["zstd", "-d", "-q", "-c"], input=frame, capture_output=True, check=True).stdout


def archive_length(block_path):
    return len(decompressed(block_path))


def large_archive_memory(table, work):
    """An archive of about 500 MiB: the few-large-files tree as often as it takes."""
    source = os.path.join(work, "few-large-files", "tree")
    tree = os.path.join(work, "large", "tree")
    for copy in range(-(-500 * MiB // tree_size(source))):
        shutil.copytree(source, os.path.join(tree, f"copy{copy}"))
    main = sorted(os.listdir(os.path.join(tree, "copy0")))
    main = [n for n in main if n != "lib"][0]
    launcher = os.path.join(work, "large", "launcher")
    pack_launcher(tree, f"copy0/{main}", launcher, 3)
    block = os.path.join(work, "large", "block.bin")
    pack_block(tree, f"copy0/{main}", block, 1)
    cache = os.path.join(work, "large", "cache")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    memory_rows(table, "large archive", launcher, ["--version"], cache, env, archive_length(block))


def dropped_cache_rows(table, work):
    """A 1 GiB application (a small program, then 256 files of 4 MiB in 16 folders) started
    warm after the page cache was dropped, beside floor stat and the child alone, each after
    dropping it: what a start costs after a reboot."""
    if not can_drop_caches():
        print("\n== 1 GiB application: left out, the page cache cannot be dropped here", flush=True)
        return
    work = os.path.join(work, "gib")
    tree = os.path.join(work, "tree")
    copy_file(shutil.which("true"), tree, "true")
    with open(os.path.join(tree, "true"), "rb") as f:
        program = f.read()
    # The list floor stat walks: "crc size path" per file, as floor index writes it.
    with open(os.path.join(work, "list.txt"), "w") as listing:
        listing.write(f"{zlib.crc32(program):08x} {len(program)} true\n")
        for folder in range(16):
            os.makedirs(os.path.join(tree, f"part{folder:02}"))
            for number in range(16):
                name = f"part{folder:02}/data{number:02}.bin"
                contents = os.urandom(4 * MiB)
                with open(os.path.join(tree, name), "wb") as f:
                    f.write(contents)
                listing.write(f"{zlib.crc32(contents):08x} {len(contents)} {name}\n")
    print(f"\n== 1 GiB application: 257 files, {tree_size(tree) / MiB:.0f} MiB", flush=True)
    launcher = os.path.join(work, "launcher")
    pack_launcher(tree, "true", launcher, 1)
    cache = os.path.join(work, "cache")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    gib_first_start_rows(table, work, tree, launcher, cache, env)
    settle([launcher], env)
    shutil.rmtree(tree)
    target = os.path.join(cache, "Velmorand", "1.12.3.0")
    threads = str(len(os.sched_getaffinity(0)))
    timed = interleaved({"warm": ([launcher], DROP_CACHES, env),
                         "stat": ([FLOOR, "stat", os.path.join(work, "list.txt"), target, threads], DROP_CACHES, None),
                         "child": ([os.path.join(target, "true")], DROP_CACHES, None)}, runs=max(RUNS, 20))
    table.add("1 GiB application, page cache dropped: floor stat", timed["stat"])
    table.add("1 GiB application, page cache dropped: child start", timed["child"])
    floor_plus_child = timed["stat"].median + timed["child"].median
    table.add("1 GiB application, page cache dropped: launcher warm, over stat + child", timed["warm"],
              floor_plus_child, ("<= 2 x (stat + child)", timed["warm"].median <= 2 * floor_plus_child))
    shutil.rmtree(work)


def gib_first_start_rows(table, work, tree, launcher, cache, env):
    """The 1 GiB application's first start (archives over the whole output's 128 MiB are one
    frame by default, read in turn) against decoding its one frame once and the child, and
    against writing the files alone."""
    block = os.path.join(work, "block.bin")
    pack_block(tree, "true", block, 1)
    frame = os.path.join(work, "frame.zst")
    with open(block, "rb") as f:
        frame_bytes = frame_of(f.read())
    with open(frame, "wb") as f:
        f.write(frame_bytes)
    os.remove(block)
    empty = os.path.join(work, "floor-out")
    settle([launcher], env)
    child = os.path.join(cache, "Velmorand", "1.12.3.0", "true")
    timed = interleaved({"decode": ([FLOOR, "decode", frame], None, None),
                         "floor cold": ([FLOOR, "cold", frame, empty], emptied(empty, remade=True), None),
                         "child": ([child], None, None),
                         "first": ([launcher], emptied(cache), env)}, runs=RUNS)
    os.remove(frame)
    shutil.rmtree(empty, ignore_errors=True)
    frames = frame_count(launcher)
    decode_plus_child = timed["decode"].median + timed["child"].median
    table.add("1 GiB application: floor decode", timed["decode"])
    table.add("1 GiB application: floor cold (decode + write)", timed["floor cold"])
    table.add(f"1 GiB application: first start, {frames} frame(s), over floor decode + child", timed["first"],
              decode_plus_child, ("<= 0.5 x (decode + child)", timed["first"].median <= 0.5 * decode_plus_child))
    table.add("1 GiB application: first start, over writing alone (floor cold less decode)", timed["first"],
              timed["floor cold"].median - timed["decode"].median)


def image_writing(table, work):
    """The packer's work after compression: a 500 MiB block placed into a launcher of each
    target (the block streamed once, the PE checksum summed on the way)."""
    block = os.path.join(work, "block-500.bin")
    with open(block, "wb") as f:
        f.write(b"ZVQ")
        for _ in range(500):
            f.write(os.urandom(MiB))
        f.write((3 + 500 * MiB).to_bytes(8, "little"))
    for target in ("linux-x64", "linux-arm64", "windows-x64"):
        out = os.path.join(work, "image-" + target)
        figure = hyperfine([PACKER, "--block", block, "--target", target, "--stub", STUBS[target], "--out", out],
                           prepare=f"rm -f {out}", runs=5)
        table.add(f"image writing: 500 MiB block, {target}", figure, None, ("< 1 s", figure.median < 1.0))
    os.remove(block)


def arm64_rows(table, work):
    """The arm64 launcher's starts, with the Python library's files and the arm64 test
    application first. Where this machine is not arm64 they run under qemu-user, and every
    figure is then qemu's (an emulated processor, some times slower), never an arm64 machine's:
    the rows say so."""
    runs, reason = arm64_runs_here()
    if not runs:
        print(f"\n== arm64: not run: {reason}", flush=True)
        return
    label = "arm64 under qemu-user (qemu's figures, not the hardware's)" if under_qemu("linux-arm64") else "arm64"
    work = os.path.join(work, "arm64")
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    many_small_files(tree)
    os.remove(os.path.join(tree, "python3"))
    copy_file(testapp_path("linux-arm64"), tree, "app")
    files = sum(len(n) for _, _, n in os.walk(tree))
    print(f"\n== {label}: {files} files, {tree_size(tree) / MiB:.1f} MiB", flush=True)
    launcher = os.path.join(work, "launcher")
    pack_launcher(tree, "app", launcher, 19, STUBS["linux-arm64"], "linux-arm64")
    caches = {key: os.path.join(work, "cache-" + key) for key in ("warm", "cold")}
    envs = {key: dict(os.environ, XDG_CACHE_HOME=cache) for key, cache in caches.items()}
    settle([launcher], envs["warm"])
    target = os.path.join(caches["warm"], "Velmorand", "1.12.3.0")
    results = interleaved({
        "child": ([os.path.join(target, "app")], None, None),
        "warm": ([launcher], None, envs["warm"]),
        "cold": ([launcher], emptied(caches["cold"]), envs["cold"]),
    }, runs=min(RUNS, 10))
    table.add(f"{label}: child start", results["child"])
    table.add(f"{label}: launcher warm, start", results["warm"])
    table.add(f"{label}: launcher warm, own time", results["warm"].minus(results["child"].median))
    table.add(f"{label}: launcher cold, start", results["cold"])


def chart(path):
    """Per tree, the times a reader compares side by side (lower is better), and the peak
    memory of a start on a chart of its own."""
    labels = list(Timings)
    names = [name for name, _ in Timings[labels[0]]]
    data = path + ".dat"
    with open(data, "w") as f:
        for name in names:
            values = [dict(Timings[label])[name].median * 1000 for label in labels]
            f.write(f'"{name}" ' + " ".join(f"{v:.1f}" for v in values) + "\n")
    columns = ", ".join(f'"{data}" using {i + 2}:xtic(1) title "{label}"' for i, label in enumerate(labels))
    memory = path + ".mem"
    with open(memory, "w") as f:
        for name, peak in Memory:
            f.write(f'"{name}" {peak / MiB:.1f}\n')
    memory_path = path.replace(".png", "-memory.png")
    script = f"""set terminal pngcairo size 1200,600 font ",10"
set output "{path}"
set title "Start times, median of the runs (ms; lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8
set yrange [0:*]
set xtics rotate by 30 right
set grid ytics
set key top left
set bmargin 8
plot {columns}
set output "{memory_path}"
set title "Peak resident memory of a start (MiB)"
set style histogram clustered
plot "{memory}" using 2:xtic(1) notitle
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)
    os.remove(memory)


def main():
    ensure_tools()
    build_floor()
    table = Table()
    # The Windows launchers unpack into the Wine prefix's AppData: a prefix of the run's own.
    use_own_wine_prefix()
    with tempfile.TemporaryDirectory(prefix="zorvel-bench-") as work:
        caxa = install_caxa(work)
        bench_tree(table, "many small files", many_small_files, work, stat_goal=1.2, caxa=caxa, scanner=True)
        bench_tree(table, "few large files", few_large_files, work, stat_goal=2)
        large_archive_memory(table, work)
        # Before the 1 GiB application, whose writing and dropped caches leave the disk's
        # write-back busy for a while.
        image_writing(table, work)
        arm64_rows(table, work)
        dropped_cache_rows(table, work)
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write(table.markdown())
    chart(os.path.join(ROOT, "bench", "results.png"))
    print("\nwritten: bench/results.md, bench/results.png, bench/results-memory.png")


if __name__ == "__main__":
    main()
