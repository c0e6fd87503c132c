"""A launcher kept in a Downloads folder beside files nobody chose: libraries there named as the
system's never run in it. Under Wine, told to search a program's own folder first as Windows
does for every library that is not a KnownDLL, and also as Wine searches by default: windowed
and console launchers, first and warm starts, and the Windows packer, in a folder of planted
libraries, load none of them, while the test application started from the same folder does,
so that the check can see one. The images import kernel32 and the C runtime only, and a warm
start that shows no window loads no user32, gdi32 or shell32. (The failure shown in a message
box is tried in progress.py, which has the display for it.)"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import (Report, build_folder, make_application, pack, plant_libraries,  # noqa: E402
                            planted_libraries_that_ran, planted_library_overrides, run, test_workspace,
                            testapp_path, use_own_wine_prefix)

TARGET = "windows-x64"
WINDOWS = os.environ.get("ZORVEL_E2E_TARGET") == TARGET
if WINDOWS:
    use_own_wine_prefix()

# How Wine is told to search: as Windows does for libraries that are not KnownDLLs (a program's
# folder first), and as Wine does when told nothing.
SEARCH_ORDERS = {"as Windows": planted_library_overrides(), "as Wine by default": None}


def imported_libraries(image):
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", image], capture_output=True, text=True,
                             check=True).stdout
    return sorted(line.split(":", 1)[1].strip().upper() for line in headers.splitlines() if "DLL Name:" in line)


@unittest.skipUnless(WINDOWS, "the Windows launcher's library search, under Wine")
class PlantedLibraries(unittest.TestCase):
    def setUp(self):
        self.work, self.env, self.version = test_workspace(self, "zorvel-planted-", TARGET)
        app = make_application(os.path.join(self.work, "app"), testapp_path(TARGET), "app.exe",
                               {"data/readme.txt": b"contents\n"})
        self.downloads = os.path.join(self.work, "Downloads")
        os.makedirs(self.downloads)
        self.launchers = {}
        for kind, extra in [("windowed", []), ("console", ["--console"])]:
            out = os.path.join(self.downloads, f"velmorand-{kind}.exe")
            self.launchers[kind] = pack(TARGET, out, app=app, main="app.exe",
                                        extra=["--version", self.version, "--product", f"Velmorand-{kind}"] + extra)
        self.control = os.path.join(self.downloads, "control.exe")
        shutil.copy(testapp_path(TARGET), self.control)
        plant_libraries(self.downloads)

    def environment(self, overrides):
        env = dict(self.env)
        if overrides is not None:
            env["WINEDLLOVERRIDES"] = overrides
        return env

    def test_images_import_kernel32_and_the_c_runtime_only(self):
        images = dict(self.launchers, stub=os.path.join(build_folder(TARGET), "zorvel-stub-windows-x64.exe"),
                      packer=os.path.join(build_folder(TARGET), "zorvel-pack.exe"))
        for name, image in images.items():
            with self.subTest(name):
                self.assertEqual(imported_libraries(image), ["KERNEL32.DLL", "MSVCRT.DLL"])

    def test_no_planted_library_runs_in_a_launcher_or_the_packer(self):
        for order, overrides in SEARCH_ORDERS.items():
            env = self.environment(overrides)
            for kind, launcher in self.launchers.items():
                for start in ("first", "warm"):
                    with self.subTest(order=order, kind=kind, start=start):
                        status, out, err = run(TARGET, launcher, ["a b", "c"], env=env)
                        self.assertEqual(status, 0, err)
                        self.assertEqual(Report(out).arguments[1:], ["a b", "c"], "the application ran")
                        self.assertEqual(planted_libraries_that_ran(self.downloads), [])
            with self.subTest(order=order, kind="packer"):
                status, out, err = run(TARGET, os.path.join(build_folder(TARGET), "zorvel-pack.exe"),
                                       ["--list", self.launchers["console"]], env=env)
                self.assertEqual(status, 0, err)
                packer = os.path.join(self.downloads, "zorvel-pack.exe")
                shutil.copy(os.path.join(build_folder(TARGET), "zorvel-pack.exe"), packer)
                status, out, err = run(TARGET, packer, ["--verify", self.launchers["console"]], env=env)
                self.assertEqual(status, 0, err)
                self.assertEqual(planted_libraries_that_ran(self.downloads), [])
            with self.subTest(order=order, kind="control"):
                # The test application imports user32, whose own imports (version, shcore) Wine
                # then takes from the folder: the planted libraries do run where a program is not
                # guarded.
                run(TARGET, self.control, env=env)
                self.assertTrue(planted_libraries_that_ran(self.downloads))

    def test_a_warm_start_that_shows_no_window_loads_no_window_libraries(self):
        launcher = self.launchers["console"]
        status, _, err = run(TARGET, launcher, env=self.env)
        self.assertEqual(status, 0, err)
        env = dict(self.env, WINEDEBUG="+loaddll")
        status, out, err = run(TARGET, launcher, env=env)
        self.assertEqual(status, 0, err)
        self.assertTrue(Report(out).arguments, "the application ran")
        # Each line is "<thread>:trace:loaddll:build_module Loaded L"<path>" at ...": the first
        # names the launcher and its thread, whose process loads the rest with it.
        loads = [line for line in err.decode("utf-8", "replace").splitlines() if "loaddll:build_module Loaded" in line]
        first = next(line for line in loads if os.path.basename(launcher) in line)
        thread = first.split(":", 1)[0]
        modules = {line.split('L"', 1)[1].split('"', 1)[0].replace("\\\\", "\\").rsplit("\\", 1)[-1].lower()
                   for line in loads if line.startswith(thread + ":")}
        self.assertIn("kernel32.dll", modules)
        self.assertFalse(modules & {"user32.dll", "gdi32.dll", "shell32.dll", "win32u.dll", "comctl32.dll"},
                         sorted(modules))


if __name__ == "__main__":
    unittest.main(verbosity=2)
