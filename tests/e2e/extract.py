"""zorvel-pack --extract and --verify, from every packer (the Windows one under Wine, the arm64
one under qemu): the files of a launcher of any target written as its own start writes them,
folders and names that are refused, and each damaged part of a launcher named."""
import atexit
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch_support import (EXE_SUFFIX, make_application, pack, run, test_workspace,  # noqa: E402
                            testapp_path, use_own_wine_prefix, wine_environment, wine_local_appdata)
from hostile import mount, mounted  # noqa: E402
from packing import (ARM64_REASON, ARM64_RUNS, PACKERS, STUB, archive_of, block_of,  # noqa: E402
                     index_with_first_entries_swapped, raw_frame, read_index, run_packer, shared_block_start,
                     swap_block, zstd_frame)

TARGETS = ("linux-x64", "windows-x64") + (("linux-arm64",) if ARM64_RUNS else ())
MAIN = {target: "app" + EXE_SUFFIX[target] for target in TARGETS}
if not ARM64_RUNS:
    print(f"extract: arm64 launchers and the arm64 packer are not run: {ARM64_REASON}", file=sys.stderr)
# What a start keeps in its folder beside the application's files.
LAUNCHER_FILES = {".zorvel-verified", ".zorvel-build"}

# {CACHE_DIR} of a Windows launcher under Wine is the prefix's AppData: a prefix of our own.
use_own_wine_prefix()
# Wine lets everyone remove what lies in a folder that all may write to, its sticky bit aside,
# so to the Windows packer /tmp (and a tmpfs as mounted by default) is a folder that others can
# change, which --extract refuses as a start refuses it: this run's folders lie in the build tree.
RUN_FOLDER = tempfile.mkdtemp(prefix="extract-run-", dir=os.path.join(ROOT, "build"))
atexit.register(shutil.rmtree, RUN_FOLDER, True)
tempfile.tempdir = RUN_FOLDER


def tree(folder, leave_out=()):
    """Every file below folder, {relative path: (contents, mode)}; leave_out names files at its top."""
    found = {}
    for path, folders, names in os.walk(folder):
        for name in names:
            relative = os.path.relpath(os.path.join(path, name), folder)
            if relative in leave_out:
                continue
            with open(os.path.join(path, name), "rb") as f:
                found[relative] = (f.read(), stat.S_IMODE(os.lstat(os.path.join(path, name)).st_mode))
    return found


def without_digest(listing):
    """The lines of a --list but the one of the build's digest."""
    return [line for line in listing.splitlines() if not line.startswith("build: ")]


def flipped(image, at):
    return image[:at] + bytes([image[at] ^ 0x40]) + image[at + 1:]


class Extraction(unittest.TestCase):
    def application(self, work, target):
        self.data = os.urandom(3 << 20)  # incompressible: the packed launcher holds it as it is
        files = {"lib/data.bin": self.data, "lib/empty.txt": b"", "données/été.txt": "été".encode(),
                 "zero-crc.bin": bytes.fromhex("9d0ad96d"), "a/b/c/d/deep.txt": b"deep"}
        return make_application(os.path.join(work, "app"), testapp_path(target), MAIN[target], files)

    def launcher(self, target):
        """A launcher of the target around the test application; (its folder, the launcher, the
        folder a start unpacks it into)."""
        work, env, version = test_workspace(self, "zorvel-extract-", target)
        launcher = pack(target, os.path.join(work, "launcher" + EXE_SUFFIX[target]), app=self.application(work, target),
                        main=MAIN[target], extra=["--version", version])
        if target == "windows-x64":
            unpacked = os.path.join(wine_local_appdata(), "Velmorand", version)
            self.addCleanup(shutil.rmtree, unpacked, True)
        else:
            unpacked = os.path.join(work, "cache", "Velmorand", version)
        return work, launcher, unpacked, env

    def assertSameFiles(self, extracted, expected, modes):
        self.assertEqual(sorted(extracted), sorted(expected))
        for name, (contents, mode) in expected.items():
            self.assertEqual(extracted[name][0], contents, name)
            if modes:
                self.assertEqual(oct(extracted[name][1]), oct(mode), name)

    def test_extracted_files_are_those_a_start_writes(self):
        for target in TARGETS:
            work, launcher, unpacked, env = self.launcher(target)
            status, _, err = run(target, launcher, env=env)
            self.assertEqual(status, 0, err)
            started = tree(unpacked, LAUNCHER_FILES)
            self.assertEqual(len(started), 6)
            for which in PACKERS:
                with self.subTest(target=target, packer=which):
                    into = os.path.join(work, "extracted-" + which, "new")
                    status, out, err = run_packer(which, "--extract", launcher, "--to", into)
                    self.assertEqual(status, 0, err)
                    self.assertRegex(out, r"^extracted 6 files \(\d+\.\d MiB\) in [\d.]+ s -> ")
                    self.assertEqual(err, "")
                    # The modes as the Linux launcher leaves them, where a Linux packer writes.
                    self.assertSameFiles(tree(into), started, modes=target != "windows-x64" and which != "windows")

                    empty = os.path.join(work, "empty-" + which)
                    os.makedirs(empty)
                    status, _, err = run_packer(which, "--extract", launcher, "--to", empty)
                    self.assertEqual(status, 0, err)
                    self.assertSameFiles(tree(empty), started, modes=False)

    def test_a_block_gives_the_files_of_its_launcher(self):
        work, launcher, unpacked, env = self.launcher("linux-x64")
        block = os.path.join(work, "app.block")
        status, _, err = run_packer("linux", "--app", os.path.join(work, "app"), "--main", MAIN["linux-x64"],
                                    "--out", block, "--level", "3")
        self.assertEqual(status, 0, err)
        for which in PACKERS:
            with self.subTest(packer=which):
                from_block, from_launcher = (os.path.join(work, which + "-" + kind) for kind in ("block", "launcher"))
                self.assertEqual(run_packer(which, "--extract", block, "--to", from_block)[0], 0)
                self.assertEqual(run_packer(which, "--extract", launcher, "--to", from_launcher)[0], 0)
                self.assertSameFiles(tree(from_block), tree(from_launcher), modes=True)
                status, out, err = run_packer(which, "--verify", block)
                self.assertEqual(status, 0, err)
                self.assertIn(f"verified {block}: frame and the CRC-32 of 6 files", out)

    def test_an_archive_in_several_frames_is_read_as_one_by_every_packer(self):
        """Frames that share the first's output: --verify holds the index's table of them to the
        block, --list gives what one frame gives, --extract the application's files, and a damaged
        later frame is named."""
        for target in ("linux-x64", "windows-x64"):
            work, _, version = test_workspace(self, "zorvel-extract-", target)
            app = self.application(work, target)
            one, framed = (pack(target, os.path.join(work, name + EXE_SUFFIX[target]), app=app, main=MAIN[target],
                                extra=["--version", version, "--frames", frames])
                           for name, frames in (("one", "1"), ("framed", "3")))
            with open(framed, "rb") as f:
                image = f.read()
            _, _, table = read_index(image)
            self.assertGreater(len(table), 1)
            block = shared_block_start(image)
            later = os.path.join(work, "damaged" + EXE_SUFFIX[target])
            with open(later, "wb") as f:
                f.write(flipped(image, block + table[1][0]))
            _, one_listing, _ = run_packer("linux", "--list", one)
            # Every packer reads the Linux launcher; the Windows one, the Linux packer alone: the
            # readers are the same code, and Wine and qemu are slow.
            for which in PACKERS if target == "linux-x64" else ["linux"]:
                with self.subTest(target=target, packer=which):
                    status, out, err = run_packer(which, "--verify", framed)
                    self.assertEqual(status, 0, err)
                    self.assertIn(f"verified {framed}: container, frame, index, build digest and the CRC-32 of 6 files",
                                  out)
                    status, listing, err = run_packer(which, "--list", framed)
                    self.assertEqual(status, 0, err)
                    # The same but for the build's digest, which is the block's.
                    self.assertEqual(without_digest(listing), without_digest(one_listing) + [
                        f"frames: {len(table)}, each after the first refers to the first's output"])
                    into = os.path.join(work, which + "-framed")
                    status, _, err = run_packer(which, "--extract", framed, "--to", into)
                    self.assertEqual(status, 0, err)
                    self.assertSameFiles(tree(into), tree(app), modes=False)

                    status, _, err = run_packer(which, "--verify", later)
                    self.assertEqual(status, 1)
                    self.assertIn(f"{later}: damaged frame: the archive ends inside ", err)
                    status, _, err = run_packer(which, "--extract", later, "--to", os.path.join(work, which + "-later"))
                    self.assertEqual(status, 1)
                    self.assertIn(f"{later}: nothing was extracted", err)
                    self.assertFalse(os.path.exists(os.path.join(work, which + "-later")))

    def test_a_disk_that_fills_up_leaves_no_part_of_a_file_under_its_name(self):
        work, launcher, _, _ = self.launcher("linux-x64")
        for which in PACKERS:
            with self.subTest(packer=which):
                small = os.path.join(work, "small-" + which)
                os.makedirs(small)
                # The test application (about 1 MiB) and the small files fit; lib/data.bin does not.
                with mounted(self, small, "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs"):
                    into = os.path.join(small, "into")
                    status, out, err = run_packer(which, "--extract", launcher, "--to", into)
                    self.assertEqual(status, 1, out)
                    separator = "\\" if which == "windows" else "/"
                    self.assertIn(f"zorvel-pack: {into}{separator}lib{separator}data.bin: cannot be written: ", err)
                    self.assertIn(f"zorvel-pack: {into}: extraction stopped after 3 of 6 files", err)
                    left = tree(into)
                    self.assertEqual(sorted(left), sorted([MAIN["linux-x64"], os.path.join("a", "b", "c", "d", "deep.txt"),
                                                           os.path.join("données", "été.txt")]))
                    self.assertEqual(left[os.path.join("données", "été.txt")][0], "été".encode())
                    self.assertEqual([n for _, _, names in os.walk(into) for n in names if n.endswith(".partial")], [],
                                     "a temporary left behind")
                    # With room made, the same extraction into a new folder goes through.
                    shutil.rmtree(into)
                    self.assertTrue(mount("-o", "remount,size=16m", small), "the tmpfs cannot be grown")
                    status, out, err = run_packer(which, "--extract", launcher, "--to", into)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(len(tree(into)), 6)

    def test_a_full_disk_leaves_no_temporary_and_a_retry_goes_through(self):
        """A file small enough for the writer's buffer fails only at its close; one too large,
        at a write. Either way the folder holds no temporary, and once room is made the same
        extraction into the same folder succeeds. Under Wine a small file's write onto the full
        tmpfs goes through (seen every time here): the close case is the Linux packer's."""
        work = test_workspace(self, "zorvel-extract-", "linux-x64")[0]
        cases = {"at the close": b"small" * 20, "at a write": os.urandom(1 << 20)}
        for which in PACKERS:
            for case, contents in cases.items():
                if which == "windows" and case == "at the close":
                    continue
                with self.subTest(packer=which, case=case):
                    block = os.path.join(work, "small.block")
                    with open(block, "wb") as f:
                        archive = archive_of([("app", contents)])
                        f.write(block_of(raw_frame(archive) if len(contents) < 1 << 16 else zstd_frame(archive)))
                    disk = os.path.join(work, "disk-" + which + "-" + case.replace(" ", "-"))
                    os.makedirs(disk)
                    with mounted(self, disk, "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs"):
                        filler = os.path.join(disk, "filler")
                        descriptor = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
                        try:
                            for piece in (b"\0" * 4096, b"\0"):  # to the last byte
                                try:
                                    while os.write(descriptor, piece) > 0:
                                        pass
                                except OSError:
                                    pass  # full
                        finally:
                            os.close(descriptor)
                        into = os.path.join(disk, "into")
                        os.makedirs(into)
                        status, out, err = run_packer(which, "--extract", block, "--to", into)
                        self.assertEqual(status, 1, out)
                        self.assertIn("cannot be written: ", err)
                        self.assertEqual(os.listdir(into), [], "a temporary left behind")
                        os.remove(filler)
                        status, out, err = run_packer(which, "--extract", block, "--to", into)
                        self.assertEqual(status, 0, err)
                        with open(os.path.join(into, "app"), "rb") as f:
                            self.assertEqual(f.read(), contents)

    def test_folders_that_are_refused(self):
        work = test_workspace(self, "zorvel-extract-", "linux-x64")[0]
        block = os.path.join(work, "good.block")
        with open(block, "wb") as f:
            f.write(block_of(raw_frame(archive_of([("app", b"program")]))))

        def not_empty(into):
            os.makedirs(into)
            with open(os.path.join(into, "kept.txt"), "wb") as f:
                f.write(b"kept")

        def link_to_empty(into):
            os.makedirs(into + "-real")
            os.symlink(into + "-real", into)

        def file(into):
            with open(into, "wb") as f:
                f.write(b"a file")
        cases = [("not empty", not_empty, "is not empty: the files are extracted only into a new or empty folder"),
                 ("a link", link_to_empty, "is a symbolic link"),
                 ("a file", file, "is not a folder")]
        for which in PACKERS:
            for name, prepare, fragment in cases:
                with self.subTest(packer=which, case=name):
                    into = os.path.join(work, which + "-" + name.replace(" ", "-"))
                    prepare(into)
                    before = tree(work)
                    status, out, err = run_packer(which, "--extract", block, "--to", into)
                    self.assertEqual(status, 1, err)
                    self.assertIn(f"zorvel-pack: {into}: {fragment}", err)
                    self.assertEqual(out, "")
                    self.assertEqual(tree(work), before, "something was written")

    def test_folders_that_another_account_can_change_are_refused(self):
        """As a start refuses such a folder for its own, in the folder rule's words: whoever else
        can change it could replace a program extracted there. A new folder is not made inside
        such a folder."""
        if os.getuid() != 0:
            self.skipTest("another account's folder is made with install -o, which takes root")
        work = test_workspace(self, "zorvel-extract-", "linux-x64")[0]
        block = os.path.join(work, "good.block")
        with open(block, "wb") as f:
            f.write(block_of(raw_frame(archive_of([("app", b"program")]))))

        def folder(into, owner, mode):
            subprocess.run(["install", "-d", "-o", owner, "-m", mode, into], check=True)
            return into

        cases = [("an empty folder open to all", lambda into: folder(into, "root", "0777")),
                 ("an empty folder of another account", lambda into: folder(into, "nobody", "0755")),
                 ("a new folder inside one open to all", lambda into: folder(into + "-above", "root", "0777")),
                 ("a new folder inside another account's", lambda into: folder(into + "-above", "nobody", "0755"))]
        for which in PACKERS:
            for name, prepare in cases:
                with self.subTest(packer=which, case=name):
                    into = os.path.join(work, which + "-" + name.replace(" ", "-").replace("'", ""))
                    refused = prepare(into)
                    if refused != into:
                        into = os.path.join(refused, "new")
                    before = tree(work)
                    status, out, err = run_packer(which, "--extract", block, "--to", into)
                    shown = refused if which != "windows" else "Z:" + refused.replace("/", "\\")
                    self.assertEqual((status, out), (1, ""), err)
                    self.assertEqual(err.replace("\r\n", "\n"),
                                     f"zorvel-pack: {into}: The folder '{shown}' can be changed by other users.\n")
                    self.assertEqual(tree(work), before, "something was written")
                    self.assertEqual(os.path.exists(into), refused == into, "a folder was made")
                    # The same folder of the user's own takes the files.
                    os.chown(refused, 0, 0)
                    os.chmod(refused, 0o755)
                    status, out, err = run_packer(which, "--extract", block, "--to", into)
                    self.assertEqual(status, 0, err)

    def climbers(self, work, name):
        """The block holding the name after the program, and launchers of both targets around it.
        The packer refuses such a block, so each launcher is packed around a harmless block of
        the same length, which is then swapped in the file for this one."""
        def block(second):
            return block_of(raw_frame(archive_of([("app", b"x"), (second, b"escaped")])))
        harmless = block("".join(c if c.isalnum() else "x" for c in name))
        paths = {"block": os.path.join(work, "climber.block"), "harmless": os.path.join(work, "harmless.block")}
        for path, contents in ((paths["block"], block(name)), (paths["harmless"], harmless)):
            with open(path, "wb") as f:
                f.write(contents)
        for target in TARGETS:
            out = pack(target, os.path.join(work, "climber-" + target + EXE_SUFFIX[target]), block=paths["harmless"])
            paths[target] = swap_block(out, harmless, block(name))
        del paths["harmless"]
        return paths

    def test_names_that_leave_the_folder_are_refused_before_anything_is_written(self):
        work = test_workspace(self, "zorvel-extract-", "linux-x64")[0]
        # Names of this case's own (its work folder's), looked for where a name that climbs
        # out could land: below the work folder, where the relative ones stay; at the root of
        # the file system, which is the root of the packer's drive under Wine; and at the root
        # of the C: drive, in this run's own Wine prefix.
        own = os.path.basename(work)
        cases = {f"../escape-{own}.txt": "holds '/', a separator on Linux",
                 f"sub\\..\\..\\escape2-{own}.txt": 'has a ".." component',
                 f"\\escape3-{own}.txt": "begins with '\\', as an absolute path does",
                 f"C:\\escape4-{own}.txt": "holds ':'",
                 "tty\x1b[2J.txt": "holds a control character"}
        drive_c = os.path.join(wine_environment()["WINEPREFIX"], "drive_c")
        landings = [os.path.join(folder, f"escape{n}-{own}.txt") for folder in (os.sep, drive_c) for n in ("", 2, 3, 4)]
        for name, reason in cases.items():
            for kind, climber in self.climbers(work, name).items():
                for which in PACKERS:
                    with self.subTest(packer=which, name=name, kind=kind):
                        into = os.path.join(work, "deep", "into")
                        status, out, err = run_packer(which, "--extract", climber, "--to", into)
                        self.assertEqual(status, 1, err)
                        shown = name.replace("\x1b", "\\x1b")
                        self.assertIn(f'zorvel-pack: {climber}: archive name "{shown}" {reason}', err)
                        self.assertIn(f"zorvel-pack: {climber}: nothing was extracted", err)
                        self.assertNotIn("\x1b", err)
                        self.assertFalse(os.path.exists(os.path.join(work, "deep")), "the folder was made all the same")
                        escaped = [n for _, _, names in os.walk(work) for n in names if n.startswith("escape")]
                        escaped += [path for path in landings if os.path.lexists(path)]
                        self.assertEqual(escaped, [])


    def test_archives_whose_names_break_the_tree_rule_are_refused_before_anything_is_written(self):
        """Blocks whose names are each good but not together, and one whose component no file
        system takes: --block refuses to place them, --verify names them as damage, --extract
        writes nothing, from a block and from launchers of both targets around it."""
        work = test_workspace(self, "zorvel-extract-", "linux-x64")[0]
        twice = "is in the archive twice"
        caseless = " (letter case aside, as Windows compares names)"
        cases = [("two entries of one name", ["a.txt", "a.txt"], "a.txt", twice),
                 ("a file and a folder of one name", ["a", "a\\b"], "a", "is a file, and another entry needs a folder of that name"),
                 ("a component of 300 bytes", ["d\\" + "\u00e9" * 150], "d\\" + "\u00e9" * 150,
                  "has a component longer than 255 UTF-8 bytes, which ext4 refuses")]
        for what, names, refused, reason in cases:
            def block(entry_names):
                return block_of(raw_frame(archive_of([("app", b"x")] + [(n, b"escaped") for n in entry_names])))
            bad = block(names)
            path = os.path.join(work, "tree.block")
            with open(path, "wb") as f:
                f.write(bad)
            # Launchers of both targets, packed around a block of the same length whose names
            # are apart, with the bad one then put in its place.
            harmless = block(["".join(c if c == "\\" else chr(ord("b") + i) for c in n) for i, n in enumerate(names)])
            with open(os.path.join(work, "harmless.block"), "wb") as f:
                f.write(harmless)
            files = {"block": path}
            for target in TARGETS:
                out = pack(target, os.path.join(work, "tree-" + target + EXE_SUFFIX[target]),
                           block=os.path.join(work, "harmless.block"))
                files[target] = swap_block(out, harmless, bad)
            shown = refused.replace("\\", "\\")
            # The Windows packer, under Wine a second a run, with the case its file system
            # answers otherwise; the rules themselves are the same code in both.
            for which in PACKERS if reason == twice else ["linux"]:
                for target in TARGETS:
                    with self.subTest(case=what, packer=which, block_for=target):
                        out = os.path.join(work, "placed" + EXE_SUFFIX[target])
                        status, _, err = run_packer(which, "--block", path, "--target", target, "--stub", STUB[target],
                                                    "--out", out)
                        self.assertEqual(status, 1, err)
                        self.assertIn(f'zorvel-pack: {path}: archive name "{shown}" {reason}', err)
                        self.assertFalse(os.path.exists(out))
                for kind, checked in files.items():
                    with self.subTest(case=what, packer=which, kind=kind):
                        # A Windows launcher's names are compared as Windows compares them.
                        said = reason + (caseless if reason == twice and kind == "windows-x64" else "")
                        status, out, err = run_packer(which, "--verify", checked)
                        self.assertEqual(status, 1, out)
                        self.assertIn(f'zorvel-pack: {checked}: archive name "{shown}" {said}', err)
                        self.assertNotIn("verified", out)
                        into = os.path.join(work, "deep", "into")
                        status, out, err = run_packer(which, "--extract", checked, "--to", into)
                        self.assertEqual(status, 1, err)
                        if which == "windows" and reason == twice:
                            said = reason + caseless  # extracted onto Windows' file system
                        self.assertIn(f'zorvel-pack: {checked}: archive name "{shown}" {said}', err)
                        self.assertIn(f"zorvel-pack: {checked}: nothing was extracted", err)
                        self.assertFalse(os.path.exists(os.path.join(work, "deep")), "the folder was made all the same")


class Verification(unittest.TestCase):
    def test_each_damaged_part_is_named(self):
        for target in TARGETS:
            work, _, version = test_workspace(self, "zorvel-verify-", target)
            data = os.urandom(1 << 20)
            app = make_application(os.path.join(work, "app"), testapp_path(target), MAIN[target],
                                   {"lib/data.bin": data, "lib/other.txt": b"other"})
            launcher = pack(target, os.path.join(work, "launcher" + EXE_SUFFIX[target]), app=app, main=MAIN[target],
                            extra=["--version", version])
            with open(launcher, "rb") as f:
                good = f.read()
            inside_data = good.find(data[len(data) // 2:len(data) // 2 + 64])
            self.assertGreater(inside_data, 0, "the random file is not held as it is")
            cases = [
                ("good", good, None),
                ("a byte of a file", flipped(good, inside_data + 10),
                 "the CRC-32 of lib\\data.bin does not match its contents"),
                ("a byte of the index", flipped(good, good.rfind(b"ZVIX\x01\0\0\0") + 17),
                 "damaged index: its own CRC-32 does not match it"),
                ("an index of another archive", index_with_first_entries_swapped(good),
                 "damaged index: it does not describe the archive in the block"),
                ("the container's version", flipped(good, good.rfind(b"ZVPARTS\0") + 8), "damaged .zvdata section"),
                ("the frame's magic", flipped(good, good.rfind(b"ZVQ\x28\xb5\x2f\xfd") + 4), "damaged frame: "),
            ]
            for which in PACKERS:
                for name, image, fragment in cases:
                    # Under Wine a second a run: the Windows packer reads a part of each kind.
                    if which == "windows" and name in ("an index of another archive", "the container's version"):
                        continue
                    with self.subTest(target=target, packer=which, case=name):
                        path = os.path.join(work, "checked" + EXE_SUFFIX[target])
                        with open(path, "wb") as f:
                            f.write(image)
                        status, out, err = run_packer(which, "--verify", path)
                        if fragment is None:
                            self.assertEqual(status, 0, err)
                            self.assertIn(f"verified {path}: container, frame, index, build digest and the CRC-32 "
                                          "of 3 files (", out)
                            continue
                        self.assertEqual(status, 1, out)
                        self.assertIn(f"zorvel-pack: {path}: {fragment}", err)
                        self.assertNotIn("verified", out)
                        into = os.path.join(work, "extracted")
                        status, _, err = run_packer(which, "--extract", path, "--to", into)
                        if "index" in name:
                            # A start passes over a damaged index: the files are what they were.
                            self.assertEqual(status, 0, err)
                            with open(os.path.join(into, "lib", "data.bin"), "rb") as f:
                                self.assertEqual(f.read(), data)
                            shutil.rmtree(into)
                        else:
                            self.assertEqual(status, 1)
                            self.assertFalse(os.path.exists(into), "a damaged launcher was extracted")

    def test_usage(self):
        cases = ((["--verify"], "--verify needs a value"),
                 (["--extract", "x"], "--to goes with --extract, and --extract needs it"),
                 (["--verify", "x", "--to", "y"], "--to does not go with --verify"),
                 (["--verify", "x", "--extract", "y", "--to", "z"], "give one of --list, --verify and --extract"),
                 (["--verify", "x", "--level", "3"], "--level does not go with --verify"),
                 (["--list", "x", "--app", "nowhere"], "--app does not go with --list"),
                 (["--list", "x", "--to", "y"], "--to does not go with --list"),
                 (["--extract", "x", "--to", "y", "--target", "linux-x64"], "--target does not go with --extract"),
                 (["--app", "a", "--main", "m", "--out", "o", "--to", "y"], "--to does not go with packing"),
                 (["--extract", "x", "--to", ""], "need a name that is not empty"))
        for which in PACKERS:
            for arguments, fragment in cases:
                with self.subTest(packer=which, arguments=arguments):
                    status, out, err = run_packer(which, *arguments)
                    self.assertEqual(status, 2)
                    self.assertIn(fragment, err)
                    self.assertIn("zorvel-pack --extract FILE --to DIR", err)
                    self.assertEqual(out, "")
            with self.subTest(packer=which, arguments="--help"):
                status, out, err = run_packer(which, "--help")
                self.assertEqual((status, err), (0, ""))
                self.assertIn("  --packer-version ", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
