"""A slow first start shows that it is working, and nothing else does: on Linux a status line on
a terminal's standard error (run under a pseudo-terminal), under Wine a window that a test
program watches on a virtual display. The application is large enough, in bytes and in files,
that its first start takes seconds. Run against the target named by ZORVEL_E2E_TARGET."""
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
from launch_support import (EXE_SUFFIX, ROOT, build_folder, launch_command, make_application, pack,  # noqa: E402
                            testapp_path, wine_environment)

TARGET = os.environ.get("ZORVEL_E2E_TARGET", "linux-x64")
WINDOWS = TARGET == "windows-x64"
MAIN = "app" + EXE_SUFFIX[TARGET]
VERSION = "3.1.4.1"
STATUS = re.compile(rb"\rPreparing Velmorand 3\.1\.4\.1 for first use: (\d+)% \(([\d.]+) of ([\d.]+) MiB\)")


def large_application(folder, small_files):
    """Thousands of small files and one large one. The large one repeats a mebibyte, so that
    the launcher stays small while its start still writes all of it."""
    files = {"big.bin": os.urandom(1 << 20) * 64}
    for number in range(small_files):
        files[f"data/{number % 100}/{number}.bin"] = os.urandom(2048)
    return make_application(folder, testapp_path(TARGET), MAIN, files)


class SlowFirstStart(unittest.TestCase):
    """One large application, packed twice (the second time with --no-progress), for all cases."""

    small_files = 20000

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zorvel-progress-")
        app = large_application(os.path.join(cls.work, "app"), cls.small_files)
        common = ["--version", VERSION, "--product", "Velmorand"]
        cls.launcher = pack(TARGET, os.path.join(cls.work, "launcher" + EXE_SUFFIX[TARGET]), app=app, main=MAIN,
                            extra=common)
        cls.quiet = pack(TARGET, os.path.join(cls.work, "quiet" + EXE_SUFFIX[TARGET]), app=app, main=MAIN,
                         extra=common + ["--no-progress"])
        shutil.rmtree(app)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
