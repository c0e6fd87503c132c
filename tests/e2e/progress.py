"""A slow first start shows that it is working, and nothing else does: on Linux a status line on
a terminal's standard error (run under a pseudo-terminal), under Wine a window that a test
program watches on a virtual display. The application is large enough, in bytes and in files,
that its first start takes seconds. Run against the target named by ZORVEL_E2E_TARGET."""
import glob
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import (EXE_SUFFIX, WINE, WINESERVER, build_folder, make_application, pack,  # noqa: E402
                            plant_libraries, planted_libraries_that_ran, planted_library_overrides, testapp_path)

TARGET = os.environ.get("ZORVEL_E2E_TARGET", "linux-x64")
WINDOWS = TARGET == "windows-x64"
MAIN = "app" + EXE_SUFFIX[TARGET]
VERSION = "3.1.4.1"
STATUS = re.compile(rb"\rPreparing Velmorand 3\.1\.4\.1 for first use: (\d+)% \(([\d.]+) of ([\d.]+) MiB\)")


def large_application(folder, main_source, small_files):
    """Thousands of small files and one large one. The large one repeats a mebibyte, so that
    the launcher stays small while its start still writes all of it."""
    files = {"big.bin": os.urandom(1 << 20) * 64}
    for number in range(small_files):
        files[f"data/{number % 100}/{number}.bin"] = os.urandom(2048)
    return make_application(folder, main_source, MAIN, files)


class SlowFirstStart(unittest.TestCase):
    """One large application, packed twice (the second time with --no-progress), for all cases."""

    small_files = 20000

    @classmethod
    def main_source(cls):
        return testapp_path(TARGET)

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zorvel-progress-")
        # Cleanups run even when the set-up fails half-way, unlike tearDownClass.
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        app = large_application(os.path.join(cls.work, "app"), cls.main_source(), cls.small_files)
        common = ["--version", VERSION, "--product", "Velmorand"]
        cls.launcher = pack(TARGET, os.path.join(cls.work, "launcher" + EXE_SUFFIX[TARGET]), app=app, main=MAIN,
                            extra=common)
        cls.quiet = pack(TARGET, os.path.join(cls.work, "quiet" + EXE_SUFFIX[TARGET]), app=app, main=MAIN,
                         extra=common + ["--no-progress"])
        shutil.rmtree(app)
        small = make_application(os.path.join(cls.work, "small-app"), cls.main_source(), MAIN, {"a.txt": b"a"})
        cls.small = pack(TARGET, os.path.join(cls.work, "small" + EXE_SUFFIX[TARGET]), app=small, main=MAIN,
                         extra=common)

    def setUp(self):
        self.cache = tempfile.mkdtemp(prefix="cache-", dir=self.work)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ZORVEL_", "TESTAPP_"))}
        self.env["XDG_CACHE_HOME"] = self.cache

    def tearDown(self):
        shutil.rmtree(self.cache, ignore_errors=True)


@unittest.skipIf(WINDOWS, "a terminal on Linux")
class StatusLine(SlowFirstStart):
    def on_terminal(self, launcher, env=None):
        """Runs the launcher with standard error (and output) on a pseudo-terminal; returns its
        exit status, everything the terminal received, and the seconds the start took.

        The start runs under strace, which stops the launcher's thread at each of its system
        calls: a slow disk, as far as the launcher can tell, that leaves its output alone."""
        master, slave = pty.openpty()
        started = time.monotonic()
        process = subprocess.Popen(["strace", "-o", "/dev/null", launcher], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                   env=dict(self.env, **(env or {})))
        os.close(slave)
        received = b""
        while True:
            ready, _, _ = select.select([master], [], [], 120)
            if not ready:
                process.kill()
                self.fail("the launcher went quiet")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's last writer has gone
                break
            if not chunk:
                break
            received += chunk
        os.close(master)
        return process.wait(), received, time.monotonic() - started

    def test_a_slow_first_start_rewrites_one_line_and_erases_it_before_the_child_runs(self):
        status, received, seconds = self.on_terminal(self.launcher)
        self.assertEqual(status, 0, received[-400:])
        if seconds < 1.5:
            self.skipTest(f"this machine unpacked the application in {seconds:.2f} s, before the delay")
        lines = list(STATUS.finditer(received))
        self.assertTrue(lines, received[:400])
        percents = [int(line.group(1)) for line in lines]
        self.assertEqual(percents, sorted(percents), "the line moves forward")
        self.assertGreater(percents[-1], percents[0], "and is rewritten while the start goes on")
        self.assertEqual({line.group(3) for line in lines}, {lines[0].group(3)}, "against one total")
        self.assertGreater(float(lines[0].group(3)), 96.0)
        # Erased in place: a carriage return, blanks over the longest line, a carriage return;
        # only then does the child (which reports through the same terminal) speak.
        after = received[lines[-1].end():]
        longest = max(len(line.group(0)) - 1 for line in lines)
        erase = b"\r" + b" " * longest + b"\r"
        self.assertTrue(after.startswith(erase), after[:120])
        self.assertIn(b"arg 0 ", after[len(erase):])
        self.assertNotIn(b"Preparing", after)

    def test_a_warm_start_a_file_or_a_switch_shows_nothing(self):
        status, received, _ = self.on_terminal(self.launcher)
        self.assertEqual(status, 0)
        status, received, _ = self.on_terminal(self.launcher)
        self.assertEqual(status, 0)
        self.assertNotIn(b"Preparing", received, "warm start")

        shutil.rmtree(self.cache)
        with open(os.path.join(self.work, "stderr.txt"), "wb+") as errors:
            result = subprocess.run(["strace", "-o", "/dev/null", self.launcher], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=errors, env=self.env)
            errors.seek(0)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(errors.read(), b"", "standard error to a file")

        for name, launcher, env in [("the variable", self.launcher, {"ZORVEL_ONEFILE_NO_PROGRESS": "1"}),
                                    ("--no-progress", self.quiet, {})]:
            shutil.rmtree(self.cache)
            status, received, _ = self.on_terminal(launcher, env)
            self.assertEqual(status, 0, name)
            self.assertNotIn(b"Preparing", received, name)
            self.assertIn(b"arg 0 ", received, name)


@unittest.skipUnless(WINDOWS, "a window under Wine")
class Window(SlowFirstStart):
    """Under Wine on a virtual X display, in a Wine prefix of the test's own (so that its
    desktop draws on that display, whatever else runs Wine at the same time), made fresh. The
    application is the watching program, which reports from inside the start what it sees."""

    small_files = 8000

    @classmethod
    def main_source(cls):
        return os.path.join(build_folder(TARGET), "tests", "progress_watch.exe")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The server picks a free display number itself and says which once it listens: two
        # runs that picked one at the same time could not take the same.
        reader, writer = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                    pass_fds=[writer], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(writer)
        cls.addClassCleanup(cls.stop_display)
        with os.fdopen(reader) as f:
            cls.display = f.readline().strip()
        if not cls.display:
            raise RuntimeError("Xvfb did not start")
        cls.prefix = os.path.join(cls.work, "prefix")
        cls.wine_env = {k: v for k, v in os.environ.items() if not k.startswith(("ZORVEL_", "TESTAPP_"))}
        cls.wine_env.update(WINEPREFIX=cls.prefix, WINEDEBUG="-all", DISPLAY=f":{cls.display}",
                            WINEDLLOVERRIDES="mscoree,mshtml=")
        cls.addClassCleanup(subprocess.run, [WINESERVER, "-k"], env=cls.wine_env, capture_output=True)
        subprocess.run([WINE, "wineboot", "-i"], env=cls.wine_env, capture_output=True, timeout=120)
        # A desktop of Wine's own inside the display: it draws the windows' frames, which no
        # window manager does here.
        for key, name, value in [("Explorer", "Desktop", "Default"), ("Explorer\\Desktops", "Default", "1024x768")]:
            subprocess.run([WINE, "reg", "add", f"HKCU\\Software\\Wine\\{key}", "/v", name, "/d", value, "/f"],
                           env=cls.wine_env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-k"], env=cls.wine_env, capture_output=True)

    @classmethod
    def stop_display(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait()

    def setUp(self):
        super().setUp()
        self.forget_unpacked()
        self.report = os.path.join(self.work, "report.txt")
        if os.path.exists(self.report):
            os.remove(self.report)

    def forget_unpacked(self):
        for folder in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Local", "Velmorand*")):
            shutil.rmtree(folder)

    def start(self, launcher, env=None):
        """Starts the launcher with the application told where to report; returns the process."""
        merged = dict(self.wine_env, PROGRESS_WATCH_REPORT="Z:" + self.report.replace("/", "\\"),
                      PROGRESS_WATCH_TITLE="Velmorand", **(env or {}))
        return subprocess.Popen([WINE, launcher], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=merged)

    def finish(self, process):
        """Waits for the start; returns what the application reported: whether the window was
        there as it started, and the launcher's modules."""
        _, errors = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, errors)
        with open(self.report) as f:
            lines = f.read().splitlines()
        modules = {line.split(" ", 1)[1] for line in lines if line.startswith("module ")}
        self.assertTrue(modules, lines)
        return lines[0], modules

    def test_a_slow_first_start_shows_the_window_until_the_child_starts(self):
        watcher = subprocess.Popen([WINE, self.main_source(), "Velmorand", "100"], stdout=subprocess.PIPE,
                                   env=self.wine_env, text=True)
        launcher = self.start(self.launcher)
        positions, found = [], None
        for line in watcher.stdout:
            kind, _, rest = line.strip().partition(" ")
            if kind == "found":
                found = [int(number) for number in rest.split()]
            elif kind == "position":
                positions.append(int(rest))
                if len(positions) == 2:
                    self.screenshot(found)
            elif kind == "gone":
                break
        watcher.stdout.close()
        watcher.wait(timeout=60)
        self.assertEqual(watcher.returncode, 0, "the window came and went")
        self.assertGreaterEqual(len(positions), 2, positions)
        self.assertEqual(positions, sorted(positions), "the bar only moves forward")
        self.assertGreater(positions[-1], positions[0])
        first, modules = self.finish(launcher)
        self.assertEqual(first, "window absent", "gone by the time the child runs")
        self.assertIn("comctl32.dll", modules, "the window's controls were loaded for it")

        first, modules = self.finish(self.start(self.launcher))
        self.assertEqual(first, "window absent", "warm start")
        self.assertNotIn("comctl32.dll", modules, "warm start")

    def screenshot(self, frame):
        """The window, with a little of the desktop around it, beside the build."""
        left, top, right, bottom = frame
        margin = 12
        out = os.environ.get("ZORVEL_PROGRESS_SCREENSHOT") or os.path.join(build_folder(TARGET), "progress-window.png")
        geometry = f"{right - left + 2 * margin}x{bottom - top + 2 * margin}+{max(left - margin, 0)}+{max(top - margin, 0)}"
        subprocess.run(["import", "-display", f":{self.display}", "-window", "root", "-crop", geometry, "+repage", out],
                       capture_output=True, timeout=30)

    def test_a_fast_first_start_or_a_switch_shows_no_window_and_loads_no_controls(self):
        cases = [("the first start of a small application", self.small, {}),
                 ("the variable", self.launcher, {"ZORVEL_ONEFILE_NO_PROGRESS": "1"}),
                 ("--no-progress", self.quiet, {})]
        for name, launcher, env in cases:
            with self.subTest(name):
                self.forget_unpacked()
                first, modules = self.finish(self.start(launcher, env))
                self.assertEqual(first, "window absent")
                self.assertNotIn("comctl32.dll", modules)
                # The application makes windows of its own: it was allowed the foreground, for
                # which alone user32 came in (a console application's launcher loads none).
                self.assertIn("user32.dll", modules)

    def answer_failure(self, launcher, env=None):
        """Starts the launcher as Explorer starts it (no standard handles, no console) with its
        folder taken by a file, so that it shows its message in a box titled with the product's
        name; answers the box and checks the message and the exit status 2 that follows."""
        local = [folder for folder in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Local"))
                 if os.path.basename(os.path.dirname(os.path.dirname(folder))) != "Public"]
        self.assertEqual(len(local), 1, local)
        os.makedirs(os.path.join(local[0], "Velmorand"), exist_ok=True)
        with open(os.path.join(local[0], "Velmorand", VERSION), "wb") as f:
            f.write(b"a file where the folder goes")
        result = subprocess.run([WINE, self.main_source(), "--message", "Velmorand", "60",
                                 "Z:" + launcher.replace("/", "\\")],
                                env=dict(self.wine_env, **(env or {})), capture_output=True, timeout=120)
        lines = result.stdout.decode("utf-8").splitlines()
        self.assertEqual(result.returncode, 0, lines)
        self.assertEqual(len(lines), 2, lines)
        kind, _, text = lines[0].partition(" ")
        self.assertEqual(kind, "text", lines)
        self.assertTrue(text.startswith("Error, "), text)
        self.assertIn("\\Velmorand\\" + VERSION, text)
        self.assertNotIn("\n", text)
        self.assertEqual(lines[1], "exit 2")

    def test_a_windowed_launcher_started_without_streams_shows_its_failure_in_a_window(self):
        self.answer_failure(self.small)

    def test_a_failure_shown_in_a_box_runs_no_library_planted_beside_the_launcher(self):
        """The box loads user32 and the theme's libraries; none of them comes from the folder
        the launcher lies in, searched first as Windows searches for libraries that are not
        KnownDLLs."""
        downloads = os.path.join(self.work, "Downloads")
        shutil.rmtree(downloads, ignore_errors=True)
        os.makedirs(downloads)
        launcher = os.path.join(downloads, "velmorand.exe")
        shutil.copy(self.small, launcher)
        plant_libraries(downloads)
        overrides = self.wine_env["WINEDLLOVERRIDES"] + ";" + planted_library_overrides()
        self.answer_failure(launcher, {"WINEDLLOVERRIDES": overrides})
        self.assertEqual(planted_libraries_that_ran(downloads), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
