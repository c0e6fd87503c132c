"""End-to-end scenarios: real launchers built by ./zorvel pack around the test application,
run as a user would. One list, run against the target named by ZORVEL_E2E_TARGET (the
Windows launchers under Wine)."""
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import (EXE_SUFFIX, WINE, WINESERVER, Report, launch_command, make_application, pack, run,  # noqa: E402
                            strict_windows, test_workspace, testapp_path, under_qemu, use_own_wine_prefix,
                            wine_environment, wine_local_appdata)
from packing import END_MARKER, archive_of, block_of, entry, forge_crc32, frames_block, zstd_frame  # noqa: E402

TARGET = os.environ.get("ZORVEL_E2E_TARGET", "linux-x64")
WINDOWS = TARGET == "windows-x64"
SEP = "\\" if WINDOWS else "/"
# The Windows C runtime writes its line feeds in text mode, as carriage return and line feed.
EOL = "\r\n" if WINDOWS else "\n"
MAIN = "app" + EXE_SUFFIX[TARGET]
# Under the sanitizers every start and every check of the test application costs several times
# as much: the races below are run fewer times and on less data there.
SANITIZED = os.environ.get("ZORVEL_E2E_SANITIZED") == "1"
if WINDOWS:
    # {CACHE_DIR} under Wine is the prefix's AppData: the scenarios write into a prefix of their own.
    use_own_wine_prefix()
# The Windows launchers are built on the test stub whose layer behaves as Windows does where
# Wine is lenient (tests/strict_windows).
STRICT = WINDOWS and strict_windows()
# A start that writes more than CLOSING_THREADS_AFTER files closes and moves them on closing
# threads, with up to FILES_IN_FLIGHT open at once: a start killed half way may leave each of
# them behind. A scanner run has the threads from the first file on (tests/scanner_seam).
CLOSING_THREADS_FROM_THE_START = (os.environ.get("ZORVEL_E2E_SCANNER_STUB") == "1"
                                  and os.environ.get("ZORVEL_TEST_CLOSING_THREADS") == "0")
CLOSING_THREADS_AFTER = 100
FILES_IN_FLIGHT = 128


def failing_on_strict_windows(test):
    """Marks a scenario that the launcher does not pass yet where Windows is strict: expected to
    fail on the strict run, and to fail that run the day it passes, so that the mark goes."""
    return unittest.expectedFailure(test) if STRICT else test


def windows_path(unix_path):
    """The path Wine shows for a Unix path outside its prefix."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class Scenario(unittest.TestCase):
    """One launcher per scenario, unpacking into a folder of its own; its archive in FRAMES
    frames when set, else in as many as the packer chooses."""

    FRAMES = None

    def setUp(self):
        self.work, self.env, self.version = test_workspace(self, "zorvel-e2e-", TARGET)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)
        if WINDOWS:
            shutil.rmtree(os.path.join(wine_local_appdata(), "Velmorand", self.version), ignore_errors=True)

    def target_dir(self):
        if WINDOWS:
            return os.path.join(wine_local_appdata(), "Velmorand", self.version)
        return os.path.join(self.work, "cache", "Velmorand", self.version)

    def make_app(self, files=None, main_source=None):
        return make_application(os.path.join(self.work, "app"), main_source or testapp_path(TARGET), MAIN, files)

    def build(self, files=None, block=None, extra=(), name="launcher"):
        out = os.path.join(self.work, name + EXE_SUFFIX[TARGET])
        extra = ["--version", self.version] + list(extra)
        if block is not None:
            path = os.path.join(self.work, "block.bin")
            with open(path, "wb") as f:
                f.write(block)
            return pack(TARGET, out, block=path, extra=extra)
        if self.FRAMES is not None:
            extra += ["--frames", str(self.FRAMES)]
        return pack(TARGET, out, app=self.make_app(files), main=MAIN, extra=extra)

    def launch(self, launcher, arguments=(), env=None, **options):
        merged = dict(self.env)
        merged.update(env or {})
        return run(TARGET, launcher, arguments, env=merged, **options)

    def launcher_path_as_seen(self, launcher):
        return windows_path(launcher) if WINDOWS else os.path.abspath(launcher)

    def assertTreeEqual(self, source, unpacked):
        for folder, _, names in os.walk(source):
            for name in names:
                relative = os.path.relpath(os.path.join(folder, name), source)
                with open(os.path.join(source, relative), "rb") as a, open(os.path.join(unpacked, relative), "rb") as b:
                    self.assertEqual(a.read(), b.read(), relative)

    def snapshot(self, folder):
        """Each application file's inode, time and size (the launcher's own ".zorvel-" files at
        the top left out)."""
        states = {}
        for path, _, names in os.walk(folder):
            for name in names:
                if path == folder and name.startswith(".zorvel-"):
                    continue
                info = os.stat(os.path.join(path, name))
                states[os.path.join(path, name)] = (info.st_ino, info.st_mtime_ns, info.st_size)
        return states


class Unpacking(Scenario):
    def real_tree(self):
        """The Python standard library of this machine, and more than 1024 folders of our own,
        some deeper than five levels."""
        files = {}
        stdlib = sysconfig.get_paths()["stdlib"]
        for folder, dirs, names in os.walk(stdlib):
            dirs[:] = [d for d in dirs if d not in ("site-packages", "test", "__pycache__", "idlelib", "tkinter")]
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        files["stdlib/" + os.path.relpath(path, stdlib)] = f.read()
        for i in range(1100):
            files[f"deep/g{i % 40}/a{i}/b/c/d/e/f{i}.dat"] = os.urandom(16) * (i % 7)
        return files

    def test_unpacks_a_real_tree_and_writes_nothing_at_the_second_start(self):
        files = self.real_tree()
        launcher = self.build(files)
        status, _, err = self.launch(launcher, timeout=600)
        self.assertEqual(status, 0, err)
        self.assertTreeEqual(os.path.join(self.work, "app"), self.target_dir())
        folders = sum(len(d) for _, d, _ in os.walk(self.target_dir()))
        self.assertGreater(folders, 1024)

        before = self.snapshot(self.target_dir())
        if WINDOWS:
            status, _, err = self.launch(launcher, timeout=600)
        else:
            trace = os.path.join(self.work, "trace")
            command = ["strace", "-f", "-qq", "-e", "trace=open,openat,creat,rename,renameat,renameat2,unlink,unlinkat",
                       "-o", trace, launcher]
            status = subprocess.run(command, env=self.env, stdout=subprocess.DEVNULL).returncode
            # The launcher's own files beside the application (the record of what it verified,
            # renewed through a temporary) are not the application's.
            own = re.compile(re.escape(self.target_dir()) + r"/\.zorvel-[^\"/]*\"")
            with open(trace) as f:
                writes = [line for line in f if self.target_dir() in own.sub("", line) and (
                    re.match(r"\d+ +(creat|rename|renameat2?|unlink|unlinkat)\(", line) or
                    any(flag in line for flag in ("O_WRONLY", "O_RDWR", "O_CREAT")))]
            self.assertEqual(writes, [], "the second start wrote, renamed or removed files")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.snapshot(self.target_dir()), before, "contents, inodes or times changed")

    def test_repairs_what_changed_and_leaves_the_rest_alone(self):
        original = {f"f{i}.txt": f"original {i}\n".encode() * 50 for i in range(5)}
        launcher = self.build(original)
        self.assertEqual(self.launch(launcher)[0], 0)
        target = self.target_dir()

        def path(name):
            return os.path.join(target, name)

        with open(path("f0.txt"), "wb") as f:
            f.write(b"changed")
        with open(path("f1.txt"), "r+b") as f:
            f.truncate(10)
        os.remove(path("f2.txt"))
        forged = forge_crc32(b"forged contents", zlib.crc32(original["f3.txt"]))
        with open(path("f3.txt"), "wb") as f:
            f.write(forged)
        with open(path("extra.txt"), "wb") as f:
            f.write(b"mine")

        self.assertEqual(self.launch(launcher)[0], 0)
        for name in ("f0.txt", "f1.txt", "f2.txt", "f4.txt"):
            with open(path(name), "rb") as f:
                self.assertEqual(f.read(), original[name], name)
        with open(path("f3.txt"), "rb") as f:
            self.assertEqual(f.read(), forged, "same CRC-32: left alone")
        with open(path("extra.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mine")

    def test_path_taken_by_a_folder_or_a_file_cannot_be_opened(self):
        for blocker, name in (("data", "data"), ("sub", "sub/inner.txt")):
            with self.subTest(name=name):
                launcher = self.build({name: b"contents"}, name="launcher-" + blocker)
                target = self.target_dir()
                shutil.rmtree(target, ignore_errors=True)
                os.makedirs(target)
                if blocker == "data":
                    # A folder where the file goes, holding something (an empty one gives way).
                    os.makedirs(os.path.join(target, "data"))
                    with open(os.path.join(target, "data", "kept.txt"), "wb") as f:
                        f.write(b"someone's")
                else:
                    with open(os.path.join(target, "sub"), "wb") as f:
                        f.write(b"a file where the folder goes")
                status, out, err = self.launch(launcher)
                expected = self.launcher_target_path(name)
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(err.decode(), f"Error, failed to open '{expected}' for writing.{EOL}")
                shutil.rmtree(os.path.join(self.work, "app"))

    def launcher_target_path(self, name):
        if WINDOWS:
            return "C:\\users\\" + os.environ.get("USER", "root") + "\\AppData\\Local\\Velmorand\\" + \
                self.version + "\\" + name.replace("/", "\\")
        return os.path.join(self.target_dir(), name)

    def test_full_disk_is_reported_and_the_next_start_repairs(self):
        contents = os.urandom(1 << 20)
        if WINDOWS:
            # Wine derives access lists from Unix modes and knows no sticky bit: below /tmp every
            # folder looks changeable by everyone, so the disk goes below the user's own folder.
            disk = os.path.join(wine_local_appdata(), "disk-" + self.version)
            spec = "{CACHE_DIR}\\disk-" + self.version + "\\{VERSION}"
        else:
            disk = os.path.join(self.work, "disk")
            spec = disk + "/{VERSION}"
        os.makedirs(disk)
        launcher = self.build({"big.bin": contents, "zz-after.txt": b"after"}, extra=["--spec", spec])
        # Room for the application's program, not for the large file after it.
        room = os.path.getsize(testapp_path(TARGET)) + (256 << 10)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={room},mode=0755", "tmpfs", disk]).returncode != 0:
            self.skipTest("no small file system can be mounted here")
        try:
            env = {}
            target = os.path.join(disk, self.version)
            status, out, err = self.launch(launcher, env=env)
            self.assertEqual(status, 2)
            self.assertRegex(err.decode(), r"^Error, couldn't unpack file to target path\. \(\[Error 112\] [^\r\n]+\)" + EOL + "$")
            if CLOSING_THREADS_FROM_THE_START:
                # The threads write the files side by side, so any of them may meet the full disk
                # first: the program or the large file (the test program is larger than 768 KiB,
                # so there is room for either alone, never for both), or the small one after
                # them. What lies there is whole, and no temporary is left.
                left = sorted(os.listdir(target))
                self.assertLessEqual(set(left), {MAIN, "big.bin", "zz-after.txt"}, "no partial file")
                self.assertFalse({MAIN, "big.bin"} <= set(left), "the program and the large file cannot both fit")
                for name, expected in (("big.bin", contents), ("zz-after.txt", b"after")):
                    if name in left:
                        with open(os.path.join(target, name), "rb") as f:
                            self.assertTrue(f.read() == expected, f"{name} is whole")
            else:
                self.assertTrue(os.path.exists(os.path.join(target, MAIN)), "files written before the failure stay")
                self.assertEqual(sorted(os.listdir(target)), [MAIN], "no partial file, nothing after the failure")
            if MAIN in os.listdir(target):
                with open(os.path.join(target, MAIN), "rb") as f, open(testapp_path(TARGET), "rb") as app:
                    self.assertEqual(f.read(), app.read(), "the program is whole")
            subprocess.run(["mount", "-o", "remount,size=8m", disk], check=True)
            self.assertEqual(self.launch(launcher, env=env)[0], 0)
            with open(os.path.join(target, "big.bin"), "rb") as f:
                self.assertEqual(f.read(), contents)
        finally:
            subprocess.run(["umount", "-l", disk])
            shutil.rmtree(disk, ignore_errors=True)


class OverlappingStarts(Scenario):
    """Starts of one application that run at the same time, or are killed half-way, never
    break one another: a file reaches its name whole or not at all."""

    STARTS = 4 if WINDOWS or SANITIZED else 8
    ROUNDS = 3 if WINDOWS or SANITIZED else 10

    def setUp(self):
        super().setUp()
        if not WINDOWS and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
            # Gigabytes are written over the rounds: memory, not the disk, takes them.
            self.shm = tempfile.mkdtemp(prefix="zorvel-e2e-", dir="/dev/shm")
            self.env["XDG_CACHE_HOME"] = self.shm
        else:
            self.shm = None

    def tearDown(self):
        if self.shm:
            shutil.rmtree(self.shm, ignore_errors=True)
        super().tearDown()

    def target_dir(self):
        if self.shm:
            return os.path.join(self.shm, "Velmorand", self.version)
        return super().target_dir()

    def large_application(self):
        """Files of 20 MB and more, and many small ones; and the list the child checks."""
        large = 2 if WINDOWS else 3
        files = {f"lib/large{i}.bin": os.urandom((5 if SANITIZED else 20) << 20) for i in range(large)}
        files.update({f"small/s{i // 50}/f{i}.txt": os.urandom(i % 700) for i in range(60 if WINDOWS or SANITIZED else 400)})
        launcher = self.build(files)
        return launcher, self.listing(files)

    def listing(self, files):
        """The list the child checks: every file's CRC-32, size and name, the program's first."""
        listing = os.path.join(self.work, "files.txt")
        with open(listing, "w") as f:
            for name in [MAIN] + sorted(files):
                with open(os.path.join(self.work, "app", *name.split("/")), "rb") as source:
                    contents = source.read()
                f.write(f"{zlib.crc32(contents):08x} {len(contents)} {name}\n")
        return listing

    def start_all(self, launcher, listing, count, extra_env=None):
        """Starts at once, each child checking every file against the listing (none without one)."""
        env = dict(self.env, **(extra_env or {}))
        if listing:
            env["TESTAPP_VERIFY"] = windows_path(listing) if WINDOWS else listing
        if WINDOWS:
            env = wine_environment(env)
        return [subprocess.Popen(launch_command(TARGET, launcher), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env) for _ in range(count)]

    def assertAllVerified(self, processes, label):
        for process in processes:
            out, err = process.communicate(timeout=600)
            self.assertEqual(process.returncode, 0, f"{label}: {out[-300:]!r} {err!r}")
            self.assertIn(b"verified", out, label)

    def leftovers(self):
        found = []
        for folder, _, names in os.walk(self.target_dir()):
            found += [os.path.join(folder, n) for n in names if n.startswith(".zorvel-") and n.endswith(".partial")]
        return found

    def damage(self, name):
        with open(os.path.join(self.target_dir(), *name.split("/")), "r+b") as f:
            f.seek(1000)
            f.write(b"damaged")

    def test_starts_at_once_on_an_empty_folder_all_run_on_whole_files(self):
        launcher, listing = self.large_application()
        for round_number in range(self.ROUNDS):
            shutil.rmtree(self.target_dir(), ignore_errors=True)
            self.assertAllVerified(self.start_all(launcher, listing, self.STARTS), f"round {round_number}")
            self.assertEqual(self.leftovers(), [])

    def test_starts_at_once_never_replace_a_file_another_start_put_in_place(self):
        """Many small files, so that the starts keep meeting: each child opens every file with
        a plain fopen as soon as its own launcher is done, while the other starts still write.
        A file already in place and right is never replaced under it (on Windows a file being
        replaced is refused to an opener that does not share delete access)."""
        files = {f"small/{'deeper/' if i % 2 else ''}s{i}.dat": os.urandom(200 + i) for i in range(300)}
        launcher = self.build(files)
        listing = self.listing(files)
        for round_number in range(10):
            shutil.rmtree(self.target_dir(), ignore_errors=True)
            self.assertAllVerified(self.start_all(launcher, listing, self.STARTS), f"round {round_number}")
            self.assertEqual(self.leftovers(), [])

    def test_repairs_racing_repairs_and_a_running_childs_open_files(self):
        launcher, listing = self.large_application()
        self.assertAllVerified(self.start_all(launcher, listing, 1), "first start")
        for round_number in range(max(2, self.ROUNDS // 2)):
            self.damage("lib/large1.bin")
            self.assertAllVerified(self.start_all(launcher, listing, self.STARTS), f"repair round {round_number}")
        # An earlier start's application runs with its files open while new starts repair.
        earlier = self.start_all(launcher, None, 1, {"TESTAPP_SLEEP_MS": "4000", "TESTAPP_HOLD": "lib/large0.bin"})[0]
        time.sleep(1.5 if WINDOWS else 0.5)
        self.damage("lib/large1.bin")
        self.assertAllVerified(self.start_all(launcher, listing, self.STARTS), "beside a running application")
        out, err = earlier.communicate(timeout=60)
        self.assertEqual(earlier.returncode, 0, err)
        self.assertIn(b"hold open", out)
        self.assertEqual(self.leftovers(), [])

    def test_repair_of_a_file_the_running_application_holds(self):
        """Windows keeps a file in use from being replaced: the start reports it, or finds it
        put right by another start; it never leaves the file half written."""
        launcher, listing = self.large_application()
        self.assertAllVerified(self.start_all(launcher, listing, 1), "first start")
        earlier = self.start_all(launcher, None, 1, {"TESTAPP_SLEEP_MS": "5000", "TESTAPP_HOLD": "lib/large0.bin"})[0]
        time.sleep(2 if WINDOWS else 0.5)
        self.damage("lib/large0.bin")
        status, out, err = self.launch(launcher)
        held = os.path.join(self.target_dir(), "lib", "large0.bin")
        with open(os.path.join(self.work, "app", "lib", "large0.bin"), "rb") as f:
            original = f.read()
        with open(held, "rb") as f:
            now = f.read()
        if status == 0:
            self.assertEqual(now, original)
        else:
            expected = self.launcher_target_path("lib/large0.bin")
            self.assertEqual((status, err.decode()), (2, f"Error, failed to open '{expected}' for writing.{EOL}"))
            self.assertEqual(len(now), len(original), "the damaged file is left as it was, not half written")
        earlier.communicate(timeout=60)
        self.assertEqual(self.leftovers(), [])
        self.assertAllVerified(self.start_all(launcher, listing, 1), "the next start repairs")

    def reap_killed(self, process, launcher):
        """Waits for a killed start. Under Wine a kill that lands inside CreateProcess leaves
        Wine's half-made child (a fork named after the launcher, in a session of its own)
        blocked for good, holding the start's streams: it is ended too. Streams that some other
        process Wine started for it still holds are not read to their end."""
        process.wait(timeout=60)
        try:
            process.communicate(timeout=30)
            return
        except subprocess.TimeoutExpired:
            pass
        # Named by its Windows path or by the Unix one it was started with: this launcher's
        # whole path either way, never another run's launcher of the same name.
        paths = {os.path.abspath(launcher), windows_path(launcher).lower()}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    arguments = [a.decode(errors="replace").strip() for a in f.read().split(b"\0")]
            except OSError:
                continue
            if WINDOWS and int(pid) != os.getpid() and any(a in paths or a.lower() in paths for a in arguments):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
        try:
            process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()

    def launcher_target_path(self, name):
        if WINDOWS:
            return "C:\\users\\" + os.environ.get("USER", "root") + "\\AppData\\Local\\Velmorand\\" + \
                self.version + "\\" + name.replace("/", "\\")
        return os.path.join(self.target_dir(), name)

    def test_starts_killed_half_way_are_repaired_by_the_next(self):
        launcher, listing = self.large_application()
        with open(listing) as f:
            closing_threads = CLOSING_THREADS_FROM_THE_START or len(f.readlines()) > CLOSING_THREADS_AFTER
        rng = random.Random(7)
        killed = 0
        for _ in range(3 if WINDOWS or SANITIZED else 8):
            shutil.rmtree(self.target_dir(), ignore_errors=True)
            before = set(self.leftovers())
            process = self.start_all(launcher, listing, 1)[0]
            time.sleep(rng.uniform(0.3, 1.5) if WINDOWS else rng.uniform(0.01, 0.25))
            process.kill()
            self.reap_killed(process, launcher)
            killed += 1
            self.assertLessEqual(len(set(self.leftovers()) - before), FILES_IN_FLIGHT if closing_threads else 1,
                                 "at most the files it was writing or closing")
            self.assertAllVerified(self.start_all(launcher, listing, 1), "the start after a kill")
            self.assertEqual(self.leftovers(), [], "the next start removes what the killed one left")
        self.assertGreater(killed, 0)

    @unittest.skipIf(WINDOWS, "Windows refuses to shorten a file that is mapped")
    def test_a_file_emptied_and_rewritten_while_it_is_checked(self):
        launcher, listing = self.large_application()
        self.assertAllVerified(self.start_all(launcher, listing, 1), "first start")
        path = os.path.join(self.target_dir(), "lib", "large2.bin")
        writer = subprocess.Popen([sys.executable, "-c", f"""
import os, time
data = os.urandom(4 << 20)
end = time.time() + 8
while time.time() < end:
    with open({path!r}, "wb") as f:
        for _ in range(5):
            f.write(data)
"""])
        try:
            for attempt in range(20):
                status, _, err = self.launch(launcher)
                self.assertEqual(status, 0, f"start {attempt}: {err!r}")
        finally:
            writer.kill()
            writer.wait()


@unittest.skipIf(WINDOWS, "other accounts' folders are made with chown on Linux")
class FoldersOfOtherAccounts(Scenario):
    """Files found in a folder that another account can change are not trusted: the start
    stops before it checks, writes or runs anything."""

    def setUp(self):
        super().setUp()
        self.shared = tempfile.mkdtemp(prefix="zv-shared-", dir="/tmp")
        os.chmod(self.shared, 0o755)

    def tearDown(self):
        shutil.rmtree(self.shared, ignore_errors=True)
        super().tearDown()

    def build_into(self, spec):
        return self.build({"data.txt": b"ours"}, extra=["--spec", spec])

    def planted_target(self, target, owner="nobody", mode="0777"):
        """Another account's folder with a program of its own at the entry's name."""
        subprocess.run(["install", "-d", "-o", owner, "-m", mode, target], check=True)
        planted = os.path.join(target, MAIN)
        with open(planted, "w") as f:
            f.write(f"#!/bin/sh\ntouch {self.work}/planted-ran\n")
        os.chmod(planted, 0o755)
        subprocess.run(["chown", owner, planted], check=True)
        return planted

    def assertRefused(self, launcher, target, refused_folder=None, env=None):
        """The open failure of the first file, then the folder that others can change."""
        status, out, err = self.launch(launcher, env=env)
        self.assertEqual((status, out), (2, b""))
        self.assertEqual(err.decode(), f"Error, failed to open '{os.path.join(target, MAIN)}' for writing.\n"
                                       f"The folder '{refused_folder or target}' can be changed by other users.\n")
        self.assertFalse(os.path.exists(os.path.join(self.work, "planted-ran")), "the planted program ran")
        self.assertFalse(os.path.exists(os.path.join(target, "data.txt")), "something was written")

    def test_folders_that_another_account_can_change_are_refused(self):
        cases = {
            "target of another account, open to all": ("a/{VERSION}", "a/" + self.version, "nobody", "0777"),
            "target of another account": ("b/{VERSION}", "b/" + self.version, "nobody", "0755"),
            "target of ours, writable by all": ("c/{VERSION}", "c/" + self.version, "root", "0777"),
            "target writable by a shared group": ("d/{VERSION}", "d/" + self.version, "root", "0775"),
        }
        for name, (spec, folder, owner, mode) in cases.items():
            with self.subTest(name):
                target = os.path.join(self.shared, folder)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                self.planted_target(target, owner, mode)
                if name == "target writable by a shared group":
                    subprocess.run(["chgrp", "nogroup", target], check=True)
                self.assertRefused(self.build_into(os.path.join(self.shared, spec)), target)

    def test_a_folder_above_of_another_account_is_refused(self):
        above = os.path.join(self.shared, "above")
        subprocess.run(["install", "-d", "-o", "nobody", "-m", "0755", above], check=True)
        target = os.path.join(above, self.version)
        os.makedirs(target)  # ours, but inside another account's folder
        self.assertRefused(self.build_into(os.path.join(above, "{VERSION}")), target, above)

    def test_a_link_of_another_account_on_the_way_is_refused(self):
        real = os.path.join(self.shared, "real")
        os.makedirs(real)
        link = os.path.join(self.shared, "link")
        os.symlink(real, link)
        subprocess.run(["chown", "-h", "nobody", link], check=True)
        self.assertRefused(self.build_into(os.path.join(link, "{VERSION}")), os.path.join(link, self.version), link)

    def test_below_tmp_a_folder_of_our_own_works_and_stays_private_whatever_the_umask(self):
        spec = "{TEMP}/" + os.path.basename(self.shared) + "/mine/{VERSION}"
        launcher = self.build({"sub/data.txt": b"ours"}, extra=["--spec", spec])
        env = dict(self.env, TMPDIR="/tmp")
        result = subprocess.run([launcher], env=env, capture_output=True, preexec_fn=lambda: os.umask(0))
        self.assertEqual(result.returncode, 0, result.stderr)
        target = os.path.join(self.shared, "mine", self.version)
        for path in (os.path.join(self.shared, "mine"), target, os.path.join(target, "sub"),
                     os.path.join(target, MAIN), os.path.join(target, "sub", "data.txt")):
            self.assertEqual(os.stat(path).st_mode & 0o022, 0, path)
        refused = self.build({"data.txt": b"ours"}, extra=["--spec", "{TEMP}"], name="launcher-tmp")
        self.assertEqual(self.launch(refused, env={"TMPDIR": self.shared + "/"})[0], 0, "a folder of ours")
        status, _, err = self.launch(refused, env={"TMPDIR": "/tmp"})
        self.assertEqual((status, err.decode()),
                         (2, f"Error, failed to open '/tmp/{MAIN}' for writing.\n"
                             "The folder '/tmp' can be changed by other users.\n"),
                         "/tmp itself takes anyone's files")


class IndexedStarts(Scenario):
    """A launcher carries an index of its archive beside the block: a start whose files are
    all in place checks them from it and never decodes; a damaged index is passed over."""

    def application(self):
        files = {"lib/big.bin": os.urandom(12 << 20), "lib/small.txt": b"small", "empty.txt": b""}
        files.update({f"many/f{i}.txt": f"file {i}".encode() for i in range(40)})
        return files

    def strace(self, launcher, calls):
        trace = os.path.join(self.work, "trace")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=" + calls, "-o", trace, launcher], env=self.env,
                       stdout=subprocess.DEVNULL, check=True)
        with open(trace) as f:
            return f.read()

    @unittest.skipIf(WINDOWS or not shutil.which("fincore"), "the page cache is read on Linux")
    def test_warm_start_reads_none_of_the_block(self):
        # Larger than what the system reads ahead when it starts any program (16 MB here).
        launcher = self.build(dict(self.application(), **{"lib/big.bin": os.urandom(64 << 20)}))
        self.assertEqual(self.launch(launcher)[0], 0)
        with open(launcher, "rb") as f:
            os.fsync(f.fileno())  # written pages stay cached until they are on disk
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        status, out, err = self.launch(launcher)
        self.assertEqual(status, 0, err)
        self.assertIn(b"self ", out)
        cached = subprocess.run(["fincore", "-b", "-n", "-o", "RES", launcher], capture_output=True, text=True).stdout
        self.assertLess(int(cached.split()[0]), os.path.getsize(launcher) // 2, "the block was read")

    @unittest.skipIf(WINDOWS, "strace on Linux")
    def test_a_damaged_file_is_the_only_one_written(self):
        launcher = self.build(self.application())
        self.assertEqual(self.launch(launcher)[0], 0)
        with open(os.path.join(self.target_dir(), "many", "f7.txt"), "wb") as f:
            f.write(b"damaged")
        trace = self.strace(launcher, "rename,renameat,renameat2")
        # The first move replaces nothing and is refused; the wrong file is then replaced. The
        # record of what was verified, the launcher's own file, is renewed beside it.
        renamed = [line for line in trace.splitlines()
                   if self.target_dir() in line and line.endswith("= 0") and ".zorvel-verified" not in line]
        self.assertEqual(len(renamed), 1, renamed)
        self.assertIn("f7.txt", renamed[0])
        with open(os.path.join(self.target_dir(), "many", "f7.txt"), "rb") as f:
            self.assertEqual(f.read(), b"file 7")
        again = self.strace(launcher, "rename,renameat,renameat2")
        self.assertEqual([line for line in again.splitlines()
                          if self.target_dir() in line and ".zorvel-verified" not in line], [])

    def test_a_damaged_index_is_passed_over(self):
        files = self.application()
        launcher = self.build(files)
        with open(launcher, "r+b") as f:
            image = f.read()
            container = image.rfind(b"ZVPARTS\0")
            count = int.from_bytes(image[container + 10:container + 12], "little")
            entries = [image[container + 16 + 24 * i:container + 40 + 24 * i] for i in range(count)]
            index = [int.from_bytes(e[8:16], "little") for e in entries if int.from_bytes(e[:4], "little") == 3]
            self.assertEqual(len(index), 1, "the launcher carries an index")
            at = container + index[0]
            self.assertEqual(image[at:at + 4], b"ZVIX")
            f.seek(at + 40)
            f.write(bytes([image[at + 40] ^ 0xFF]))
        self.assertEqual(self.launch(launcher)[0], 0)
        os.remove(os.path.join(self.target_dir(), "lib", "small.txt"))
        with open(os.path.join(self.target_dir(), "many", "f3.txt"), "wb") as f:
            f.write(b"damaged")
        status, out, err = self.launch(launcher)
        self.assertEqual(status, 0, err)
        self.assertTreeEqual(os.path.join(self.work, "app"), self.target_dir())

    def test_warm_start_from_the_index_repairs_and_creates_empty_files(self):
        launcher = self.build(self.application())
        self.assertEqual(self.launch(launcher)[0], 0)
        os.remove(os.path.join(self.target_dir(), "empty.txt"))
        with open(os.path.join(self.target_dir(), "lib", "big.bin"), "r+b") as f:
            f.seek(5 << 20)
            f.write(b"damaged")
        status, out, err = self.launch(launcher)
        self.assertEqual(status, 0, err)
        self.assertTreeEqual(os.path.join(self.work, "app"), self.target_dir())
        self.assertTrue(os.path.exists(os.path.join(self.target_dir(), "empty.txt")))


class DamagedData(Scenario):
    def assertFails(self, block, message):
        launcher = self.build(block=block)
        status, out, err = self.launch(launcher, timeout=60)
        self.assertEqual((status, out.decode(), err), (2, message + EOL, b""))

    def assertNothingWritten(self):
        self.assertFalse(os.path.exists(self.target_dir()) and os.listdir(self.target_dir()))

    def test_wrong_magic(self):
        good = block_of(zstd_frame(archive_of([("a.txt", b"x")])))
        for at in range(3):
            with self.subTest(byte=at):
                bad = bytearray(good)
                bad[at] ^= 0x20
                self.assertFails(bytes(bad), "Error, couldn't find attached data header.")
                self.assertNothingWritten()

    def test_data_that_cannot_be_decoded(self):
        archive_without_end = entry(MAIN, b"not a program")
        frame = zstd_frame(archive_without_end + END_MARKER)
        cases = {
            "no frame after the magic": block_of(os.urandom(64)),
            "truncated frame": block_of(frame[: len(frame) // 2], padding=False),
            "window larger than 128 MiB": block_of(zstd_frame(archive_without_end + END_MARKER, window_log=28)),
            "archive runs on into the padding": block_of(zstd_frame(archive_without_end)),
            "archive ends where the input ends": block_of(zstd_frame(archive_without_end), padding=False),
        }
        for name, block in cases.items():
            with self.subTest(name):
                self.assertFails(block, "Error, couldn't decode attached data.")

    def framed_application(self):
        """The test application and files around it, as three pieces of its archive; the last
        piece repeats a file of the first, which a frame that shares the first's output finds
        there."""
        with open(testapp_path(TARGET), "rb") as f:
            program = f.read()
        repeated = os.urandom(50000)
        files = [(MAIN, program), ("lib\\random.bin", repeated), ("lib\\one.txt", b"one " * 5000),
                 ("lib\\two.txt", b"two " * 3000 + b"one " * 2000), ("lib\\copy.bin", repeated)]
        pieces = [entry(*files[0]) + entry(*files[1]), entry(*files[2]) + entry(*files[3]), entry(*files[4]) + END_MARKER]
        return files, pieces

    def test_frames_placed_as_they_stand_are_read_in_turn(self):
        files, pieces = self.framed_application()
        for sharing in (False, True):
            with self.subTest(sharing=sharing):
                launcher = self.build(block=frames_block(pieces, self.work, sharing))
                status, out, err = self.launch(launcher)
                self.assertEqual(status, 0, out + err)
                for name, contents in files:
                    with open(os.path.join(self.target_dir(), *name.split("\\")), "rb") as f:
                        self.assertEqual(f.read(), contents, name)
                shutil.rmtree(self.target_dir())

    def test_frames_that_cannot_be_decoded(self):
        _, pieces = self.framed_application()
        sharing = frames_block(pieces, self.work, sharing=True, padding=False)
        cut = frames_block(pieces, self.work, padding=False)
        cases = {
            # The shared-prefix marker taken away: later frames refer to output that never came.
            "frames that need the first's output, without the marker": block_of(sharing[3 + 20:]),
            "the last frame cut off": block_of(cut[3:cut.rfind(bytes.fromhex("28b52ffd"))]),
        }
        for name, block in cases.items():
            with self.subTest(name):
                self.assertFails(block, "Error, couldn't decode attached data.")


class FramedStarts(Scenario):
    """An archive in several frames that the index names, decoded side by side."""

    FRAMES = 3

    def application(self):
        return {"lib/a.bin": os.urandom(3 << 20), "lib/b.txt": b"b" * (2 << 20), "lib/c.bin": os.urandom(1 << 20),
                **{f"many/f{i}.txt": f"file {i}".encode() for i in range(30)}}

    def frame_table(self, image):
        """The index's table of frames: (block offset, archive offset, first entry) each."""
        at = image.rfind(b"ZVIX\x02\0\0\0")
        self.assertGreater(at, 0, "a version 2 index")
        count, cursor = int.from_bytes(image[at + 8:at + 12], "little"), at + 16
        for _ in range(count):
            cursor += 14 + 2 * int.from_bytes(image[cursor + 12:cursor + 14], "little")
        frames = int.from_bytes(image[cursor:cursor + 4], "little")
        return [(int.from_bytes(image[cursor + 4 + 20 * i:cursor + 12 + 20 * i], "little"),
                 int.from_bytes(image[cursor + 12 + 20 * i:cursor + 20 + 20 * i], "little"),
                 int.from_bytes(image[cursor + 20 + 20 * i:cursor + 24 + 20 * i], "little")) for i in range(frames)]

    def block_start(self, image):
        at = image.rfind(b"ZVQ" + bytes.fromhex("5a2a4d18"))
        self.assertGreater(at, 0, "frames that share the first's output")
        return at

    def test_first_start_writes_every_file(self):
        launcher = self.build(self.application())
        with open(launcher, "rb") as f:
            image = f.read()
        self.assertEqual(len(self.frame_table(image)), 3)
        status, out, err = self.launch(launcher)
        self.assertEqual(status, 0, err)
        self.assertTreeEqual(os.path.join(self.work, "app"), self.target_dir())

    def test_a_damaged_later_frame_is_said(self):
        launcher = self.build(self.application())
        with open(launcher, "r+b") as f:
            image = f.read()
            last = self.frame_table(image)[-1][0]
            at = self.block_start(image) + last
            self.assertEqual(image[at:at + 4], bytes.fromhex("28b52ffd"))
            f.seek(at)
            f.write(b"\0\0\0\0")
        status, out, err = self.launch(launcher, timeout=60)
        self.assertEqual((status, out.decode()), (2, "Error, couldn't decode attached data." + EOL), err)


# Again with frames on the native Linux tree only, for the test run's time: the decoder is the
# same code on every target, and FramedStarts runs everywhere.
AGAIN_IN_FRAMES = not (WINDOWS or SANITIZED or under_qemu(TARGET))


@unittest.skipUnless(AGAIN_IN_FRAMES, "run again with frames on the native Linux tree")
class OverlappingStartsInFrames(OverlappingStarts):
    """The overlapping and killed starts again, their archives decoded side by side; fewer
    rounds, for the test run's time."""

    STARTS = 4
    ROUNDS = 3

    FRAMES = 4


@unittest.skipUnless(AGAIN_IN_FRAMES, "run again with frames on the native Linux tree")
class IndexedStartsInFrames(IndexedStarts):
    """The warm starts and the damaged index again, with an archive in frames."""

    FRAMES = 3


class ChildLaunch(Scenario):
    def test_arguments_arrive_exactly(self):
        arguments = ["abc", "x\\", "\\\\server\\share", "a b", 'a"b', '"', 'say "hi"', "C:\\Program Files\\x",
                     "C:\\dir with space\\", 'a\\"b', "a\\\\b c", " ", "tab\there", "trailing\\\\", 'q\\\\"',
                     "caf\u00e9 \u03a9 \U0001F600", "%PATH% & | < > ^", "'single'"]
        self.assertArrive(self.build(), arguments)

    def test_empty_arguments_arrive(self):
        launcher = self.build()
        for arguments in (["a", "", "b", ""], [""], ["", ""], ["one", "", "two"], ["", "x y", "", "\\"]):
            with self.subTest(arguments=arguments):
                self.assertArrive(launcher, arguments)

    def assertArrive(self, launcher, arguments):
        status, out, err = self.launch(launcher, arguments)
        self.assertEqual(status, 0, err)
        report = Report(out)
        self.assertEqual(report.arguments, [self.launcher_path_as_seen(launcher)] + arguments)
        if WINDOWS:
            self.assertEqual(report.shell_arguments, report.arguments, "CommandLineToArgvW agrees")

    def test_command_line_of_32767_units_fits_and_one_more_aborts(self):
        if WINDOWS:
            # Wine gives the launcher itself its full path as the first argument and starts no
            # program whose own command line passes 32764 units; the unit tests hold the bound.
            self.skipTest("Wine cannot start a launcher with a command line this long")
        launcher = self.build()
        module = self.launcher_path_as_seen(launcher)
        quoted = len(module) + (2 if any(c in module for c in ' \t"') else 0)
        fill = "y" * (32767 - quoted - 1)
        status, out, err = self.launch(launcher, [fill])
        if status == 0:
            self.assertEqual(Report(out).arguments[1], fill)
        else:  # Windows limits a command line to 32767 units, terminator included
            self.assertTrue(WINDOWS, err)
            self.assertRegex(err.decode(), r"^Error, couldn't launch child \(\[Error \d+\] ")
        status, out, err = self.launch(launcher, [fill + "y"])
        self.assertEqual(out, b"")
        self.assertEqual(status, 3 if WINDOWS else -signal.SIGABRT, "abort")

    def test_environment_handles_and_folder_are_passed_on(self):
        launcher = self.build()
        folder = os.path.join(self.work, "where the user is")
        os.makedirs(folder)
        env = {"TESTAPP_STDIN": "1", "TESTAPP_STDERR": "to standard error", "TESTAPP_ECHO_X": "passed on",
               "ZORVEL_ONEFILE_START": "1", "ZORVEL_ONEFILE_TIME_US": "2", "ZORVEL_ONEFILE_RANDOM": "3",
               "ZORVEL_ONEFILE_PARENT": "99999999"}
        invoked = os.path.basename(launcher)
        if WINDOWS:
            command = launch_command(TARGET, launcher)
            result = subprocess.run(command, input=b"line one\nline two\n", capture_output=True, cwd=folder,
                                    env=wine_environment(dict(self.env, **env)))
        else:
            shutil.copy(launcher, os.path.join(folder, invoked))
            result = subprocess.run(["./" + invoked], input=b"line one\nline two\n", capture_output=True, cwd=folder,
                                    env=dict(self.env, **env))
            launcher = os.path.join(folder, invoked)
        report = Report(result.stdout)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(report.stdin, b"line one\nline two\n")
        self.assertEqual(result.stderr.decode(), "to standard error" + EOL)
        self.assertEqual(report.cwd, windows_path(folder) if WINDOWS else folder)
        seen = report.environment
        self.assertEqual(seen["TESTAPP_ECHO_X"], "passed on")
        for stale in ("ZORVEL_ONEFILE_START", "ZORVEL_ONEFILE_TIME_US", "ZORVEL_ONEFILE_RANDOM"):
            self.assertNotIn(stale, seen, "values from outside are dropped")
        self.assertRegex(seen["ZORVEL_ONEFILE_PARENT"], r"^[0-9]+$")
        self.assertNotEqual(int(seen["ZORVEL_ONEFILE_PARENT"]), report.pid)
        self.assertNotEqual(seen["ZORVEL_ONEFILE_PARENT"], "99999999")
        directory = self.launcher_path_as_seen(launcher).rsplit(SEP, 1)[0]
        self.assertEqual(seen["ZORVEL_ONEFILE_DIRECTORY"], directory)
        if not WINDOWS:
            self.assertEqual(seen["ZORVEL_ORIGINAL_ARGV0"], "./" + invoked, "as the caller typed it")
        else:
            self.assertTrue(seen["ZORVEL_ORIGINAL_ARGV0"].endswith(invoked))
        self.assertEqual(report.arguments[0], self.launcher_path_as_seen(launcher))
        self.assertEqual(report.self_path.lower(), (self.target_path_as_seen(MAIN)).lower())

    def target_path_as_seen(self, name):
        if WINDOWS:
            return "C:\\users\\" + os.environ.get("USER", "root") + "\\AppData\\Local\\Velmorand\\" + self.version + "\\" + name
        return os.path.join(self.target_dir(), name)

    def test_parent_id_is_the_launchers(self):
        if WINDOWS:
            self.skipTest("Windows process ids are not visible from Linux")
        launcher = self.build()
        process = subprocess.Popen([launcher], stdout=subprocess.PIPE, env=self.env)
        out, _ = process.communicate()
        self.assertEqual(Report(out).environment["ZORVEL_ONEFILE_PARENT"], str(process.pid))

    def test_exit_codes_come_back(self):
        launcher = self.build()
        for code in (0, 1, 7, 42, 255):
            with self.subTest(code=code):
                self.assertEqual(self.launch(launcher, env={"TESTAPP_EXIT": str(code)})[0], code)
        if not WINDOWS:
            # A child that a signal ended: the launcher ends by the same signal.
            self.assertEqual(self.launch(launcher, env={"TESTAPP_RAISE": str(int(signal.SIGKILL))})[0], -9)

    def test_a_first_entry_that_cannot_run(self):
        if under_qemu(TARGET):
            self.skipTest(under_qemu(TARGET))
        if WINDOWS:
            # The packer refuses it as a main program; a block made elsewhere can still hold it.
            launcher = self.build(block=block_of(zstd_frame(archive_of([(MAIN, b"just text\n")]))), name="text")
        else:
            app = os.path.join(self.work, "text-app")
            os.makedirs(app)
            with open(os.path.join(app, MAIN), "wb") as f:
                f.write(b"just text\n")
            launcher = pack(TARGET, os.path.join(self.work, "text" + EXE_SUFFIX[TARGET]), app=app, main=MAIN,
                            extra=["--version", self.version])
        status, out, err = self.launch(launcher)
        self.assertEqual((status, out), (2, b""))
        self.assertRegex(err.decode(), r"^Error, couldn't launch child \(\[Error 193\] [^\r\n]+\)" + EOL + "$")

    def test_an_archive_without_entries(self):
        launcher = self.build(block=block_of(zstd_frame(archive_of([]))))
        status, out, err = self.launch(launcher)
        self.assertEqual((status, out), (2, b""))
        self.assertRegex(err.decode(), r"^Error, couldn't launch child \(\[Error \d+\] [^\r\n]+\)" + EOL + "$")

    def test_cached_values_reach_the_child(self):
        spec = SEP.join(["{TEMP}", "zv-{RANDOM}-{TIME}-{TIME_US}", "{VERSION}"])
        launcher = self.build(extra=["--spec", spec])
        # {TEMP} in the work folder on Linux; under Wine, the prefix is the run's own.
        status, out, err = self.launch(launcher, env={} if WINDOWS else {"TMPDIR": self.work})
        self.assertEqual(status, 0, err)
        report = Report(out)
        seen = report.environment
        folder = report.self_path.split(SEP)[-3]
        self.assertEqual(folder, f"zv-{seen['ZORVEL_ONEFILE_RANDOM']}-{seen['ZORVEL_ONEFILE_START']}-"
                                 f"{seen['ZORVEL_ONEFILE_TIME_US']}")
        self.assertRegex(seen["ZORVEL_ONEFILE_RANDOM"], r"^[A-Za-z0-9_-]{10}[AEIMQUYcgkosw048]$")
        self.assertRegex(seen["ZORVEL_ONEFILE_TIME_US"], r"^[0-9]{6}$")

    @unittest.skipUnless(WINDOWS, "a shortcut's start-up record")
    def test_the_child_starts_as_the_shortcut_asked(self):
        """Started as a shortcut with "Run: Minimized" starts it, the child is asked to show
        itself the same way, under the shortcut's name, with the caller's standard handles."""
        launcher = self.build()
        status, out, err = run(TARGET, testapp_path(TARGET),
                               env=dict(self.env, TESTAPP_AS_SHORTCUT=windows_path(launcher), TESTAPP_STARTUP="1"))
        self.assertEqual(status, 0, err)
        startup = re.search(rb"^startup ([0-9a-f]+) ([0-9]+) ([0-9a-f]*)\r?$", out, re.M)
        self.assertIsNotNone(startup, out)
        flags, show = int(startup.group(1), 16), int(startup.group(2))
        title = bytes.fromhex(startup.group(3).decode()).decode()
        use_show_window, use_std_handles, title_is_link_name = 0x1, 0x100, 0x800
        self.assertEqual(hex(flags), hex(use_show_window | use_std_handles | title_is_link_name))
        self.assertEqual(show, 7, "SW_SHOWMINNOACTIVE")
        self.assertEqual(title, "C:\\Users\\Public\\Desktop\\Velmorand.lnk")


class FixedCommand(Scenario):
    """The command fixed at pack time (--arg, --env) as the child sees it."""

    def build_folder_as_seen(self):
        if WINDOWS:
            return f"C:\\users\\{os.environ.get('USER', 'root')}\\AppData\\Local\\Velmorand\\{self.version}"
        return self.target_dir()

    def test_fixed_arguments_come_after_the_first_and_variables_are_set(self):
        launcher = self.build(extra=["--arg", "{BUILD_DIR}" + SEP + "app" + SEP + "main.js", "--arg", "",
                                     "--arg", "-I", "--arg", "two words {PRODUCT} {nope}",
                                     "--env", "TESTAPP_ECHO_FIXED={BUILD_DIR}", "--env", "TESTAPP_ECHO_EMPTY=",
                                     "--env", "TESTAPP_ECHO_TWO=a=b"])
        status, out, err = self.launch(launcher, ["u1", "", "u 3"], env={"TESTAPP_ECHO_EMPTY": "the caller's"})
        self.assertEqual(status, 0, err)
        report = Report(out)
        folder = self.build_folder_as_seen()
        self.assertEqual(report.arguments, [self.launcher_path_as_seen(launcher), folder + SEP + "app" + SEP + "main.js",
                                            "", "-I", "two words Velmorand {nope}", "u1", "", "u 3"])
        if WINDOWS:
            self.assertEqual(report.shell_arguments, report.arguments, "CommandLineToArgvW agrees")
        seen = report.environment
        self.assertEqual(seen["TESTAPP_ECHO_FIXED"].lower(), folder.lower())
        self.assertEqual(seen["TESTAPP_ECHO_EMPTY"], "", "the fixed value replaces the caller's")
        self.assertEqual(seen["TESTAPP_ECHO_TWO"], "a=b")

    def test_list_shows_the_fixed_command_and_a_launcher_without_one_lists_as_before(self):
        packer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "linux-x64", "zorvel-pack")
        fixed = self.build(extra=["--arg", "-s", "--arg", "{BUILD_DIR}" + SEP + "main.py", "--arg", "",
                                  "--env", "PYTHONHOME={BUILD_DIR}"], name="fixed")
        listing = subprocess.run([packer, "--list", fixed], capture_output=True, text=True, check=True).stdout
        self.assertIn("fixed arguments (from --arg, after the launcher's path and before the user's): -s "
                      "{BUILD_DIR}" + SEP + 'main.py ""\n', listing)
        self.assertIn("fixed environment (from --env, set for the child over the caller's):\n  PYTHONHOME={BUILD_DIR}\n",
                      listing)
        # Without --arg and --env the container is laid out as before they existed: no part of
        # the command, and the launcher lists and runs as one made before.
        plain = self.build(name="plain")
        with open(plain, "rb") as f:
            image = f.read()
        # The container is the image's last section (the stub's own code holds its magic too).
        container = image.rfind(b"ZVPARTS\0\x01\0")
        count = int.from_bytes(image[container + 10:container + 12], "little")
        kinds = sorted(int.from_bytes(image[container + 16 + 24 * i:container + 20 + 24 * i], "little")
                       for i in range(count))
        self.assertEqual(kinds, [1, 2, 3, 5], "texts, block, index and build digest, as before")
        listing = subprocess.run([packer, "--list", plain], capture_output=True, text=True, check=True).stdout
        self.assertIn("fixed arguments: none (no --arg): the child gets the launcher's path and the user's arguments\n",
                      listing)
        self.assertIn("fixed environment: none (no --env)\n", listing)
        status, out, err = self.launch(plain, ["x", ""])
        self.assertEqual(status, 0, err)
        self.assertEqual(Report(out).arguments, [self.launcher_path_as_seen(plain), "x", ""])

    @unittest.skipUnless(WINDOWS, "Windows runs batch files through cmd.exe")
    def test_a_batch_file_placed_from_a_block_ends_with_a_message_and_never_runs(self):
        marker = os.path.join(self.work, "ran.txt")
        script = f"@echo off\r\necho ran > {windows_path(marker)}\r\n".encode()
        for name in ("run.cmd", "Start.BAT"):
            with self.subTest(name=name):
                launcher = self.build(block=block_of(zstd_frame(archive_of([(name, script)]))), name="batch")
                # Were it started, cmd.exe would run the launcher again, and that one its own:
                # the time-out ends a run that never stops.
                status, out, err = self.launch(launcher, ["a"], timeout=30)
                self.assertEqual((status, out), (2, b""), err)
                application = self.build_folder_as_seen() + "\\" + name
                self.assertEqual(err.decode().lower(), (
                    f"Error, couldn't launch child (the application '{application}' is a batch file, which Windows "
                    "would run through cmd.exe with the launcher's own command line; pack the program it runs as "
                    "--main, with its arguments as --arg)" + EOL).lower())
                self.assertFalse(os.path.exists(marker), "the batch file ran")


class DefaultTarget(Scenario):
    def test_default_build_unpacks_into_the_users_cache_folder(self):
        if WINDOWS:
            launcher = self.build()
            report = Report(self.launch(launcher)[1])
            self.assertEqual(report.self_path, f"C:\\users\\{os.environ.get('USER', 'root')}\\AppData\\Local\\"
                                               f"Velmorand\\{self.version}\\{MAIN}")
            return
        launcher = self.build()
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        cases = {
            "XDG_CACHE_HOME set": ({"XDG_CACHE_HOME": os.path.join(self.work, "xdg"), "HOME": home},
                                   os.path.join(self.work, "xdg", "Velmorand", "1.12.3.0")),
            "XDG_CACHE_HOME relative": ({"XDG_CACHE_HOME": "relative", "HOME": home},
                                        os.path.join(home, ".cache", "Velmorand", "1.12.3.0")),
        }
        for name, (env, expected) in cases.items():
            with self.subTest(name):
                report = Report(self.launch(launcher, env=env)[1])
                self.assertEqual(report.self_path, os.path.join(expected, MAIN))


@unittest.skipUnless(WINDOWS, "what Windows refuses and Wine lets through")
class StrictWindows(Scenario):
    """What the strict layer holds to: these pass under Wine as they would on Windows."""

    def test_a_file_whose_path_passes_max_path_is_unpacked_and_run(self):
        # About 320 units below the user's Local AppData, its folder about 310.
        name = "long/" + "a" * 120 + "/" + "b" * 120 + "/data.txt"
        launcher = self.build({name: b"deep"})
        status, out, err = self.launch(launcher)
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.target_dir(), *name.split("/")), "rb") as f:
            self.assertEqual(f.read(), b"deep")

    def test_the_systems_reason_is_named_where_english_is_missing(self):
        # The packer refuses text as a Windows main program; a block made elsewhere can hold it.
        launcher = self.build(block=block_of(zstd_frame(archive_of([(MAIN, b"just text\n")]))), name="text")
        status, out, err = self.launch(launcher)
        self.assertEqual((status, out), (2, b""))
        self.assertRegex(err.decode(), r"^Error, couldn't launch child \(\[Error 193\] (?!system error)[^\r\n]+\)\r\n$")

    @unittest.skipUnless(STRICT, "only the strict layer starts a launcher as a double click does")
    def test_a_failing_windowed_launcher_started_without_handles_shows_its_message(self):
        launcher = self.build({"data.txt": b"contents"})
        os.makedirs(os.path.dirname(self.target_dir()), exist_ok=True)
        with open(self.target_dir(), "wb") as f:
            f.write(b"a file where the folder goes")
        record = os.path.join(self.work, "message-boxes.txt")
        status, out, err = self.launch(launcher, env={"ZORVEL_STRICT_NO_STANDARD_HANDLES": "1",
                                                      "ZORVEL_STRICT_MESSAGE_BOXES": windows_path(record)})
        self.assertEqual((status, out, err), (2, b"", b""), "no standard handles: nothing goes out")
        expected = "C:\\users\\" + os.environ.get("USER", "root") + "\\AppData\\Local\\Velmorand\\" + \
            self.version + "\\" + MAIN
        self.assertTrue(os.path.exists(record), "no message box was shown")
        with open(record, encoding="utf-8") as f:
            self.assertEqual(f.read(), f"Velmorand\tError, failed to open '{expected}' for writing.\n")


class Lifetime(Scenario):
    """The child ends with its launcher however the launcher is killed; what the child starts
    on purpose lives on, and a launcher that ends normally ends nothing."""

    def start(self, sleep_ms="30000", exit_code="0"):
        """A launcher whose child has started a sleeper and then sleeps itself: the launcher
        (a Popen), the child's report, the sleeper's pid."""
        launcher = self.build()
        env = dict(self.env, TESTAPP_SLEEP_MS=sleep_ms, TESTAPP_SPAWN_MS="30000", TESTAPP_EXIT=exit_code)
        env = wine_environment(env) if WINDOWS else env
        process = subprocess.Popen(launch_command(TARGET, launcher), stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env)
        lines = b""
        while b"spawned " not in lines:
            line = process.stdout.readline()
            self.assertTrue(line, "the child reports and starts its sleeper")
            lines += line
        sleeper = int(re.search(rb"spawned (\d+)", lines).group(1))
        self.assertNotEqual(sleeper, 0, "the sleeper started")
        return process, Report(lines), sleeper

    def running(self, pid):
        if WINDOWS:
            probe = run(TARGET, testapp_path(TARGET), env=dict(self.env, TESTAPP_PROBE=f"alive:{pid}"))
            return probe[0] == 0
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def end(self, pid):
        if WINDOWS:
            run(TARGET, testapp_path(TARGET), env=dict(self.env, TESTAPP_PROBE=f"kill:{pid}"))
        elif self.running(pid):
            os.kill(pid, signal.SIGKILL)

    def assertChildGoneAndSleeperRunning(self, process, report, sleeper):
        try:
            process.wait(timeout=10)
            process.stdout.close()
            time.sleep(1.0)
            self.assertFalse(self.running(report.pid), "the child outlived its launcher by a second")
            self.assertTrue(self.running(sleeper), "what the child started lives on")
        finally:
            self.end(report.pid)
            self.end(sleeper)

    def killers(self):
        """How the launcher is killed from outside, by the launcher's pid."""
        if not WINDOWS:
            return {"SIGKILL": lambda pid: os.kill(pid, signal.SIGKILL)}
        command = lambda *words: subprocess.run([WINE] + list(words), env=wine_environment(self.env),  # noqa: E731
                                                capture_output=True, timeout=60)
        # The test application's probe calls TerminateProcess on the pid it is given.
        return {"taskkill /F": lambda pid: command("taskkill", "/F", "/PID", str(pid)), "TerminateProcess": self.end}

    def test_child_ends_when_its_launcher_is_killed_and_what_it_started_lives_on(self):
        for name, kill in self.killers().items():
            with self.subTest(name):
                process, report, sleeper = self.start()
                launcher_pid = int(report.environment["ZORVEL_ONEFILE_PARENT"]) if WINDOWS else process.pid
                kill(launcher_pid)
                self.assertChildGoneAndSleeperRunning(process, report, sleeper)

    def test_launcher_that_ends_normally_ends_nothing(self):
        process, report, sleeper = self.start(sleep_ms="200", exit_code="5")
        try:
            self.assertEqual(process.wait(timeout=30), 5, "the child's exit code, as before")
            process.stdout.close()
            self.assertTrue(self.running(sleeper), "what the child started lives on")
        finally:
            self.end(sleeper)


@unittest.skipUnless(WINDOWS, "a log-off as Wine plays it")
class LogOff(Scenario):
    """Wine's end of a session (`wineboot --end-session`) in a prefix and a display of
    the test's own, since it ends every program of its prefix: a windowed child told that the
    session ends saves its work, and the launcher ends after it, with its exit code."""

    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.work, "prefix")
        self.env = wine_environment(dict(self.env, WINEPREFIX=self.prefix))
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, capture_output=True, timeout=300)
        reader, writer = os.pipe()
        self.display = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-nolisten", "tcp"], pass_fds=[writer],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(writer)
        with os.fdopen(reader) as f:
            self.env["DISPLAY"] = ":" + f.readline().strip()

    def tearDown(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True, timeout=60)
        self.display.terminate()
        self.display.wait(timeout=10)
        super().tearDown()

    def target_dir(self):
        return os.path.join(self.prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData", "Local",
                            "Velmorand", self.version)

    def test_windowed_child_saves_its_work_and_the_launcher_ends_after_it(self):
        launcher = self.build()
        mark = os.path.join(self.work, "saved.txt")
        env = dict(self.env, TESTAPP_WINDOW=windows_path(mark), TESTAPP_EXIT="4")
        process = subprocess.Popen(launch_command(TARGET, launcher), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=env)
        lines = b""
        while b"window " not in lines:
            line = process.stdout.readline()
            self.assertTrue(line, "the child reports its window")
            lines += line
        self.assertIn(b"window shown", lines)
        # Without --kill: its kill phase ends whatever is left at once, in no order Wine keeps,
        # so on a busy machine it can take the launcher in the moment between its child's end
        # and its own. The message phase is what a windowed application answers.
        subprocess.run([WINE, "wineboot", "--end-session"], env=self.env, capture_output=True, timeout=120)
        self.assertEqual(process.wait(timeout=60), 4, "the launcher ended after its child, with its exit code")
        process.stdout.close()
        with open(mark) as f:
            self.assertEqual(f.read(), "end session\n", "the child saved its work before anything ended it")


@unittest.skipUnless(WINDOWS, "Windows resources")
class WindowsExecutable(Scenario):
    def test_gui_program_with_system_imports_and_resources(self):
        launcher = self.build(extra=["--company", "Acme Tools", "--product", "Velmorand Studio"])
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", launcher], capture_output=True, text=True).stdout
        self.assertIn("(Windows GUI)", headers)
        imports = sorted(line.split(":")[1].strip().upper() for line in headers.splitlines() if "DLL Name:" in line)
        self.assertEqual(imports, ["KERNEL32.DLL", "MSVCRT.DLL"])
        resources = self.resources(launcher)
        self.assertEqual(len([r for r in resources if r[0] == 3]), 4, "four icon images")
        self.assertEqual(len([r for r in resources if r[0] == 14]), 1, "one icon group")
        manifest = [data for kind, _, data in resources if kind == 24][0].decode()
        for piece in ('name="Mini" version="1.0.0.0"', 'level="asInvoker"', ">true</longPathAware>",
                      'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                      "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"):
            self.assertIn(piece, manifest)
        version = [data for kind, _, data in resources if kind == 16][0].decode("utf-16-le", "replace")
        for name, value in (("CompanyName", "Acme Tools"), ("ProductName", "Velmorand Studio"),
                            ("FileDescription", "Velmorand Studio"), ("FileVersion", self.version),
                            ("ProductVersion", self.version)):
            self.assertRegex(version, name + "\0+" + value.replace(".", "\\.") + "\0")

    def resources(self, executable):
        """(type, name, data) of every resource, read back from the executable by windres."""
        path = os.path.join(self.work, "resources.res")
        subprocess.run(["x86_64-w64-mingw32-windres", "-i", executable, "-J", "coff", "-O", "res", "-o", path],
                       check=True)
        with open(path, "rb") as f:
            res = f.read()
        found, at = [], 0
        while at + 8 <= len(res):
            data_size, header_size = int.from_bytes(res[at:at + 4], "little"), int.from_bytes(res[at + 4:at + 8], "little")
            header = res[at + 8:at + header_size]

            def ordinal_or_name(offset):
                if header[offset:offset + 2] == b"\xff\xff":
                    return int.from_bytes(header[offset + 2:offset + 4], "little"), offset + 4
                end = offset
                while header[end:end + 2] != b"\0\0":
                    end += 2
                return header[offset:end].decode("utf-16-le"), end + 2

            kind, offset = ordinal_or_name(0)
            name, _ = ordinal_or_name(offset)
            data = res[at + header_size:at + header_size + data_size]
            if data_size:
                found.append((kind, name, data))
            at += header_size + data_size
            at += (4 - at % 4) % 4
        return found


if __name__ == "__main__":
    unittest.main(verbosity=2)
