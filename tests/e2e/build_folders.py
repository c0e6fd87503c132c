"""End-to-end: where builds unpack with the packer's defaults, and the removal of other builds
of the same application (the marker, the claim, the trash, links, writers' temporaries). One
list, run against the target named by ZORVEL_E2E_TARGET (the Windows launchers under Wine)."""
import fcntl
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import (EXE_SUFFIX, build_folder, launch_command, make_application, pack, run, testapp_path,  # noqa: E402
                            use_own_wine_prefix, wine_environment, wine_local_appdata)

TARGET = os.environ.get("ZORVEL_E2E_TARGET", "linux-x64")
WINDOWS = TARGET == "windows-x64"
MAIN = "app" + EXE_SUFFIX[TARGET]
MARKER = ".zorvel-build"
# The record of what a start verified: the launcher's, like the marker.
RECORD = ".zorvel-verified"
# How long a child runs so that the tidying after its start has its moment, with room for a
# machine busy with other tests (the sanitizer tree's run beside both targets').
CHILD_MOMENT_MS = "3000"
if WINDOWS:
    # {CACHE_DIR} under Wine is the prefix's AppData: these starts write into a prefix of their own.
    use_own_wine_prefix()


class BuildFolders(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorvel-builds-")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ZORVEL_", "TESTAPP_"))}
        # Products of their own: on Windows every case shares the prefix's AppData.
        self.tag = f"bf{os.getpid()}x{random.randrange(1 << 30)}"
        if WINDOWS:
            self.cache = wine_local_appdata()
        else:
            self.cache = os.path.join(self.work, "cache")
            self.env["XDG_CACHE_HOME"] = self.cache

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)
        for name in os.listdir(self.cache) if os.path.isdir(self.cache) else []:
            if name.startswith(self.tag):
                shutil.rmtree(os.path.join(self.cache, name), ignore_errors=True)

    def build(self, product, files, name=None, extra=()):
        """A launcher named after the product, packed with the packer's defaults."""
        app = os.path.join(self.work, "app-" + (name or product))
        shutil.rmtree(app, ignore_errors=True)
        make_application(app, testapp_path(TARGET), MAIN, files)
        out = os.path.join(self.work, name or product, self.tag + product + EXE_SUFFIX[TARGET])
        os.makedirs(os.path.dirname(out), exist_ok=True)
        return pack(TARGET, out, app=app, main=MAIN, extra=list(extra), old_folder=False)

    def products_folder(self, product):
        return os.path.join(self.cache, self.tag + product)

    def launch(self, launcher, env=None):
        merged = dict(self.env)
        merged.update(env or {})
        status, out, err = run(TARGET, launcher, env=merged)
        self.assertEqual(status, 0, err)
        return out

    def start(self, launcher, env):
        """A launcher left running (its child sleeps)."""
        merged = dict(self.wine_or_plain_env())
        merged.update(env)
        return subprocess.Popen(launch_command(TARGET, launcher), env=merged, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def wine_or_plain_env(self):
        return wine_environment(self.env) if WINDOWS else dict(self.env)

    def folders(self, product):
        parent = self.products_folder(product)
        return sorted(os.listdir(parent)) if os.path.isdir(parent) else []

    def only_folder(self, product):
        folders = [f for f in self.folders(product) if os.path.exists(os.path.join(self.products_folder(product), f, MAIN))]
        self.assertEqual(len(folders), 1, folders)
        return os.path.join(self.products_folder(product), folders[0])

    def test_defaults_give_each_application_and_build_a_folder_of_its_own(self):
        a = self.build("a", {"run.txt": b"A"})
        b = self.build("b", {"run.txt": b"B"})
        self.launch(a)
        self.launch(b)
        folder_a, folder_b = self.only_folder("a"), self.only_folder("b")
        self.assertNotEqual(folder_a, folder_b)
        self.assertTrue(os.path.basename(folder_a).startswith("1.12.3.0-"), folder_a)
        with open(a, "rb") as f:
            first = f.read()
        again = self.build("a", {"run.txt": b"A"}, name="a-again")
        with open(again, "rb") as f:
            self.assertEqual(f.read(), first, "the same inputs, the same bytes")
        changed = self.build("a", {"run.txt": b"A2"}, name="a-changed")
        packer = os.path.join(build_folder("linux-x64"), "zorvel-pack")
        listing = subprocess.run([packer, "--list", changed], stdout=subprocess.PIPE, text=True, check=True).stdout
        self.assertIn("layout: one folder per build in {CACHE_DIR}", listing)
        spec = [line for line in listing.splitlines() if line.startswith("spec: ")][0]
        self.assertNotIn(os.path.basename(folder_a), spec, "another build, another folder")
        with open(os.path.join(folder_a, MARKER), "rb") as f:
            marker = f.read().decode("utf-16-le")
        self.assertIn("product: " + self.tag + "a\n", marker)

    def test_the_product_and_its_folder_are_named_after_the_output(self):
        packer = os.path.join(build_folder("linux-x64"), "zorvel-pack")
        app = make_application(os.path.join(self.work, "names"), testapp_path(TARGET), MAIN)
        separator = "\\" if WINDOWS else "/"
        for out, product, folder in (("tool.exe", "tool", "tool"), ("tool", "tool", "tool"),
                                     ("My App: v2.EXE", "My App: v2", "My App_ v2"), ("con.exe", "con", "con_"),
                                     ("a{b}c", "a{b}c", "a_b_c"), ("trailing.", "trailing.", "trailing_")):
            with self.subTest(out):
                path = os.path.join(self.work, "out", out)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                pack(TARGET, path, app=app, main=MAIN, old_folder=False)
                listing = subprocess.run([packer, "--list", path], stdout=subprocess.PIPE, text=True, check=True).stdout
                self.assertIn(f"\nproduct: {product}\n", listing)
                self.assertRegex(listing, "spec: " + re.escape("{CACHE_DIR}" + separator + folder + separator) +
                                 r"\{VERSION\}-[0-9a-f]{16}\n")

    def plant(self, product, name, marker_from=None, product_text=None):
        """A folder beside the builds, with a marker copied (and perhaps changed) or none."""
        folder = os.path.join(self.products_folder(product), name)
        os.makedirs(folder)
        with open(os.path.join(folder, "keep.txt"), "wb") as f:
            f.write(b"keep")
        if marker_from is not None:
            with open(os.path.join(marker_from, MARKER), "rb") as f:
                text = f.read().decode("utf-16-le")
            if product_text is not None:
                text = text.replace("product: " + self.tag + product, "product: " + product_text)
            with open(os.path.join(folder, MARKER), "wb") as f:
                f.write(text.encode("utf-16-le"))
        return folder

    def test_a_new_build_removes_the_old_one_and_nothing_else(self):
        first = self.build("app", {"data.txt": b"one"})
        self.launch(first)
        old = self.only_folder("app")
        self.assertTrue(os.path.isfile(os.path.join(old, RECORD)), "the old build holds its record, removed with it")
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "precious.txt"), "wb") as f:
            f.write(b"precious")
        # A link in the old build to a folder elsewhere: removed as a link, its target kept.
        os.symlink(outside, os.path.join(old, "link-to-outside"))
        other_product = self.plant("app", "9.9.9.9-other", marker_from=old, product_text="someone else")
        unmarked = self.plant("app", "no-marker")
        trash = self.plant("app", ".zorvel-trash-99999-1", marker_from=old)
        second = self.build("app", {"data.txt": b"two"}, name="second")
        self.launch(second, {"TESTAPP_SLEEP_MS": CHILD_MOMENT_MS})
        self.assertFalse(os.path.exists(old), "the old build is removed")
        self.assertFalse(os.path.exists(trash), "a stopped remover's trash is removed")
        self.assertTrue(os.path.exists(os.path.join(other_product, "keep.txt")))
        self.assertTrue(os.path.exists(os.path.join(unmarked, "keep.txt")))
        with open(os.path.join(outside, "precious.txt"), "rb") as f:
            self.assertEqual(f.read(), b"precious")
        new = self.only_folder("app")
        self.assertEqual(sorted(os.listdir(new)), sorted([MARKER, RECORD, MAIN, "data.txt"]))

    def test_a_running_build_is_left_alone_until_a_later_start_that_writes(self):
        first = self.build("app", {"data.txt": b"one"})
        # Packed before the first runs, so that its child still runs when the second starts.
        second = self.build("app", {"data.txt": b"two"}, name="second")
        running = self.start(first, {"TESTAPP_SLEEP_MS": "8000"})
        deadline = time.time() + 30
        while not self.folders("app") and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)
        old = self.only_folder("app")
        self.launch(second, {"TESTAPP_SLEEP_MS": CHILD_MOMENT_MS})
        self.assertTrue(os.path.exists(os.path.join(old, MAIN)), "a build that runs is not removed")
        self.assertEqual(running.wait(timeout=60), 0)
        self.launch(second, {"TESTAPP_SLEEP_MS": "300"})
        self.assertTrue(os.path.exists(old), "a start that writes nothing removes nothing")
        new = [os.path.join(self.products_folder("app"), f) for f in self.folders("app")
               if os.path.join(self.products_folder("app"), f) != old][0]
        os.remove(os.path.join(new, "data.txt"))
        self.launch(second, {"TESTAPP_SLEEP_MS": CHILD_MOMENT_MS})
        self.assertFalse(os.path.exists(old), "removed by a later start that writes")

    def test_keep_old_versions(self):
        first = self.build("app", {"data.txt": b"one"}, extra=["--keep-old-versions"])
        self.launch(first)
        second = self.build("app", {"data.txt": b"two"}, name="second", extra=["--keep-old-versions"])
        self.launch(second, {"TESTAPP_SLEEP_MS": CHILD_MOMENT_MS})
        self.assertEqual(len(self.folders("app")), 2)

    def test_dead_writers_temporaries_are_removed_live_ones_kept(self):
        launcher = self.build("app", {"sub/data.txt": b"one"})
        self.launch(launcher)
        if WINDOWS:
            # A racy window later a second start reads the files and leaves a record that
            # vouches for them, so that the start holding the live temporary below writes
            # nothing, and removes nothing, before its application holds it.
            time.sleep(2.1)
            self.launch(launcher)
        folder = self.only_folder("app")
        dead = os.path.join(folder, "sub", ".zorvel-4000001.partial")
        live = os.path.join(folder, "sub", ".zorvel-4000002.partial")
        for path in (dead, live):
            with open(path, "wb") as f:
                f.write(b"half")
        holder = None
        if WINDOWS:
            # The application keeps the file open without delete sharing, as a writer would.
            holder = self.start(launcher, {"TESTAPP_HOLD": "sub/.zorvel-4000002.partial", "TESTAPP_SLEEP_MS": "6000"})
            time.sleep(2.0)
        else:
            held = open(live, "rb")
            fcntl.flock(held, fcntl.LOCK_EX)
        os.remove(os.path.join(folder, "sub", "data.txt"))
        self.launch(launcher, {"TESTAPP_SLEEP_MS": CHILD_MOMENT_MS})
        self.assertFalse(os.path.exists(dead), "a dead writer's temporary is removed")
        self.assertTrue(os.path.exists(live), "a live writer's is kept")
        if holder is not None:
            holder.wait(timeout=60)
        else:
            held.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
