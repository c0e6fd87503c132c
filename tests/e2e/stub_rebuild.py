"""The stubs are reproducible: built again from the same sources in a fresh build folder,
each is the same file, byte for byte (no time stamp, no build path)."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUBS = {"linux-x64": "zorvel-stub-linux-x64", "windows-x64": "zorvel-stub-windows-x64.exe"}


class StubRebuild(unittest.TestCase):
    def test_a_second_build_gives_the_same_bytes(self):
        for target, name in STUBS.items():
            with self.subTest(target), tempfile.TemporaryDirectory(prefix="zorvel-rebuild-") as build:
                configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                             "-DONEFILE_DEPS=" + os.environ.get("ONEFILE_DEPS", os.path.expanduser("~/.cache/zorvel-deps"))]
                if target == "windows-x64":
                    configure.append("-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64.cmake"))
                subprocess.run(configure, check=True, capture_output=True)
                subprocess.run(["cmake", "--build", build, "--target", "zorvel-stub", "-j2"], check=True,
                               capture_output=True)
                with open(os.path.join(build, name), "rb") as again, \
                        open(os.path.join(ROOT, "build", target, name), "rb") as first:
                    self.assertTrue(again.read() == first.read(), f"{name} differs between two builds")


if __name__ == "__main__":
    shutil.which("cmake") or exit("cmake is needed")
    unittest.main(verbosity=2)
