"""Managed machines: ZORVEL_ONEFILE_CACHE_DIR moves {CACHE_DIR} at every start; a
start that the system refuses for where the application lies (Linux: a noexec mount) says so,
naming the folder and the variable; paths past MAX_PATH on Windows. Run against the target
named by ZORVEL_E2E_TARGET (the Windows launchers under Wine)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import Report, pack, testapp_path, wine_local_appdata  # noqa: E402
from hostile import as_launcher_sees  # noqa: E402
from scenarios import MAIN, SEP, TARGET, WINDOWS, Scenario  # noqa: E402

VARIABLE = "ZORVEL_ONEFILE_CACHE_DIR"


def refusal_line(folder):
    return (f"The system refused to run the application from the folder '{folder}'. {VARIABLE}, set to the "
            f"absolute path of a folder where programs may run, moves it there.")


class CacheDirVariable(Scenario):
    """The variable moves {CACHE_DIR} for every launcher, whatever it was packed with."""

    def moved_root(self, name="moved"):
        """A folder for the variable, as the launcher is to be told it and as this test reaches
        it. Under Wine below the user's profile, where Wine describes who may change a folder as
        Windows would."""
        if WINDOWS:
            profile = os.path.dirname(os.path.dirname(wine_local_appdata()))
            folder = os.path.join(profile, f"{name}-{self.version}")
            self.addCleanup(shutil.rmtree, folder, True)
            user = os.path.basename(profile)
            return f"C:\\users\\{user}\\{name}-{self.version}", folder
        folder = os.path.join(self.work, name)
        return folder, folder

    def test_the_variable_moves_the_folder_and_the_build_runs_there(self):
        launcher = self.build({"data.txt": b"moved"})
        told, folder = self.moved_root()
        status, out, err = self.launch(launcher, env={VARIABLE: told})
        self.assertEqual(status, 0, err)
        expected = SEP.join([told, "Velmorand", self.version, MAIN])
        self.assertEqual(Report(out).self_path, expected)
        with open(os.path.join(folder, "Velmorand", self.version, "data.txt"), "rb") as f:
            self.assertEqual(f.read(), b"moved")
        self.assertFalse(os.path.exists(self.target_dir()), "the user's cache folder was written")
        # A second start finds it there and writes nothing new.
        status, out, err = self.launch(launcher, env={VARIABLE: told})
        self.assertEqual((status, Report(out).self_path), (0, expected), err)

    def test_a_relative_or_empty_value_is_ignored(self):
        launcher = self.build()
        for value in ["", "relative" + SEP + "folder", "." + SEP]:
            with self.subTest(value=value):
                status, out, err = self.launch(launcher, env={VARIABLE: value})
                self.assertEqual(status, 0, err)
                self.assertEqual(Report(out).self_path, as_launcher_sees(os.path.join(self.target_dir(), MAIN)))

    def test_a_spec_without_cache_dir_is_unchanged(self):
        own = os.path.join(self.work, "fixed") if not WINDOWS else None
        if WINDOWS:
            spec = "{HOME}\\fixed-" + self.version + "\\{VERSION}"
            profile = os.path.dirname(os.path.dirname(wine_local_appdata()))
            self.addCleanup(shutil.rmtree, os.path.join(profile, "fixed-" + self.version), True)
        else:
            spec = own + "/{VERSION}"
        launcher = self.build(extra=["--spec", spec])
        told, folder = self.moved_root()
        status, out, err = self.launch(launcher, env={VARIABLE: told})
        self.assertEqual(status, 0, err)
        self.assertNotIn(told, Report(out).self_path)
        self.assertFalse(os.path.exists(folder))

    def test_the_listing_names_the_variable(self):
        packer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "linux-x64", "zorvel-pack")
        for extra, line in [((), "cache folder: {CACHE_DIR} is ZORVEL_ONEFILE_CACHE_DIR when a start finds it set to "
                                 "an absolute path, else the user's cache folder"),
                            (("--spec", "{TEMP}" + SEP + "x" + SEP + "{VERSION}"),
                             "cache folder: the spec holds no {CACHE_DIR}: ZORVEL_ONEFILE_CACHE_DIR moves nothing")]:
            with self.subTest(extra=extra):
                launcher = self.build(extra=list(extra), name="listed")
                listing = subprocess.run([packer, "--list", launcher], capture_output=True, text=True)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                self.assertIn(line, listing.stdout.splitlines())

    def test_the_packer_warns_of_a_name_too_deep_for_the_default_folder_on_windows(self):
        if WINDOWS:
            self.skipTest("the packer's checks run once, in the Linux tree")
        app = os.path.join(self.work, "deep-app")
        # The default folder for Velmorand 1.12.3.0 takes up to 79 units with a 20-unit account
        # name: 180 units below it pass 259; 179 do not.
        deep, shallow = "d/" + "a" * 169 + "/main.txt", "d/" + "a" * 168 + "/main.txt"
        for name in (deep, shallow):
            os.makedirs(os.path.join(app, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(app, name), "wb") as f:
                f.write(b"x")
        # A Windows launcher's main program is a Windows program.
        shutil.copy(testapp_path("windows-x64"), os.path.join(app, "app.exe"))
        packer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zorvel_pack.py")

        def pack_for(target, *extra):
            return subprocess.run([sys.executable, packer, "--app", app, "--main", "app.exe", "--target", target,
                                   "--out", os.path.join(self.work, "deep-out"), "--level", "1",
                                   "--product", "Velmorand", *extra], capture_output=True, text=True)

        result = pack_for("windows-x64")
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = [line for line in result.stderr.splitlines() if "warning" in line and "units deep" in line]
        self.assertEqual(len(warnings), 1, result.stderr)
        self.assertIn("'d\\" + "a" * 169 + "\\main.txt' lies 180 units deep below the default folder", warnings[0])
        self.assertIn("takes up to 79 units", warnings[0])
        self.assertIn("260 units in all, past the 259", warnings[0])
        self.assertIn("--spec with a shorter folder is the way out", warnings[0])
        for target, extra in (("linux-x64", ()), ("windows-x64", ("--spec", "C:\\a\\{VERSION}"))):
            with self.subTest(target=target, extra=extra):
                result = pack_for(target, *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("units deep below the default folder", result.stderr)
        os.remove(os.path.join(app, deep))
        result = pack_for("windows-x64")
        self.assertNotIn("units deep below the default folder", result.stderr, "179 units below it fit")

    @unittest.skipIf(WINDOWS, "other accounts' folders are made with chown on Linux")
    def test_a_planted_folder_that_another_account_can_change_is_refused(self):
        shared = tempfile.mkdtemp(prefix="zv-managed-", dir="/tmp")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o755)
        target = os.path.join(shared, "Velmorand", self.version)
        os.makedirs(os.path.dirname(target))
        subprocess.run(["install", "-d", "-o", "nobody", "-m", "0777", target], check=True)
        planted = os.path.join(target, MAIN)
        with open(planted, "w") as f:
            f.write(f"#!/bin/sh\ntouch {self.work}/planted-ran\n")
        os.chmod(planted, 0o755)
        launcher = self.build({"data.txt": b"ours"})
        status, out, err = self.launch(launcher, env={VARIABLE: shared})
        self.assertEqual((status, out), (2, b""))
        self.assertEqual(err.decode(), f"Error, failed to open '{planted}' for writing.\n"
                                       f"The folder '{target}' can be changed by other users.\n")
        self.assertFalse(os.path.exists(os.path.join(self.work, "planted-ran")), "the planted program ran")
        self.assertFalse(os.path.exists(os.path.join(target, "data.txt")), "something was written")


@unittest.skipIf(WINDOWS, "a noexec mount is Linux's")
class NoexecMount(Scenario):
    """With the cache on a tmpfs mounted noexec, the start fails with the launch message and a
    line naming the folder and the variable; the variable then moves it where programs run."""

    def setUp(self):
        super().setUp()
        self.noexec = os.path.join(self.work, "noexec")
        os.makedirs(self.noexec)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,mode=0755,size=64m", "tmpfs", self.noexec],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("a tmpfs cannot be mounted here (needs root): " + mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", "-l", self.noexec], capture_output=True)

    def test_the_start_names_the_folder_and_the_variable_and_the_variable_moves_it(self):
        launcher = self.build({"data.txt": b"contents"})
        env = {"XDG_CACHE_HOME": self.noexec}
        status, out, err = self.launch(launcher, env=env)
        target = os.path.join(self.noexec, "Velmorand", self.version)
        self.assertEqual((status, out), (2, b""), err)
        self.assertRegex(err.decode(), r"^Error, couldn't launch child \(\[Error 5\] Permission denied\)\n" +
                         re.escape(refusal_line(target)) + r"\n$")
        self.assertTrue(os.path.exists(os.path.join(target, "data.txt")), "unpacked before the refusal")

        moved = os.path.join(self.work, "runs-here")
        env[VARIABLE] = moved
        status, out, err = self.launch(launcher, env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual(Report(out).self_path, os.path.join(moved, "Velmorand", self.version, MAIN))

    def test_a_spec_without_cache_dir_says_the_variable_does_not_move_it(self):
        spec = os.path.join(self.noexec, "fixed", "{VERSION}")
        launcher = self.build(extra=["--spec", spec])
        status, out, err = self.launch(launcher, env={VARIABLE: os.path.join(self.work, "elsewhere")})
        target = os.path.join(self.noexec, "fixed", self.version)
        self.assertEqual((status, out), (2, b""), err)
        self.assertEqual(err.decode().splitlines()[1],
                         f"The system refused to run the application from the folder '{target}'. Its spec holds no "
                         f"{{CACHE_DIR}}, so {VARIABLE} does not move it: pack it again with a --spec where "
                         f"programs may run.")

    def test_other_failures_keep_their_message_alone(self):
        # A first entry that is not a program, on an ordinary folder: the message alone.
        app = os.path.join(self.work, "text-app")
        os.makedirs(app)
        with open(os.path.join(app, MAIN), "wb") as f:
            f.write(b"just text\n")
        os.chmod(os.path.join(app, MAIN), 0o644)
        launcher = pack(TARGET, os.path.join(self.work, "text"), app=app, main=MAIN, extra=["--version", self.version])
        status, out, err = self.launch(launcher)
        self.assertEqual((status, out), (2, b""))
        self.assertRegex(err.decode(), r"^Error, couldn't launch child \(\[Error \d+\] [^\n]+\)\n$")


@unittest.skipUnless(WINDOWS, "MAX_PATH is Windows'")
class LongPaths(Scenario):
    """Paths past MAX_PATH: Wine does not hold the limit, the strict layer (the run with
    ZORVEL_E2E_STRICT_WINDOWS=1) holds it as Windows does for every path the system is given."""

    DEEP = "deep/" + "a" * 170 + "/" + "b" * 170 + "/"

    def test_an_application_whose_deepest_file_is_400_characters_deep_unpacks_and_runs(self):
        name = self.DEEP + "data.txt"
        launcher = self.build({name: b"deep contents"})
        path = os.path.join(self.target_dir(), *name.split("/"))
        self.assertGreaterEqual(len(as_launcher_sees(path)), 400)
        for start in ("first", "warm"):
            status, out, err = self.launch(launcher)
            self.assertEqual(status, 0, f"{start}: {err!r}")
            self.assertEqual(Report(out).self_path, as_launcher_sees(os.path.join(self.target_dir(), MAIN)))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"deep contents")

    def test_a_main_program_that_deep_starts(self):
        app = os.path.join(self.work, "deep-app")
        main = self.DEEP + MAIN
        os.makedirs(os.path.join(app, *self.DEEP.split("/")))
        shutil.copy(testapp_path(TARGET), os.path.join(app, *main.split("/")))
        launcher = pack(TARGET, os.path.join(self.work, "deep.exe"), app=app, main=main,
                        extra=["--version", self.version, "--product", "Velmorand"])
        status, out, err = self.launch(launcher)
        seen = as_launcher_sees(os.path.join(self.target_dir(), *main.split("/")))
        self.assertGreater(len(seen), 400)
        if status == 0:
            # Started in the `\\?\` form (Windows 10 and later), in which the system may name it
            # to the child too.
            self.assertIn(Report(out).self_path, (seen, "\\\\?\\" + seen))
            return
        # Wine starts no program past MAX_PATH in any form (the `\\?\` one, or its 8.3 name):
        # the start gets its message.
        self.assertEqual((status, out), (2, b""))
        self.assertEqual(err.decode().split("\r\n")[1:],
                         [f"The application's program '{seen}' is {len(seen)} characters long, and this system starts "
                          f"no program past 259: pack the launcher again with a --spec of a shorter folder.", ""])
        self.assertRegex(err.decode(), r"^Error, couldn't launch child \(\[Error (2|3|123|206)\] ")
        with open(os.path.join(self.target_dir(), *main.split("/")), "rb") as f:
            self.assertTrue(f.read().startswith(b"MZ"), "the program was unpacked whole")


if __name__ == "__main__":
    unittest.main(verbosity=2)
