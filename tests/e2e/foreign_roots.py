"""The Linux launcher and packer of the release folder where the build machine's libraries are
not: in an empty root (the launcher, a /proc and a /tmp), in a Debian 11 root (an older C
library, made once by tools/setup.sh), and under a seccomp filter that refuses the newer
system calls with EPERM as a container's filter does. Roots are entered with chroot in a
mount namespace of their own, whose /proc goes when the namespace ends; this needs root."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import Report, make_application, testapp_path  # noqa: E402
from packing import PACKER, STUB, pack, packed  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "linux-x64")
DEBIAN11_ROOT = os.path.join(os.environ.get("ONEFILE_DEPS", os.path.expanduser("~/.cache/zorvel-deps")),
                             "debian11-root")
REFUSE_CALLS = os.environ.get("ZORVEL_REFUSE_CALLS", os.path.join(BUILD, "tests", "refuse-calls"))
HOST_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def in_root(root):
    """The command prefix that runs a program inside root, with the root's own /proc."""
    script = 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"'
    return ["unshare", "--mount", "sh", "-c", script, root]


def run(command, env, timeout=60):
    result = subprocess.run(command, capture_output=True, env=dict(env, PATH=HOST_PATH), timeout=timeout)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


class ForeignRoot(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("entering a root needs root")
        self.work = tempfile.mkdtemp(prefix="zorvel-roots-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_empty_root_unpacks_and_runs_a_static_child(self):
        root = os.path.join(self.work, "root")
        for folder in ("proc", "tmp"):
            os.makedirs(os.path.join(root, folder))
        app = make_application(os.path.join(self.work, "app"), testapp_path("linux-x64"), "app",
                               {"data/a.txt": b"alpha\n", "data/b.bin": bytes(range(256)) * 64})
        packed(app, "app", os.path.join(root, "launcher"), target="linux-x64", env={"PATH": HOST_PATH})
        self.assertEqual(sorted(os.listdir(root)), ["launcher", "proc", "tmp"])
        # No account files: the home folder comes from the environment alone.
        env = {"HOME": "/tmp", "XDG_CACHE_HOME": "/tmp/cache", "TESTAPP_EXIT": "7"}
        for start in ("unpacks", "finds its files in place"):
            status, out, err = run(in_root(root) + ["/launcher", "one", "two words"], env)
            self.assertEqual(status, 7, f"{start}: {err}")
            report = Report(out)
            self.assertEqual(report.arguments[1:], ["one", "two words"], start)
            self.assertTrue(report.self_path.startswith("/tmp/cache/"), report.self_path)
            unpacked = os.path.join(root, os.path.dirname(report.self_path).lstrip("/"), "data", "a.txt")
            with open(unpacked, "rb") as f:
                self.assertEqual(f.read(), b"alpha\n", start)

    def test_debian_11_root_packs_and_runs_a_shell_script(self):
        if not os.path.isfile(os.path.join(DEBIAN11_ROOT, "etc", "debian_version")):
            self.fail(f"no Debian 11 root in {DEBIAN11_ROOT}: tools/setup.sh makes it (see debian11-root.log)")
        with open(os.path.join(DEBIAN11_ROOT, "etc", "debian_version")) as f:
            self.assertTrue(f.read().startswith("11."), "the root is Debian 11")
        # A folder of this run's own inside the shared root, gone afterwards.
        inside = tempfile.mkdtemp(prefix="zorvel-roots-", dir=os.path.join(DEBIAN11_ROOT, "tmp"))
        self.addCleanup(shutil.rmtree, inside, ignore_errors=True)
        at = "/tmp/" + os.path.basename(inside)
        for path in (PACKER, STUB["linux-x64"]):
            shutil.copy(path, inside)
        script = '#!/bin/sh\necho "count $#"\nfor a in "$@"; do echo "[$a]"; done\nexit 42\n'
        os.makedirs(os.path.join(inside, "app"))
        with open(os.path.join(inside, "app", "run.sh"), "w") as f:
            f.write(script)
        os.chmod(os.path.join(inside, "app", "run.sh"), 0o755)
        # The release packer runs there too: CI images of every age pack releases.
        packed(at + "/app", "run.sh", at + "/launcher", target="linux-x64", stub=at + "/zorvel-stub-linux-x64",
               packer=at + "/zorvel-pack", runner=in_root(DEBIAN11_ROOT), env={"PATH": HOST_PATH})
        env = {"XDG_CACHE_HOME": at + "/cache"}
        status, out, err = run(in_root(DEBIAN11_ROOT) + [at + "/launcher", "a b", "c"], env)
        self.assertEqual(status, 42, err)
        self.assertEqual(out.decode(), "count 2\n[a b]\n[c]\n")


class RefusedSystemCalls(unittest.TestCase):
    """Docker's default profile and older ones answer EPERM for calls they do not know, where
    an old kernel answers ENOSYS; the C library then gives up instead of falling back."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorvel-refused-")
        # Several files, so that a start that finds them in place checks them with helpers.
        files = {f"data/{i}.bin": bytes([i]) * (50000 + i) for i in range(12)}
        app = make_application(os.path.join(self.work, "app"), testapp_path("linux-x64"), "app", files)
        self.launcher = packed(app, "app", os.path.join(self.work, "launcher"), target="linux-x64",
                               env={"PATH": HOST_PATH})

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def env(self, case, **extra):
        return dict(extra, XDG_CACHE_HOME=os.path.join(self.work, "cache-" + case.replace(",", "-")))

    def test_the_launcher_starts_its_child_and_returns_its_code(self):
        for calls in ("pidfd_open", "clone3", "clone3,pidfd_open", "clone3,pidfd_open,getrandom,statx"):
            for start in ("unpacks", "finds its files in place"):
                with self.subTest(refused=calls, start=start):
                    status, out, err = run([REFUSE_CALLS, calls, self.launcher, "x", "y z"],
                                           self.env(calls, TESTAPP_EXIT="3"))
                    self.assertEqual(status, 3, err)
                    self.assertEqual(Report(out).arguments[1:], ["x", "y z"])

    def test_the_packer_compresses_on_one_thread_when_it_can_have_no_workers(self):
        app = os.path.join(self.work, "app")
        out = os.path.join(self.work, "packed-alone")
        result = pack(app, "app", out, "--threads", "2", target="linux-x64", runner=[REFUSE_CALLS, "clone3"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("refuses new threads", result.stderr)
        status, out, err = run([out, "x"], self.env("packed-alone", TESTAPP_EXIT="5"))
        self.assertEqual(status, 5, err)
        self.assertEqual(Report(out).arguments[1:], ["x"])

    def test_sigterm_is_passed_on_without_a_thread_to_take_it(self):
        mark = os.path.join(self.work, "mark")
        env = self.env("signal", TESTAPP_SLEEP_MS="20000", TESTAPP_ON_TERM="exit:3", TESTAPP_MARK=mark,
                       PATH=HOST_PATH)
        process = subprocess.Popen([REFUSE_CALLS, "clone3,pidfd_open", self.launcher], stdout=subprocess.DEVNULL,
                                   env=env)
        deadline = time.time() + 20
        while not (os.path.exists(mark) and "started" in open(mark).read()) and time.time() < deadline:
            time.sleep(0.02)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=10), 3, "the child's own exit code")
        self.assertIn("term", open(mark).read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
