"""./zorvel bench: how long a user waits for the application, beside what the machine can do
at best (the floor) and what a user would pick instead (makeself), in one run.

Prints one table (min and median of the runs, and each figure over its floor), writes it to
bench/results.md and draws bench/results.png."""
import json
import os
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from launch_support import WINE, frame_of, testapp_path, wine_environment  # noqa: E402

BUILD = os.path.join(ROOT, "build", "linux-x64")
PACKER = os.path.join(BUILD, "zorvel-pack")
FLOOR = os.path.join(BUILD, "zorvel-floor")
STUBS = {"linux-x64": os.path.join(BUILD, "zorvel-stub-linux-x64"),
         "windows-x64": os.path.join(ROOT, "build", "windows-x64", "zorvel-stub-windows-x64.exe")}
WINDOWS_STUB = STUBS["windows-x64"]
RUNS = int(os.environ.get("BENCH_RUNS", "10"))
PACK_RUNS = int(os.environ.get("BENCH_PACK_RUNS", "3"))
MiB = 1 << 20


def ensure_tools():
    missing = [p for p, tool in (("hyperfine", "hyperfine"), ("makeself", "makeself"), ("gnuplot-nox", "gnuplot"))
               if shutil.which(tool) is None]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, check=True, stdout=subprocess.DEVNULL)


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
    subprocess.run([PACKER, "--app", tree, "--main", main, "--out", out, "--level", str(level), "--threads", "2"],
                   check=True, stdout=subprocess.DEVNULL)


def place(block, target, out):
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "zorvel_pack.py"), "--block", block, "--target", target,
                    "--out", out], check=True, stdout=subprocess.DEVNULL)


def hyperfine(command, prepare=None, env=None, runs=RUNS):
    """(min, median) seconds of a command run without a shell."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        arguments = ["hyperfine", "-N", "--runs", str(runs), "--warmup", "1", "--export-json", export.name,
                     "--style", "none"]
        if prepare:
            arguments += ["--prepare", prepare]
        subprocess.run(arguments + [" ".join(command)], check=True, env=env, stdout=subprocess.DEVNULL)
        result = json.load(open(export.name))["results"][0]
    times = sorted(result["times"])
    return times[0], result["median"]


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
        self.rows.append((name, figure, floor, target, unit))
        print(self.format_row(self.rows[-1]), flush=True)

    @staticmethod
    def format_row(row):
        name, figure, floor, target, unit = row
        if unit == "s":
            shown = f"{figure[0] * 1000:9.1f} {figure[1] * 1000:9.1f} ms"
            ratio = f"{figure[1] / floor:6.2f}" if floor else "      "
        else:
            shown = f"{figure / MiB:9.1f} {'':9} MiB"
            ratio = f"{figure / floor:6.2f}" if floor else "      "
        verdict = ""
        if target is not None:
            verdict = f"{target[0]:<28} {'met' if target[1] else 'MISSED'}"
        return f"| {name:<44} | {shown} | {ratio} | {verdict}"

    def markdown(self):
        lines = ["| figure | min | median | / floor | target |", "|---|---:|---:|---:|---|"]
        for name, figure, floor, target, unit in self.rows:
            if unit == "s":
                low, mid = f"{figure[0] * 1000:.1f} ms", f"{figure[1] * 1000:.1f} ms"
                ratio = f"{figure[1] / floor:.2f}" if floor else ""
            else:
                low, mid = f"{figure / MiB:.1f} MiB", ""
                ratio = f"{figure / floor:.2f}" if floor else ""
            verdict = f"{target[0]}: {'met' if target[1] else '**missed**'}" if target else ""
            lines.append(f"| {name} | {low} | {mid} | {ratio} | {verdict} |")
        return "\n".join(lines) + "\n"


def bench_tree(table, label, make_tree, work):
    work = os.path.join(work, label.replace(" ", "-"))  # hyperfine splits its commands at blanks
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    main, child_arguments = make_tree(tree)
    size = tree_size(tree)
    files = sum(len(n) for _, _, n in os.walk(tree))
    print(f"\n== {label}: {files} files, {size / MiB:.1f} MiB, first {main}", flush=True)
    cache = os.path.join(work, "cache")
    target = os.path.join(cache, "Velmorand", "1.12.3.0")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    blocks = {}
    for level in (19, 3):
        block = os.path.join(work, f"block-{level}.bin")
        pack_block(tree, main, block, level)
        blocks[level] = block
        launcher = os.path.join(work, f"launcher-{level}")
        place(block, "linux-x64", launcher)

    # The floor, with the default level's frame.
    empty = os.path.join(work, "floor-out")
    decode = hyperfine([FLOOR, "decode", blocks[19]])
    table.add(f"{label}: floor (a) decode", decode)
    subprocess.run([os.path.join(work, "launcher-19")] + child_arguments, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    check = hyperfine([FLOOR, "check", blocks[19], target])
    table.add(f"{label}: floor (b) decode + CRC of files", check)
    write = hyperfine([FLOOR, "write", blocks[19], empty], prepare=f"sh -c 'rm -rf {empty} && mkdir -p {empty}'")
    table.add(f"{label}: floor (c) decode + write files", write)
    child = hyperfine([os.path.join(target, main)] + child_arguments)
    table.add(f"{label}: child start", child)

    warm_floor = check[1] + child[1]
    cold_floor = write[1] + child[1]
    results = {}
    for level in (19, 3):
        launcher = os.path.join(work, f"launcher-{level}")
        warm = hyperfine([launcher] + child_arguments, env=env)
        results[("warm", level)] = warm
        table.add(f"{label}: launcher warm, level {level}", warm, warm_floor,
                  ("<= 1.15 x (b + child)", warm[1] <= 1.15 * warm_floor))
        cold = hyperfine([launcher] + child_arguments, prepare=f"rm -rf {cache}", env=env)
        table.add(f"{label}: launcher cold, level {level}", cold, cold_floor,
                  ("<= 1.15 x (c + child)", cold[1] <= 1.15 * cold_floor))

    # The peer: a self-extracting archive that unpacks at every start (its checks left off).
    peer = os.path.join(work, "peer.run")
    subprocess.run(["makeself", "--zstd", "--complevel", "19", "--nox11", "--nomd5", "--nocrc", "--quiet", tree, peer,
                    label, "./" + main] + child_arguments, check=True, stdout=subprocess.DEVNULL)
    peer_time = hyperfine([peer, "--quiet", "--noprogress"], env=env)
    warm = results[("warm", 19)]
    table.add(f"{label}: makeself (zstd -19) per start, over launcher warm", peer_time, warm[1],
              ("launcher warm >= 2x faster" if label == "many small files" else "(reported)",
               peer_time[1] >= 2 * warm[1] if label == "many small files" else True))

    # Memory, with a trivial child so that only the launcher counts.
    archive_size = archive_length(blocks[3])
    budget = min(archive_size, 128 * MiB) + 8 * MiB
    for kind in ("cold", "warm"):
        if kind == "cold":
            shutil.rmtree(cache, ignore_errors=True)
        peak = peak_memory([os.path.join(work, "launcher-3")] + child_arguments, env)
        table.add(f"{label}: peak memory, {kind} ({archive_size / MiB:.0f} MiB archive)", peak, budget,
                  ("<= min(archive, 128 MiB) + 8 MiB", peak <= budget), unit="MiB")

    # The packer beside the zstd tool with the same level, window and threads.
    archive = os.path.join(work, "archive.raw")
    with open(archive, "wb") as f:
        f.write(decompressed(blocks[3]))
    ours = hyperfine([PACKER, "--app", tree, "--main", main, "--out", os.path.join(work, "timed.bin"),
                      "--level", "19", "--threads", "2"], runs=PACK_RUNS)
    zstd_tool = hyperfine(["zstd", "-q", "-f", "-19", "-T2", "--long=27", "--no-check", "--no-content-size", archive,
                           "-o", os.path.join(work, "timed.zst")], runs=PACK_RUNS)
    table.add(f"{label}: zstd tool, level 19, 2 threads", zstd_tool)
    table.add(f"{label}: packer, level 19, 2 threads", ours, zstd_tool[1], ("<= 1.1 x zstd tool", ours[1] <= 1.1 * zstd_tool[1]))
    # At level 3 compression no longer hides the rest: a whole Windows launcher written from
    # the folder, beside the zstd tool compressing the archive alone.
    ours = hyperfine([PACKER, "--app", tree, "--main", main, "--target", "windows-x64", "--stub", WINDOWS_STUB,
                      "--out", os.path.join(work, "timed.exe"), "--level", "3", "--threads", "2"])
    zstd_tool = hyperfine(["zstd", "-q", "-f", "-3", "-T2", "--long=27", "--no-check", "--no-content-size", archive,
                           "-o", os.path.join(work, "timed.zst")])
    table.add(f"{label}: zstd tool, level 3, 2 threads", zstd_tool)
    table.add(f"{label}: packer to a Windows launcher, level 3", ours, zstd_tool[1],
              ("<= 1.1 x zstd tool", ours[1] <= 1.1 * zstd_tool[1]))

    # Windows under Wine: the same tree behind our test application.
    windows_tree = os.path.join(work, "windows-tree")
    shutil.copytree(tree, windows_tree)
    os.remove(os.path.join(windows_tree, main))
    shutil.copyfile(testapp_path("windows-x64"), os.path.join(windows_tree, "app.exe"))
    block = os.path.join(work, "windows.bin")
    pack_block(windows_tree, "app.exe", block, 19)
    launcher = os.path.join(work, "launcher.exe")
    place(block, "windows-x64", launcher)
    wine_env = wine_environment()
    wine_target = os.path.join(wine_env["WINEPREFIX"], "drive_c", "users", os.environ.get("USER", "root"), "AppData",
                               "Local", "Velmorand")
    table.add(f"{label}: Windows launcher under Wine, cold",
              hyperfine([WINE, launcher], prepare=f"rm -rf {wine_target}", env=wine_env, runs=min(RUNS, 10)))
    table.add(f"{label}: Windows launcher under Wine, warm", hyperfine([WINE, launcher], env=wine_env))
    shutil.rmtree(wine_target, ignore_errors=True)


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
    block = os.path.join(work, "large", "block.bin")
    pack_block(tree, f"copy0/{main}", block, 3)
    launcher = os.path.join(work, "large", "launcher")
    place(block, "linux-x64", launcher)
    cache = os.path.join(work, "large", "cache")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    size = archive_length(block)
    budget = min(size, 128 * MiB) + 8 * MiB
    for kind in ("cold", "warm"):
        peak = peak_memory([launcher, "--version"], env)
        table.add(f"large archive: peak memory, {kind} ({size / MiB:.0f} MiB archive)", peak, budget,
                  ("<= min(archive, 128 MiB) + 8 MiB", peak <= budget), unit="MiB")


def image_writing(table, work):
    """The packer's work after compression: a 500 MiB block placed into a launcher of each
    target (the block streamed once, the PE checksum summed on the way)."""
    block = os.path.join(work, "block-500.bin")
    with open(block, "wb") as f:
        f.write(b"ZVQ")
        for _ in range(500):
            f.write(os.urandom(MiB))
        f.write((3 + 500 * MiB).to_bytes(8, "little"))
    for target in ("linux-x64", "windows-x64"):
        out = os.path.join(work, "image-" + target)
        figure = hyperfine([PACKER, "--block", block, "--target", target, "--stub", STUBS[target], "--out", out],
                           prepare=f"rm -f {out}", runs=5)
        table.add(f"image writing: 500 MiB block, {target}", figure, None, ("< 1 s", figure[1] < 1.0))
    os.remove(block)


def chart(table, path):
    rows = [(name, figure[1] / floor) for name, figure, floor, _, unit in table.rows if floor and unit == "s"]
    rows += [(name, figure / floor) for name, figure, floor, _, unit in table.rows if floor and unit != "s"]
    data = path + ".dat"
    with open(data, "w") as f:
        for i, (name, ratio) in enumerate(rows):
            f.write(f'{i} {ratio:.3f} "{name}"\n')
    script = f"""set terminal pngcairo size 1200,700 font ",9"
set output "{path}"
set title "Each figure over its floor (1 = the floor; lower is better)"
set style fill solid 0.8
set boxwidth 0.7
set yrange [0:*]
set xtics rotate by 35 right
set grid ytics
set arrow from -0.5,1 to {len(rows) - 0.5},1 nohead lc rgb "red"
set bmargin 14
set lmargin 22
plot "{data}" using 1:2:xtic(3) with boxes notitle
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def main():
    ensure_tools()
    table = Table()
    with tempfile.TemporaryDirectory(prefix="zorvel-bench-") as work:
        bench_tree(table, "many small files", many_small_files, work)
        bench_tree(table, "few large files", few_large_files, work)
        large_archive_memory(table, work)
        image_writing(table, work)
    with open(os.path.join(ROOT, "bench", "results.md"), "w") as f:
        f.write(table.markdown())
    chart(table, os.path.join(ROOT, "bench", "results.png"))
    print("\nwritten: bench/results.md, bench/results.png")


if __name__ == "__main__":
    main()
