"""End-to-end: the record of what a start verified. Each change made through the file system
after the record was taken is found by the next start, which repairs it and runs; a record that
cannot be trusted is passed over; the start right after a first start, and every warm start
with a valid record, opens no application file; full verification reads every file; a file
whose CRC-32 is 0 is written once. Run against the target named by ZORVEL_E2E_TARGET (the
Windows launchers under Wine); on Linux as root, again on ext4 with one-second times (a loop
device made with mkfs.ext4 -I 128) and on tmpfs."""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import (EXE_SUFFIX, Report, launch_command, make_application, pack, run,  # noqa: E402
                            test_workspace, testapp_path, use_own_wine_prefix, wine_environment,
                            wine_local_appdata)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packing import archive_of, block_of, forge_crc32, zstd_frame  # noqa: E402

TARGET = os.environ.get("ZORVEL_E2E_TARGET", "linux-x64")
WINDOWS = TARGET == "windows-x64"
MAIN = "app" + EXE_SUFFIX[TARGET]
RECORD = ".zorvel-verified"
# A record vouches only for files whose times lie the build folder's racy window before the
# moment it was taken: at most 2 s (FAT's, and any file system's the launcher does not know)
# and a few clock ticks; a little more.
RACY_WINDOW_S = 2.2
# A line of Wine's debugging output with WINEDEBUG's +pid: process, thread, class, channel.
WINE_DEBUG_LINE = re.compile(r"[0-9a-f]{4,}:[0-9a-f]{4,}:(?:trace|warn|err|fixme):")
if WINDOWS:
    use_own_wine_prefix()


class VerifiedRecord(unittest.TestCase):
    # Whether the build folder's file system keeps times finer than the window a short-lived
    # child's launcher waits for (tens of milliseconds): then the start right after a first
    # start trusts its record.
    FINE_TIMES = True
    # "ext4-1s" or "tmpfs": a file system of that kind mounted for the cache folder.
    MOUNTED = None

    def setUp(self):
        self.work, self.env, self.version = test_workspace(self, "zorvel-record-", TARGET)
        self.files = {f"f{i}.bin": os.urandom(4096) for i in range(10)}
        self.files.update({"sub/lib.so": os.urandom(1000), "sub/empty.txt": b""})
        if self.MOUNTED:
            self.mount_cache(self.MOUNTED)

    def mount_cache(self, kind):
        """The cache folder on a file system of its own: ext4 with one-second times (inodes of
        128 bytes keep no sub-second part), or tmpfs."""
        if WINDOWS or os.geteuid() != 0 or not shutil.which("losetup"):
            self.skipTest("needs root and losetup, on Linux")
        mount_point = os.path.join(self.work, "cache")
        os.makedirs(mount_point, exist_ok=True)
        if kind == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0700", "tmpfs", mount_point], check=True)
            self.addCleanup(subprocess.run, ["umount", mount_point], stderr=subprocess.DEVNULL)
            return None
        image = os.path.join(self.work, "disk.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        command = ["mkfs.ext4", "-q", "-F"] + (["-I", "128"] if kind == "ext4-1s" else []) + [image]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        attached = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if attached.returncode != 0:
            self.skipTest("no loop device here: " + attached.stderr.strip())
        device = attached.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        subprocess.run(["mount", device, mount_point], check=True)
        self.addCleanup(subprocess.run, ["umount", mount_point], stderr=subprocess.DEVNULL)
        os.chmod(mount_point, 0o700)
        return device

    def tearDown(self):
        if WINDOWS:
            shutil.rmtree(self.target_dir(), ignore_errors=True)

    def target_dir(self):
        if WINDOWS:
            return os.path.join(wine_local_appdata(), "Velmorand", self.version)
        return os.path.join(self.work, "cache", "Velmorand", self.version)

    def path(self, name):
        return os.path.join(self.target_dir(), *name.split("/"))

    def build(self, files=None, extra=(), name="launcher"):
        app = make_application(os.path.join(self.work, "app-" + name), testapp_path(TARGET), MAIN,
                               files or self.files)
        return pack(TARGET, os.path.join(self.work, name + EXE_SUFFIX[TARGET]), app=app, main=MAIN,
                    extra=["--version", self.version] + list(extra))

    def launch(self, launcher, env=None):
        status, out, err = run(TARGET, launcher, env=dict(self.env, **(env or {})))
        self.assertEqual(status, 0, err)
        self.assertIn(b"self ", out, "the application ran")

    def settle(self, launcher):
        """A record that vouches for every file, whatever the file system: where a first
        start's record cannot wait out the window (one-second times), the start after the
        window reads the files and renews it, this time safely after."""
        self.launch(launcher)
        time.sleep(RACY_WINDOW_S)
        self.launch(launcher)
        self.assertTrue(os.path.isfile(self.path(RECORD)))

    def assertRepaired(self, files=None):
        for name, contents in (files or self.files).items():
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(), contents, name)

    def opened_application_files(self, launcher, env=None):
        """The application's files the start opened (its own, beginning with ".zorvel-", apart)."""
        if WINDOWS:
            return self.opened_under_wine(launcher, env)
        trace = os.path.join(self.work, "trace")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, launcher],
                       env=dict(self.env, **(env or {})), stdout=subprocess.DEVNULL, check=True)
        wanted = {self.path(name) for name in self.files}
        opened = set()
        with open(trace) as f:
            for line in f:
                for path in wanted:
                    if f'"{path}"' in line:
                        opened.add(os.path.relpath(path, self.target_dir()))
        return opened

    def opened_under_wine(self, launcher, env=None):
        """The same from Wine's trace of every file opened (NtCreateFile, NtOpenFile, each line
        led by the process's number), the child's own opens apart. Wine writes its trace to the
        standard error that the launcher writes its messages to, each line in one piece: the
        lines not of the trace are what the launcher (or Wine outside its trace) said, and
        must be none."""
        traced = wine_environment(dict(self.env, **(env or {}), WINEDEBUG="+pid,trace+file"))
        result = subprocess.run(launch_command(TARGET, launcher), env=traced, capture_output=True, timeout=300)
        lines = result.stderr.decode("utf-8", "replace").splitlines()
        own = [line for line in lines if not WINE_DEBUG_LINE.match(line)]
        self.assertEqual((result.returncode, own), (0, []),
                         f"the launcher's output: {result.stdout[-2000:]!r}; its messages: {own[-20:]}")
        child = Report(result.stdout).pid
        folder = "\\" + os.path.basename(self.target_dir()) + "\\"
        opened = set()
        for line in lines:
            found = re.match(r'([0-9a-f]+):[0-9a-f]+:trace:file:Nt(?:Create|Open)File .*name=L"([^"]*)"', line)
            if not found or int(found.group(1), 16) == child:
                continue
            path = found.group(2).replace("\\\\", "\\")
            for name in self.files:
                if path.endswith(folder + name.replace("/", "\\")):
                    opened.add(name)
        return opened

    # ---- Changes through the file system --------------------------------------------------

    @staticmethod
    def times_of(path):
        info = os.stat(path)
        return info.st_atime_ns, info.st_mtime_ns

    def rewrite_keeping_times(self, name, contents):
        times = self.times_of(self.path(name))
        with open(self.path(name), "r+b") as f:
            f.truncate(0)
            f.write(contents)
        os.utime(self.path(name), ns=times)

    def same_size_write_time_set_back(self, name):
        self.rewrite_keeping_times(name, bytes(b ^ 0xFF for b in self.files[name]))

    def truncate(self, name):
        self.rewrite_keeping_times(name, self.files[name][:100])

    def append(self, name):
        self.rewrite_keeping_times(name, self.files[name] + b"appended")

    def delete(self, name):
        os.remove(self.path(name))

    def replace_by_rename(self, name):
        """Another file of the same size and the same times takes its place."""
        other = self.path(name) + ".other"
        with open(other, "wb") as f:
            f.write(os.urandom(len(self.files[name])))
        os.utime(other, ns=self.times_of(self.path(name)))
        os.replace(other, self.path(name))

    CHANGES = [("a same-size write with the last-write time set back", "same_size_write_time_set_back"),
               ("truncation", "truncate"),
               ("appending", "append"),
               ("deletion", "delete"),
               ("replaced by a rename of another with the same size and times", "replace_by_rename")]

    def test_every_change_through_the_file_system_is_found_and_repaired(self):
        launcher = self.build()
        self.settle(launcher)
        changed = {}
        for (what, change), name in zip(self.CHANGES, sorted(self.files)):
            getattr(self, change)(name)
            changed[name] = what
        self.launch(launcher)
        for name, what in changed.items():
            with self.subTest(what):
                self.assertTrue(os.path.isfile(self.path(name)), name)
                with open(self.path(name), "rb") as f:
                    self.assertEqual(f.read(), self.files[name], name)
        self.assertRepaired()

    def test_a_folder_where_a_file_was_is_found(self):
        """An empty folder in a file's place is replaced by the file. One that holds anything is
        never deleted: the start names the file it cannot write, and once the folder is gone
        the next start repairs."""
        launcher = self.build()
        self.settle(launcher)
        for holds in ([], ["kept.txt"]):
            with self.subTest(holds=holds):
                os.remove(self.path("f8.bin"))
                os.makedirs(self.path("f8.bin"))
                for name in holds:
                    with open(os.path.join(self.path("f8.bin"), name), "wb") as f:
                        f.write(b"someone's\n")
                if holds:
                    status, out, err = run(TARGET, launcher, env=self.env)
                    self.assertEqual(status, 2, "the folder is seen, not taken for the file")
                    self.assertIn(b"Error, failed to open '", err)
                    self.assertIn(b"f8.bin' for writing.", err)
                    self.assertEqual(sorted(os.listdir(self.path("f8.bin"))), holds, "nothing in it is lost")
                    shutil.rmtree(self.path("f8.bin"))
                self.launch(launcher)
                self.assertRepaired()

    def test_a_change_right_after_the_record_was_taken_is_found(self):
        launcher = self.build()
        # Right after a first start: its record vouches for the files as it wrote them, and a
        # change since moved the change time.
        self.launch(launcher)
        self.same_size_write_time_set_back("f3.bin")
        self.launch(launcher)
        self.assertRepaired()
        # The same right after a renewal.
        time.sleep(RACY_WINDOW_S)
        self.launch(launcher)
        self.same_size_write_time_set_back("f4.bin")
        self.launch(launcher)
        self.assertRepaired()

    def forge_record_for(self, name):
        """The record edited to vouch for the file as it is now: its change time put in, and
        the moment it was taken moved past it. The record's checksum no longer matches."""
        info = os.stat(self.path(name))
        with open(self.path(RECORD), "r+b") as f:
            record = bytearray(f.read())
            count = int.from_bytes(record[8:12], "little")
            entries = [40 + 48 * i for i in range(count)]
            at = [e for e in entries if int.from_bytes(record[e + 32:e + 40], "little") == info.st_ino]
            self.assertEqual(len(at), 1, "the record names the file by its inode")
            record[at[0] + 24:at[0] + 32] = info.st_ctime_ns.to_bytes(8, "little")
            record[32:40] = (time.time_ns() + 10 ** 10).to_bytes(8, "little")
            f.seek(0)
            f.write(record)

    def test_a_damaged_record_is_passed_over_and_renewed(self):
        launcher = self.build()
        self.settle(launcher)
        self.same_size_write_time_set_back("f2.bin")
        if WINDOWS:
            with open(self.path(RECORD), "r+b") as f:
                f.seek(60)
                byte = f.read(1)
                f.seek(60)
                f.write(bytes([byte[0] ^ 1]))
        else:
            # Damage that, trusted, would let the changed file pass.
            self.forge_record_for("f2.bin")
        with open(self.path(RECORD), "rb") as f:
            damaged = f.read()
        self.launch(launcher)
        self.assertRepaired()
        with open(self.path(RECORD), "rb") as f:
            self.assertNotEqual(f.read(), damaged, "renewed")

    def test_another_builds_record_is_passed_over(self):
        # The same folder (the same version), other contents: another build's record.
        other_files = dict(self.files, **{"f1.bin": os.urandom(4096)})
        other = self.build(other_files, name="other")
        launcher = self.build()
        self.settle(other)
        self.settle(launcher)
        self.assertRepaired()
        self.launch(other)
        self.assertRepaired(other_files)

    def test_starts_at_once_renew_the_record_whole(self):
        launcher = self.build()
        self.settle(launcher)
        for name in ("f0.bin", "sub/lib.so"):
            self.same_size_write_time_set_back(name)
        env = dict(self.env)
        if WINDOWS:
            env = wine_environment(env)
        starts = [subprocess.Popen(launch_command(TARGET, launcher), env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE) for _ in range(4)]
        for start in starts:
            out, err = start.communicate(timeout=300)
            self.assertEqual(start.returncode, 0, err)
        self.assertRepaired()
        leftovers = [os.path.join(folder, n) for folder, _, names in os.walk(self.target_dir())
                     for n in names if n.endswith(".partial")]
        self.assertEqual(leftovers, [])
        # Whichever start's record is in place is whole: it is taken, and vouches for what it saw.
        time.sleep(RACY_WINDOW_S)
        self.launch(launcher)
        if WINDOWS or shutil.which("strace"):
            self.assertEqual(self.opened_application_files(launcher), set())

    # Under Wine, Wine's own trace of every open serves (opened_under_wine).
    @unittest.skipUnless(WINDOWS or shutil.which("strace"), "strace on Linux")
    def test_a_warm_start_with_a_valid_record_opens_no_application_file(self):
        launcher = self.build()
        started = time.time()
        self.launch(launcher)
        # Its record written within the second its files were written in (a start slowed by
        # qemu on a busy machine may take longer, and then safely vouches for them).
        within_the_window = time.time() - int(started) < 1.0
        if self.FINE_TIMES:
            # The first start's record vouches for what it wrote: the start right after it,
            # and ten more in a row, open none of the files and write nothing in the folder.
            before = self.folder_state()
            for start in range(11):
                self.assertEqual(self.opened_application_files(launcher), set(), f"start {start + 2}")
            self.assertEqual(self.folder_state(), before, "nothing written in the build's folder")
        else:
            # One-second times: the first start's record cannot wait out its window for a
            # child that ends at once, and leaves the files to a start after the window.
            time.sleep(RACY_WINDOW_S)
            opened = self.opened_application_files(launcher)
            if within_the_window:
                self.assertEqual(opened, set(self.files))
        time.sleep(RACY_WINDOW_S)
        self.assertEqual(self.opened_application_files(launcher), set())
        # A change is read, and only it.
        self.same_size_write_time_set_back("f5.bin")
        self.assertEqual(self.opened_application_files(launcher), {"f5.bin"})
        self.assertRepaired()

    @unittest.skipUnless(WINDOWS or shutil.which("strace"), "strace on Linux")
    def test_a_child_that_outlives_the_window_lets_the_first_start_vouch_for_every_file(self):
        """The record goes in while the child runs: a child that lives longer than any window
        (2 s and a few ticks), one-second times included, sees it in before it ends."""
        launcher = self.build()
        self.launch(launcher, {"TESTAPP_SLEEP_MS": "2600"})
        self.assertEqual(self.opened_application_files(launcher), set())

    def folder_state(self):
        """Every entry of the build's folder, the folder itself included, with what a write,
        a new file or a rename would move."""
        state = {}
        for folder, names, files in os.walk(self.target_dir()):
            for name in [""] + names + files:
                path = os.path.join(folder, name)
                info = os.lstat(path)
                state[os.path.relpath(path, self.target_dir())] = (info.st_ino, info.st_size, info.st_mtime_ns,
                                                                   info.st_ctime_ns)
        return state

    # ---- A file whose CRC-32 is 0 ----------------------------------------------------------

    def assertWrittenOnce(self, launcher, name):
        self.launch(launcher)
        with open(self.path(name), "rb") as f:
            self.assertEqual(f.read(), self.files[name])
        first = os.stat(self.path(name))
        for env in ({}, {"ZORVEL_ONEFILE_VERIFY": "1"}, {}):
            self.launch(launcher, env)
            now = os.stat(self.path(name))
            self.assertEqual((now.st_ino, now.st_mtime_ns, now.st_ctime_ns),
                             (first.st_ino, first.st_mtime_ns, first.st_ctime_ns),
                             f"{name} written again ({env or 'a plain start'})")

    def test_a_file_whose_crc_is_zero_is_written_once(self):
        """Packed today (with the index and the record), and in a block as launchers packed
        before stored it: its CRC-32 as 1, and no index."""
        contents = forge_crc32(b"contents whose CRC-32 is 0 ", 0)
        self.assertEqual(zlib.crc32(contents), 0)
        self.files["zero.bin"] = contents
        with self.subTest("packed today"):
            self.assertWrittenOnce(self.build(), "zero.bin")
        shutil.rmtree(self.target_dir())
        with self.subTest("an old block storing 1"):
            with open(testapp_path(TARGET), "rb") as f:
                program = f.read()
            block = os.path.join(self.work, "old.block")
            with open(block, "wb") as f:
                f.write(block_of(zstd_frame(archive_of([(MAIN, program), ("zero.bin", contents, 1)]))))
            launcher = pack(TARGET, os.path.join(self.work, "old" + EXE_SUFFIX[TARGET]), block=block,
                            extra=["--version", self.version])
            self.assertWrittenOnce(launcher, "zero.bin")

    @unittest.skipUnless(WINDOWS or shutil.which("strace"), "strace on Linux")
    def test_only_the_mode_changed_reads_every_file_and_rewrites_none(self):
        launcher = self.build()
        self.settle(launcher)
        before = {name: os.stat(self.path(name)) for name in self.files}
        every = set(self.files)
        self.assertEqual(self.opened_application_files(launcher, {"ZORVEL_ONEFILE_VERIFY": "1"}), every)
        self.assertEqual(self.opened_application_files(launcher, {"ZORVEL_ONEFILE_VERIFY": "0"}), set())
        self.assertEqual(self.opened_application_files(launcher), set())
        packed = self.build(extra=["--verify-every-start"])
        self.assertEqual(self.opened_application_files(packed), every)
        after = {name: os.stat(self.path(name)) for name in self.files}
        for name in self.files:
            self.assertEqual((after[name].st_ino, after[name].st_mtime_ns), (before[name].st_ino, before[name].st_mtime_ns),
                             f"{name} was rewritten")


    @unittest.skipIf(WINDOWS, "an ext4 image on a loop device, on Linux")
    def test_full_verification_finds_a_byte_changed_below_the_file_system(self):
        if self.MOUNTED:
            self.skipTest("mounts an ext4 image of its own")
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4") or not shutil.which("losetup"):
            self.skipTest("needs root, mkfs.ext4 and losetup")
        image = os.path.join(self.work, "disk.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, stdout=subprocess.DEVNULL)
        attached = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if attached.returncode != 0:
            self.skipTest("no loop device here: " + attached.stderr.strip())
        device = attached.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        mount_point = os.path.join(self.work, "cache")
        os.makedirs(mount_point, exist_ok=True)

        def mount():
            subprocess.run(["mount", device, mount_point], check=True)
            self.addCleanup(subprocess.run, ["umount", mount_point], stderr=subprocess.DEVNULL)

        mount()
        launcher = self.build()
        self.settle(launcher)
        # The same device, so the volume's number stays; the byte is changed through it while
        # nothing is mounted, so no time of the file moves.
        subprocess.run(["umount", mount_point], check=True)
        name = "f6.bin"
        fd = os.open(device, os.O_RDWR)
        try:
            disk = os.pread(fd, 16 << 20, 0)
            at = disk.find(self.files[name])
            self.assertGreater(at, 0, "the file's bytes lie in one piece on the device")
            os.pwrite(fd, bytes([disk[at + 100] ^ 0xFF]), at + 100)
            os.fsync(fd)
        finally:
            os.close(fd)
        mount()
        self.launch(launcher)
        with open(self.path(name), "rb") as f:
            self.assertNotEqual(f.read(), self.files[name], "the record cannot see below the file system")
        self.launch(launcher, {"ZORVEL_ONEFILE_VERIFY": "1"})
        self.assertRepaired()

class VerifiedRecordOnOneSecondTimes(VerifiedRecord):
    """Every case again on ext4 whose times keep whole seconds."""
    FINE_TIMES = False
    MOUNTED = "ext4-1s"


class VerifiedRecordOnTmpfs(VerifiedRecord):
    """Every case again on tmpfs."""
    MOUNTED = "tmpfs"


if __name__ == "__main__":
    unittest.main()
