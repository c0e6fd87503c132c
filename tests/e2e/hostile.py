"""Hostile machines: folders that refuse writes, files where folders should be, missing or odd
cache variables, names beyond ASCII, disks that fill up half-way and paths at their limits.
Each start ends in the launcher's own message (or works), and the next start on a healthy
machine puts everything right. Run against the target named by ZORVEL_E2E_TARGET."""
import contextlib
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import WINE, Report, pack, testapp_path, wine_environment  # noqa: E402
from packing import (archive_of, block_of, index_entries, index_with_first_entries_swapped, raw_frame,  # noqa: E402
                     swap_block)
from scenarios import EOL, MAIN, SEP, TARGET, WINDOWS, Scenario, wine_local_appdata, windows_path  # noqa: E402

USER = os.environ.get("USER", "root")
ABORTED = 3 if WINDOWS else -signal.SIGABRT
SHELL_FOLDERS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"
# Every folder a start wrote in names its build in this file.
BUILD_MARKER = ".zorvel-build"
# The record of what a start verified: the launcher's, like the marker.
VERIFIED_RECORD = ".zorvel-verified"


def as_launcher_sees(path):
    """A Unix path as the launcher names it: inside the Wine prefix through C:."""
    if not WINDOWS:
        return path
    drive_c = os.path.join(wine_environment()["WINEPREFIX"], "drive_c")
    if path.startswith(drive_c + os.sep):
        return "C:\\" + os.path.relpath(path, drive_c).replace("/", "\\")
    return windows_path(path)


def mount(*arguments):
    return subprocess.run(["mount", *arguments], capture_output=True).returncode == 0


def unmount(folder):
    subprocess.run(["umount", "-l", folder], capture_output=True)


def in_mount_namespace_with(file, over):
    """The words before a command that run it in a mount namespace of its own, with file
    mounted over the file at over: the machine's own stays as it is. The command runs as user
    id 0: as root, or as root of a user namespace of its own."""
    namespace = ["unshare", "--mount"] if os.getuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    return namespace + ["sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", file, over]


@contextlib.contextmanager
def mounted(case, folder, *arguments):
    """A mount that holds for the block; the case is skipped where nothing can be mounted
    (root's permission bits deny nothing, so a read-only mount is what really refuses)."""
    if not mount(*arguments, folder):
        case.skipTest("nothing can be mounted here")
    try:
        yield
    finally:
        unmount(folder)


@contextlib.contextmanager
def read_only(case, folder):
    with mounted(case, folder, "--bind", folder):
        if not mount("-o", "remount,bind,ro", folder):
            case.skipTest("no read-only bind mount here")
        yield


def wine_reg(*arguments):
    return subprocess.run([WINE, "reg", *arguments], capture_output=True, env=wine_environment())


@contextlib.contextmanager
def local_appdata_set_to(value):
    """The shell folder that {CACHE_DIR} names under Wine, set to value for the block."""
    wine_reg("add", SHELL_FOLDERS, "/v", "Local AppData", "/t", "REG_EXPAND_SZ", "/d", value, "/f")
    try:
        yield
    finally:
        wine_reg("add", SHELL_FOLDERS, "/v", "Local AppData", "/t", "REG_EXPAND_SZ", "/d",
                 "%USERPROFILE%\\AppData\\Local", "/f")


class Hostile(Scenario):
    def own_folder(self, name, below=()):
        """A folder of this case: below the Wine user's AppData under Wine (where Wine sees
        who may change it as on Windows), below the work folder on Linux; the spec that puts
        the target folder below it, with the folders named in below between the two; and the
        target folder."""
        if WINDOWS:
            folder = os.path.join(wine_local_appdata(), f"{name}-{self.version}")
            spec = "\\".join(["{CACHE_DIR}", f"{name}-{self.version}", *below, "{VERSION}"])
            self.addCleanup(shutil.rmtree, folder, True)
        else:
            folder = os.path.join(self.work, name)
            spec = "/".join([folder, *below, "{VERSION}"])
        os.makedirs(os.path.join(folder, *below), exist_ok=True)
        return folder, spec, os.path.join(folder, *below, self.version)

    def assertOpenFailure(self, result, path):
        status, out, err = result
        self.assertEqual((status, out), (2, b""), err)
        self.assertEqual(err.decode("utf-8"), f"Error, failed to open '{as_launcher_sees(path)}' for writing.{EOL}")

    def assertRuns(self, launcher, target, env=None, **options):
        status, out, err = self.launch(launcher, env=env, **options)
        self.assertEqual(status, 0, err)
        self.assertEqual(Report(out).self_path, as_launcher_sees(os.path.join(target, MAIN)))
        return Report(out)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


class ReadOnlyFolders(Hostile):
    def test_read_only_target_with_a_damaged_file(self):
        _, spec, target = self.own_folder("ro")
        launcher = self.build({"data.txt": b"good data"}, extra=["--spec", spec])
        self.assertRuns(launcher, target)
        with open(os.path.join(target, "data.txt"), "wb") as f:
            f.write(b"damaged")
        with read_only(self, target):
            self.assertOpenFailure(self.launch(launcher), os.path.join(target, "data.txt"))
        self.assertEqual(self.read(os.path.join(target, "data.txt")), b"damaged", "left as it was")
        self.assertEqual(sorted(os.listdir(target)), sorted([MAIN, "data.txt", BUILD_MARKER, VERIFIED_RECORD]), "no partial file")
        self.assertRuns(launcher, target)
        self.assertEqual(self.read(os.path.join(target, "data.txt")), b"good data")

    def test_read_only_folder_above_the_target(self):
        above, spec, target = self.own_folder("ro-above")
        launcher = self.build({"data.txt": b"good data"}, extra=["--spec", spec])
        with mounted(self, above, "-t", "tmpfs", "-o", "ro,size=1m,mode=0755", "tmpfs"):
            self.assertOpenFailure(self.launch(launcher), os.path.join(target, MAIN))
        self.assertFalse(os.path.exists(target))
        self.assertRuns(launcher, target)


class FilesInTheWay(Hostile):
    def test_a_file_where_a_folder_should_be(self):
        folder, spec, target = self.own_folder("way")
        cases = {"the target folder": target, "a folder on the way": folder}
        launcher = self.build({"sub/data.txt": b"data"}, extra=["--spec", spec])
        for name, blocked in cases.items():
            with self.subTest(name):
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(os.path.dirname(blocked), exist_ok=True)
                with open(blocked, "wb") as f:
                    f.write(b"a file in the way")
                self.assertOpenFailure(self.launch(launcher), os.path.join(target, MAIN))
                self.assertEqual(self.read(blocked), b"a file in the way", "the file is left alone")
                os.remove(blocked)
                self.assertRuns(launcher, target)
                self.assertEqual(self.read(os.path.join(target, "sub", "data.txt")), b"data")


@unittest.skipIf(WINDOWS, "the cache variables of Linux")
class CacheVariablesOfLinux(Hostile):
    def test_cache_folder_from_odd_variables(self):
        launcher = self.build()
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        at_home = os.path.join(home, ".cache", "Velmorand", self.version)
        unset = None
        cases = {
            "XDG_CACHE_HOME unset": ({"XDG_CACHE_HOME": unset, "HOME": home}, at_home),
            "XDG_CACHE_HOME empty": ({"XDG_CACHE_HOME": "", "HOME": home}, at_home),
            "HOME empty, XDG_CACHE_HOME set": ({"HOME": ""}, os.path.join(self.work, "cache", "Velmorand", self.version)),
            "HOME relative": ({"XDG_CACHE_HOME": unset, "HOME": "relative-home"},
                              os.path.join(self.work, "relative-home", ".cache", "Velmorand", self.version)),
        }
        for name, (changes, target) in cases.items():
            with self.subTest(name):
                env = dict(self.env, **{k: v for k, v in changes.items() if v is not None})
                for k in [k for k, v in changes.items() if v is None]:
                    env.pop(k, None)
                status, out, err = self.run_in(launcher, env)
                self.assertEqual(status, 0, err)
                self.assertEqual(Report(out).self_path, os.path.join(target, MAIN))

    def run_in(self, launcher, env, **options):
        result = subprocess.run([launcher], env=env, cwd=self.work, capture_output=True, **options)
        return result.returncode, result.stdout, result.stderr

    def test_no_home_nor_cache_variable_takes_the_accounts_folder(self):
        """The home that the account file gives: a password file of the case's own, over
        /etc/passwd in a mount namespace of the start's own, names a home in the work folder."""
        home = os.path.join(self.work, "home of the account")
        os.makedirs(home)
        passwd = os.path.join(self.work, "passwd")
        with open(passwd, "w") as f:
            f.write(f"{USER}:x:0:0::{home}:/bin/sh\n")
        accounts_of_our_own = in_mount_namespace_with(passwd, "/etc/passwd")
        probe = subprocess.run(accounts_of_our_own + ["true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace with a file mounted over /etc/passwd here: {probe.stderr.strip()}")
        launcher = self.build()
        env = {k: v for k, v in self.env.items() if k not in ("HOME", "XDG_CACHE_HOME")}
        result = subprocess.run(accounts_of_our_own + [launcher], env=env, cwd=self.work, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        target = os.path.join(home, ".cache", "Velmorand", self.version)
        self.assertEqual(Report(result.stdout).self_path, os.path.join(target, MAIN))

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("setpriv"), "needs root to start as another account")
    def test_an_account_whose_home_does_not_exist(self):
        """nobody's home is a folder that does not exist and cannot be made."""
        home = pwd.getpwnam("nobody").pw_dir
        if os.path.exists(home):
            self.skipTest(f"{home} exists here")
        launcher = self.build()
        os.chmod(self.work, 0o755)
        env = {k: v for k, v in self.env.items() if k not in ("HOME", "XDG_CACHE_HOME")}
        command = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", launcher]
        result = subprocess.run(command, env=env, cwd="/", capture_output=True)
        self.assertOpenFailure((result.returncode, result.stdout, result.stderr),
                               os.path.join(home, ".cache", "Velmorand", self.version, MAIN))
        own_home = os.path.join(self.work, "home of nobody")
        os.makedirs(own_home)
        shutil.chown(own_home, "nobody")
        result = subprocess.run(command, env=dict(env, HOME=own_home), cwd="/", capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)


@unittest.skipIf(WINDOWS, "signal dispositions and accounts of Linux")
class StartedOddly(Hostile):
    """A launcher started in ways that took away what it relies on ends as it should: with its
    child's code, or with the message that names what is missing."""

    def test_a_parent_that_ignores_sigchld_still_gets_the_childs_code(self):
        """An ignored SIGCHLD, inherited, would have the kernel reap the child unseen."""
        launcher = self.build()
        env = dict(self.env, TESTAPP_EXIT="7")
        result = subprocess.run([launcher], env=env, capture_output=True, timeout=30,
                                preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        self.assertEqual((result.returncode, result.stderr), (7, b""))
        self.assertIn(b"self ", result.stdout, "the child ran")

    UNKNOWN_UID = 54321

    def run_as_unknown_account(self, launcher, env):
        """As an account that the system does not know, so with no home, HOME unset."""
        try:
            pwd.getpwuid(self.UNKNOWN_UID)
            self.skipTest(f"uid {self.UNKNOWN_UID} is known here")
        except KeyError:
            pass
        os.chmod(self.work, 0o755)
        env = {k: v for k, v in env.items() if k not in ("HOME", "XDG_CACHE_HOME")}
        command = ["setpriv", "--reuid", str(self.UNKNOWN_UID), "--regid", str(self.UNKNOWN_UID), "--clear-groups",
                   launcher]
        result = subprocess.run(command, env=env, cwd="/", capture_output=True, timeout=60)
        return result.returncode, result.stdout, result.stderr

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("setpriv"), "needs root to start as another account")
    def test_an_account_without_a_home_unpacks_below_temp(self):
        temp = os.path.join(self.work, "temp")
        os.makedirs(temp)
        os.chown(temp, self.UNKNOWN_UID, self.UNKNOWN_UID)
        launcher = self.build(extra=["--spec", "{TEMP}/no-home/{VERSION}"])
        status, out, err = self.run_as_unknown_account(launcher, dict(self.env, TMPDIR=temp))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(Report(out).self_path, os.path.join(temp, "no-home", self.version, MAIN))

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("setpriv"), "needs root to start as another account")
    def test_a_spec_that_expands_to_nothing_is_named_before_the_abort(self):
        spec = "{HOME}/app/{VERSION}"
        launcher = self.build(extra=["--spec", spec])
        status, out, err = self.run_as_unknown_account(launcher, self.env)
        self.assertEqual((status, out), (ABORTED, b""))
        self.assertEqual(err.decode("utf-8"), f"Error, couldn't runtime expand spec '{spec}'.{EOL}")


@unittest.skipUnless(WINDOWS, "the shell folder of Windows")
class CacheFolderOfWindows(Hostile):
    """{CACHE_DIR} is the Local AppData shell folder. One the system cannot give leaves the
    spec unexpanded: the start names the spec it could not expand, then aborts."""

    def test_local_appdata_empty_or_relative(self):
        launcher = self.build()
        for value in ("", "relative\\folder"):
            with self.subTest(value=value):
                with local_appdata_set_to(value):
                    status, out, err = self.launch(launcher)
                spec = "{CACHE_DIR}\\Velmorand\\{VERSION}"
                self.assertEqual((status, out, err.decode("utf-8")),
                                 (ABORTED, b"", f"Error, couldn't runtime expand spec '{spec}'.{EOL}"))
        self.assertRuns(launcher, self.target_dir())

    def test_local_appdata_beyond_ascii(self):
        launcher = self.build()
        profile = os.path.join(os.path.dirname(wine_local_appdata()), f"Caché 日本 {self.version}")
        os.makedirs(profile)
        self.addCleanup(shutil.rmtree, profile, True)
        with local_appdata_set_to(f"%USERPROFILE%\\AppData\\Caché 日本 {self.version}"):
            report = self.assertRuns(launcher, os.path.join(profile, "Velmorand", self.version))
        self.assertEqual(report.self_path,
                         f"C:\\users\\{USER}\\AppData\\Caché 日本 {self.version}\\Velmorand\\{self.version}\\{MAIN}")
        self.assertRuns(launcher, self.target_dir())


class NamesBeyondAscii(Hostile):
    def test_target_folder_with_accents_and_kanji(self):
        folder, spec, target = self.own_folder("Velmorand é日本")
        launcher = self.build({"sub/ß.txt": b"data"}, extra=["--spec", spec])
        self.assertRuns(launcher, target)
        self.assertEqual(self.read(os.path.join(target, "sub", "ß.txt")), b"data")
        # The message names the whole path, letters beyond ASCII included.
        shutil.rmtree(target)
        with open(target, "wb") as f:
            f.write(b"in the way")
        self.assertOpenFailure(self.launch(launcher), os.path.join(target, MAIN))
        os.remove(target)
        self.assertRuns(launcher, target)

    @unittest.skipIf(WINDOWS, "HOME is the profile on Linux")
    def test_home_and_cache_folder_with_accents_and_kanji(self):
        launcher = self.build()
        home = os.path.join(self.work, "Hömé 日本")
        cache = os.path.join(self.work, "Caché 日本")
        os.makedirs(home)  # a home folder that does not exist is taken as there, and never made
        cases = {"HOME": ({"HOME": home, "XDG_CACHE_HOME": ""}, os.path.join(home, ".cache")),
                 "XDG_CACHE_HOME": ({"XDG_CACHE_HOME": cache}, cache)}
        for name, (env, folder) in cases.items():
            with self.subTest(name):
                self.assertRuns(launcher, os.path.join(folder, "Velmorand", self.version), env=env)


class DisksThatFillUp(Hostile):
    """A small file system of our own (tmpfs) below the case's folder."""

    def small_disk(self, name, options):
        disk, spec, target = self.own_folder(name)
        if not mount("-t", "tmpfs", "-o", options + ",mode=0755", "tmpfs", disk):
            self.skipTest("no small file system can be mounted here")
        self.addCleanup(unmount, disk)
        return disk, spec, target

    def test_a_repair_that_finds_the_disk_full_loses_nothing(self):
        disk, spec, target = self.small_disk("full", "size=8m")
        contents = os.urandom(2 << 20)
        launcher = self.build({"big.bin": contents, "zz-after.txt": b"after"}, extra=["--spec", spec])
        self.assertRuns(launcher, target)
        big = os.path.join(target, "big.bin")
        with open(big, "r+b") as f:
            f.write(b"damaged")
        damaged = self.read(big)
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:  # leaves less room than the repair needs
            free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
            f.write(b"\0" * max(0, free - (256 << 10)))
        status, out, err = self.launch(launcher)
        self.assertEqual((status, out), (2, b""))
        self.assertRegex(err.decode(), r"^Error, couldn't unpack file to target path\. \(\[Error 112\] [^\r\n]+\)" + EOL + "$")
        self.assertEqual(self.read(big), damaged, "the file being repaired is left as it was")
        self.assertEqual(sorted(os.listdir(target)), sorted([MAIN, "big.bin", "zz-after.txt", BUILD_MARKER, VERIFIED_RECORD]),
                         "no partial file")
        os.remove(filler)
        self.assertRuns(launcher, target)
        self.assertEqual(self.read(big), contents)

    def test_no_file_entries_left(self):
        disk, spec, target = self.small_disk("inodes", "size=8m,nr_inodes=12")
        files = {f"d{i // 4}/f{i}.txt": b"x" * i for i in range(24)}
        launcher = self.build(files, extra=["--spec", spec])
        status, out, err = self.launch(launcher)
        self.assertEqual((status, out), (2, b""))
        self.assertRegex(err.decode("utf-8"), "^Error, failed to open '" + as_launcher_sees(target).replace("\\", "\\\\") +
                         r"[\\/]d\d[\\/]f\d+\.txt' for writing\." + EOL + "$")
        self.assertTrue(mount("-o", "remount,nr_inodes=1000", disk))
        self.assertRuns(launcher, target)
        self.assertTreeEqual(os.path.join(self.work, "app"), target)


class PathLimits(Hostile):
    def long_folder(self, base, length):
        """base, then folders of at most 200 units, to exactly length units."""
        parts, rest = [], length - len(base)
        while rest > 0:
            size = min(200, rest - 1)
            if rest - size - 1 == 1:
                size -= 1
            parts.append("d" * size)
            rest -= size + 1
        path = base + SEP + SEP.join(parts)
        self.assertEqual(len(path), length)
        return path

    @unittest.skipIf(WINDOWS, "the Linux bounds")
    def test_target_paths_at_the_bound_of_4096_units(self):
        base = os.path.join(self.work, "long")
        launcher_of = {}

        def launch_into(length):
            target = self.long_folder(base, length)
            launcher = self.build(extra=["--spec", target], name=f"launcher-{length}")
            launcher_of[length] = launcher
            return target, self.launch(launcher)

        # Every path fits, the file written beside the program on its way in
        # (".zorvel-<process id>-<slot>.partial", at most 27 units) too.
        target, (status, out, err) = launch_into(4095 - 28)
        self.assertEqual(status, 0, err)
        self.assertEqual(Report(out).self_path, os.path.join(target, MAIN))
        # The program's path fits the launcher's 4096 units and Linux's 4096 bytes with the
        # zero that ends it: a first start writes it under its name, in the folder it made,
        # and goes without the build marker and the record, whose names do not fit beside it.
        # Linux takes no path of 4096 bytes or more: a start that rewrites the program cannot
        # make the file on its way in.
        length = 4095 - 1 - len(MAIN)
        target, (status, out, err) = launch_into(length)
        self.assertEqual(status, 0, err)
        with open(os.path.join(target, MAIN), "r+b") as f:
            f.write(b"damaged")
        self.assertOpenFailure(self.launch(launcher_of[length]), os.path.join(target, MAIN))
        _, (status, out, err) = launch_into(4096 - 1 - len(MAIN))
        self.assertEqual((status, out, err), (ABORTED, b"", b""), "the program's path does not fit")
        # A target of 4096 units: a relative spec made whole against the folder it starts in.
        relative = self.long_folder("r", 4096 - len(self.work) - 1)
        launcher = self.build(extra=["--spec", relative], name="launcher-relative")
        status, out, err = self.launch(launcher, cwd=self.work)
        self.assertEqual((status, out, err), (ABORTED, b"", b""), "the target's own path does not fit")
        shutil.rmtree(base)
        target = self.long_folder(base, 4095 - 28)
        self.assertEqual(self.launch(launcher_of[4095 - 28])[0], 0)

    @unittest.skipUnless(WINDOWS, "the Windows bounds under Wine")
    def test_folder_and_program_path_limits_under_wine(self):
        drive_c = os.path.join(wine_environment()["WINEPREFIX"], "drive_c")
        unix_base = os.path.join(drive_c, f"lp{self.version}")
        self.addCleanup(shutil.rmtree, unix_base, True)
        base = f"C:\\lp{self.version}"
        cases = (
            # CreateDirectoryW's bound on Windows (MAX_PATH less 12), and a program path of
            # MAX_PATH less its terminator: all works.
            (248, 0),
            (259 - 1 - len(MAIN), 0),
            # A program path beyond MAX_PATH is unpacked, but not started: Wine starts no program
            # that long in any form (Windows 10 takes the `\\?\` form the layer gives it); the
            # launch message is followed by the line that says why.
            (260 - 1 - len(MAIN), "launch"),
            (1000, "launch"),
        )
        for length, expected in cases:
            with self.subTest(length=length):
                target = self.long_folder(base, length)
                launcher = self.build(extra=["--spec", target], name=f"launcher-{length}")
                status, out, err = self.launch(launcher)
                unix_target = os.path.join(drive_c, *target.split("\\")[1:])
                if expected == 0:
                    self.assertEqual(status, 0, err)
                    self.assertEqual(Report(out).self_path, target + "\\" + MAIN)
                elif expected == "launch":
                    self.assertEqual((status, out), (2, b""))
                    program = target + "\\" + MAIN
                    self.assertRegex(err.decode(), r"^Error, couldn't launch child \(\[Error \d+\] [^\r\n]+\)\r\n" +
                                     re.escape(f"The application's program '{program}' is {len(program)} characters "
                                               "long, and this system starts no program past 259: pack the launcher "
                                               "again with a --spec of a shorter folder.\r\n") + "$")
                    self.assertEqual(self.read(os.path.join(unix_target, MAIN)), self.read(testapp_path(TARGET)))
                else:
                    self.assertEqual((status, out, err), (ABORTED, b"", b""))
                shutil.rmtree(unix_base, ignore_errors=True)
        # A target of 4096 units: a relative spec made whole against the folder it starts in.
        relative = self.long_folder("r", 4096 - len(windows_path(self.work)) - 1)
        launcher = self.build(extra=["--spec", relative], name="launcher-relative")
        self.assertEqual(self.launch(launcher, cwd=self.work), (ABORTED, b"", b""))


class NamesThatClimbOut(Hostile):
    """Archives whose names lead out of the target folder. The packer refuses such a block, so
    the launcher is packed around a harmless block of the same length, which is then swapped
    in the file for the hostile one."""

    def launcher_with_names(self, spec, names, distinct=False):
        """distinct: the harmless names are made apart from each other (each entry's letters one
        of its own, its separators kept), for names that break the rule only together."""
        def block(entry_names):
            files = ((name, b"escaped" if i else b"x") for i, name in enumerate(entry_names))
            return block_of(raw_frame(archive_of(files)))

        def harmless_name(i, name):
            if i == 0:
                return "app"
            if distinct:
                return "".join(c if c == "\\" else chr(ord("a") + i) for c in name)
            return "".join(c if c.isalnum() else "x" for c in name)
        harmless = [harmless_name(i, n) for i, n in enumerate(names)]
        path = os.path.join(self.work, "harmless.bin")
        with open(path, "wb") as f:
            f.write(block(harmless))
        out = os.path.join(self.work, "climber" + (".exe" if WINDOWS else ""))
        pack(TARGET, out, block=path, extra=["--version", self.version, "--spec", spec])
        return swap_block(out, block(harmless), block(names))

    def escapes(self, folders):
        found = []
        for folder in folders:
            for path, _, names in os.walk(folder):
                found += [os.path.join(path, n) for n in names if n.startswith("escape")]
        return found

    def test_names_that_lead_out_of_the_target_end_the_start(self):
        # The target two folders below one of the case's own: the names climb at most two
        # folders up, so that whatever they could write lands in folders the case made and
        # watches, with its work folder; under Wine the AppData of the case's own prefix too.
        folder, spec, target = self.own_folder("climb", below=("one", "two"))
        cases = {"../escape.txt": "holds '/', a separator on Linux",
                 "sub\\..\\..\\escape2.txt": 'has a ".." component'}
        if WINDOWS:
            cases["sub\\..\\..\\..\\escape3.txt"] = 'has a ".." component'
        watched = [self.work, wine_local_appdata()] if WINDOWS else [self.work]
        before = self.escapes(watched)
        for name, reason in cases.items():
            with self.subTest(name):
                launcher = self.launcher_with_names(spec, ["app", name])
                status, out, err = self.launch(launcher)
                self.assertEqual((status, out), (2, b""), err)
                self.assertEqual(err.decode("utf-8"), "Error, couldn't unpack file to target path. "
                                 f'(archive name "{name}" {reason}){EOL}')
                self.assertEqual(self.escapes(watched), before, "a file written outside the target")
                self.assertEqual(sorted(os.listdir(target)), ["app"], "something made for the refused name")


    def test_names_that_break_the_tree_rule_end_the_start_before_that_entry(self):
        folder, spec, target = self.own_folder("tree")
        twice = "is in the archive twice" + (" (letter case aside, as Windows compares names)" if WINDOWS else "")
        cases = [(["app", "a.txt", "a.txt"], "a.txt", twice, ["a.txt", "app"]),
                 (["app", "a", "a\\b"], "a\\b", "needs a folder where another entry is a file", ["a", "app"]),
                 (["app", "a\\b", "a"], "a", "is a file, and another entry needs a folder of that name", ["a", "app"]),
                 (["app", "\u00e9" * 150], "\u00e9" * 150, "has a component longer than 255 UTF-8 bytes, which ext4 refuses",
                  ["app"])]
        if WINDOWS:
            cases.append((["app", "README", "readme"], "readme", twice, ["README", "app"]))
        for names, refused, reason, written in cases:
            with self.subTest(names[1:]):
                shutil.rmtree(target, ignore_errors=True)
                launcher = self.launcher_with_names(spec, names, distinct=True)
                status, out, err = self.launch(launcher)
                self.assertEqual((status, out), (2, b""), err)
                self.assertEqual(err.decode("utf-8"), "Error, couldn't unpack file to target path. "
                                 f'(archive name "{refused}" {reason}){EOL}')
                self.assertEqual(sorted(os.listdir(target)), written, "something written for the refused name")
                if names[1] == "a":
                    self.assertTrue(os.path.isfile(os.path.join(target, "a")))


class IndexThatNamesAnotherProgram(Hostile):
    def test_a_warm_start_runs_the_archives_first_entry_not_the_indexs(self):
        """The index beside the block is rewritten (its checksum made right again) to list
        another program first: a warm start, which takes every file as in place by the index,
        still runs the archive's first entry."""
        other = "bpp" + MAIN[3:]
        with open(testapp_path(TARGET), "rb") as f:
            launcher = self.build({other: f.read()})
        with open(launcher, "rb") as f:
            image = f.read()
        at, entries = index_entries(image)
        self.assertGreater(at, 0)
        self.assertEqual(entries[0][14:].decode("utf-16-le"), MAIN)
        self.assertEqual(entries[1][14:].decode("utf-16-le"), other)
        with open(launcher, "wb") as f:
            f.write(index_with_first_entries_swapped(image))
        target = self.target_dir()
        self.assertRuns(launcher, target)
        self.assertRuns(launcher, target)  # every file in place: the index's own path


if __name__ == "__main__":
    unittest.main(verbosity=2)
