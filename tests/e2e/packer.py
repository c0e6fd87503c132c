"""The packer: blocks checked with the zstd tool and zlib, read back with the tests' own reader
(packing.py), and every refusal with its message."""
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import tempfile
import unittest
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from launch_support import frame_of  # noqa: E402
from packing import (PACKER, STUB, ZSTD_MAGIC, archive_of, block_of, decoded_frames, entry_starts,  # noqa: E402
                     SHARED_PREFIX_MOST, expected_frames, frames_block, pack, read_archive, read_index, shared_block_start,
                     shared_prefix_length, shared_prefix_marker, zstd_frame)


def packer_table(help_text):
    """{option: the name of its value, or None}, as --help lists the packer's table."""
    listing = help_text.split("\noptions:\n", 1)[1]
    table = {}
    for line in listing.splitlines():
        found = re.match(r"  (--?[a-z-]+)(?: (\S+))?", line)
        if not found:
            break  # the notes after the table
        table[found.group(1)] = found.group(2)
    return table


def options_named(text, table):
    """(option, value) of every option that the command lines in text give, read as the packer
    reads them: an option of the table that takes a value takes the next word ("--arg -s" too).
    The value is None for an option that stands alone, "..." where the text leaves it out."""
    words = []
    for word in text.split():
        word = word.lstrip("[")
        words.append(word if word == "..." else word.rstrip(".").rstrip("]"))
    named, at = [], 0
    while at < len(words):
        flag = words[at].split("=", 1)[0]
        at += 1
        if not re.fullmatch(r"--?[a-z][a-z-]*", flag):
            continue
        value = None
        if "=" in words[at - 1]:
            value = words[at - 1].split("=", 1)[1]
        elif table.get(flag) and at < len(words) and words[at] != "|":
            value = words[at]
            at += 1
        named.append((flag, value))
    return named


class Packing(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorvel-packer-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def copy_stdlib(self):
        app = os.path.join(self.work, "app")
        stdlib = sysconfig.get_paths()["stdlib"]
        shutil.copytree(stdlib, app, ignore=shutil.ignore_patterns("site-packages", "test", "idlelib"),
                        symlinks=False)
        with open(os.path.join(app, "zero-crc.bin"), "wb") as f:
            f.write(bytes.fromhex("9d0ad96d"))  # CRC-32 of these bytes is 0
        return app

    def test_block_from_a_real_directory(self):
        app = self.copy_stdlib()
        out = os.path.join(self.work, "block.bin")
        result = pack(app, "os.py", out, "--frames", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^packed \d+ entries: \d+ bytes in, \d+ bytes out")
        with open(out, "rb") as f:
            block = f.read()
        self.assertEqual(block[:3], b"ZVQ")
        self.assertEqual(int.from_bytes(block[-8:], "little"), len(block) - 8, "trailer")
        frame = frame_of(block)
        self.assertEqual(frame[:4], ZSTD_MAGIC)
        self.assertEqual(frame[4:6], b"\x00\x88", "window 128 MiB; no content size, checksum or dictionary")
        self.assertTrue(all(b == 0 for b in block[3 + len(frame):-8]), "zero padding")
        archive = subprocess.run(["zstd", "-d", "-q", "-c"], input=frame, capture_output=True, check=True).stdout

        entries = read_archive(archive)
        files = []
        for folder, _, names in os.walk(app):
            files += [os.path.relpath(os.path.join(folder, n), app).replace(os.sep, "\\") for n in names]
        self.assertGreater(len(files), 1000)
        self.assertEqual(entries[0][0], "os.py", "the main file comes first")
        self.assertEqual([e[0] for e in entries[1:]], sorted(e[0] for e in entries[1:]), "the rest sorted")
        self.assertEqual(sorted(e[0] for e in entries), sorted(files))
        for name, contents, crc in entries:
            with open(os.path.join(app, *name.split("\\")), "rb") as f:
                self.assertEqual(contents, f.read(), name)
            self.assertEqual(crc, zlib.crc32(contents) or (1 if contents else 0), name)

        listing = subprocess.run([PACKER, "--list", out], capture_output=True, text=True, check=True).stdout.splitlines()
        self.assertEqual(len(listing), len(entries) + 1)
        self.assertEqual(listing[0], f"os.py\t{len(entries[0][1])}\t{entries[0][2]:08x}")
        self.assertEqual(listing[-1], f"total: {len(entries)} entries, {sum(len(e[1]) for e in entries)} bytes")

        again = os.path.join(self.work, "again.bin")
        self.assertEqual(pack(app, "os.py", again, "--frames", "1").returncode, 0)
        with open(again, "rb") as f:
            self.assertEqual(f.read(), block, "the same input gives the same bytes")

        # By default the archive lies in a frame for every 16 MiB, at most 8, and in one above
        # 128 MiB: read in turn by the zstd tool, they are the archive of one frame.
        launcher = os.path.join(self.work, "launcher")
        self.assertEqual(pack(app, "os.py", launcher, target="linux-x64").returncode, 0)
        with open(launcher, "rb") as f:
            image = f.read()
        _, indexed, table = read_index(image)
        self.assertEqual(len(entries), len(indexed))
        frames = 1 if len(archive) > 128 << 20 else min(8, max(1, len(archive) // (16 << 20)))
        cuts = expected_frames(indexed, frames)
        self.assertEqual([(frame[1], frame[2]) for frame in table], cuts if len(cuts) > 1 else [])
        if len(cuts) > 1:
            alone = os.path.join(self.work, "default.bin")
            self.assertEqual(pack(app, "os.py", alone).returncode, 0)
            with open(alone, "rb") as f:
                framed = f.read()
            self.assertEqual(image.count(framed), 1, "the launcher carries the block as packed alone")
            self.assertEqual(b"".join(decoded_frames(framed, [frame[0] for frame in table], self.work)), archive)

    def test_damaged_blocks_are_refused_by_the_reader(self):
        app = os.path.join(self.work, "app")
        os.makedirs(app)
        with open(os.path.join(app, "main"), "wb") as f:
            f.write(os.urandom(5000))
        out = os.path.join(self.work, "block.bin")
        self.assertEqual(pack(app, "main", out).returncode, 0)
        with open(out, "rb") as f:
            block = f.read()
        frame = frame_of(block)
        damaged = {
            "no magic": b"XYZ" + block[3:],
            "wrong trailer": block[:-8] + (len(block)).to_bytes(8, "little"),
            "truncated frame": b"ZVQ" + frame[: len(frame) // 2] + (len(frame) // 2 + 3).to_bytes(8, "little"),
            "contents changed": block[:40] + bytes([block[40] ^ 1]) + block[41:],
        }
        for name, data in damaged.items():
            with self.subTest(name):
                path = os.path.join(self.work, "damaged.bin")
                with open(path, "wb") as f:
                    f.write(data)
                result = subprocess.run([PACKER, "--list", path], capture_output=True, text=True)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"zorvel-pack: {path}: damaged block: ", result.stderr)

    def test_damaged_section_headers_of_a_linux_launcher_are_refused_by_the_reader(self):
        app = os.path.join(self.work, "app")
        os.makedirs(app)
        with open(os.path.join(app, "main"), "wb") as f:
            f.write(b"x")
        launcher = os.path.join(self.work, "launcher")
        result = pack(app, "main", launcher, "--target", "linux-x64")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(launcher, "rb") as f:
            good = f.read()
        table, = struct.unpack_from("<Q", good, 0x28)
        count, names_index = struct.unpack_from("<HH", good, 0x3C)
        names_at, names_size = struct.unpack_from("<QQ", good, table + 64 * names_index + 24)
        names = good[names_at:names_at + names_size]
        header = next(table + 64 * i for i in range(count)
                      if names[struct.unpack_from("<I", good, table + 64 * i)[0]:].startswith(b".zvdata\0"))

        def damaged(kind, offset, size):
            data = bytearray(good)
            struct.pack_into("<I", data, header + 4, kind)
            struct.pack_into("<QQ", data, header + 24, offset, size)
            return bytes(data)
        cases = {
            # Section contents that would end past zero once added up.
            "offset near 2**64": (damaged(1, 2**64 - 0x100, 0x200), "not a launcher: section .zvdata lies outside the file"),
            # No contents in the file, so the range was not checked when the image was read.
            "no file contents, far away": (damaged(8, 1 << 40, 0x200), "damaged .zvdata section"),
        }
        for name, (data, fragment) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.work, "damaged")
                with open(path, "wb") as f:
                    f.write(data)
                result = subprocess.run([PACKER, "--list", path], capture_output=True, text=True)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"zorvel-pack: {path}: {fragment}", result.stderr)


class Refusals(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorvel-packer-")
        self.app = os.path.join(self.work, "app")
        os.makedirs(self.app)
        self.write("main.exe", b"program")
        self.out = os.path.join(self.work, "out.bin")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def write(self, name, contents=b"x"):
        path = os.path.join(os.fsencode(self.app), os.fsencode(name) if isinstance(name, str) else name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(contents)
        return path

    def assertRefused(self, main, fragment, culprit=None):
        result = pack(self.app, main, self.out)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(fragment, result.stderr)
        if culprit:
            self.assertIn(culprit, result.stderr, "the message names the file")
        self.assertFalse(os.path.exists(self.out), "no output is written")
        self.assertFalse(os.path.exists(self.out + ".partial"))

    def test_each_kind_of_bad_input(self):
        cases = [
            ("missing directory", lambda: shutil.rmtree(self.app), "main.exe", "not a directory that can be read"),
            ("missing main file", lambda: None, "nope.exe", "the main file is not a file inside"),
            ("main outside", lambda: None, "../main.exe", "must be a path relative to the application directory"),
            ("absolute main", lambda: None, "/bin/sh", "must be a path relative to the application directory"),
            ("main is a folder", lambda: self.write("folder/x"), "folder", "the main file is not a file inside"),
            ("colon", lambda: self.write("a:b.txt"), "main.exe", "holds ':'"),
            ("control character", lambda: self.write("bell\x07.txt"), "main.exe", "control character"),
            ("backslash", lambda: self.write("back\\slash"), "main.exe", "holds '\\'"),
            ("not UTF-8", lambda: self.write(b"\xff\xfe.txt"), "main.exe", "not valid UTF-8"),
            ("name too long", lambda: self.write("/".join(["d" * 250] * 4) + "/" + "f" * 30), "main.exe",
             "longer than 1023 UTF-16 units"),
            ("link outside", lambda: os.symlink("/etc/passwd", os.path.join(self.app, "passwd")), "main.exe",
             "symbolic link leads outside"),
            ("dangling link", lambda: os.symlink("nowhere", os.path.join(self.app, "dangling")), "main.exe",
             "symbolic link leads outside the application directory, or nowhere"),
            ("pipe", lambda: os.mkfifo(os.path.join(self.app, "pipe")), "main.exe", "not a regular file"),
            ("device name", lambda: self.write("lib/nul.txt"), "main.exe", "Windows takes for a device"),
            ("trailing dot", lambda: self.write("lib./a"), "main.exe", "ends in a dot or a blank"),
        ]
        for name, prepare, main, fragment in cases:
            with self.subTest(name):
                shutil.rmtree(self.app, ignore_errors=True)
                os.makedirs(self.app)
                self.write("main.exe", b"program")
                prepare()
                self.assertRefused(main, fragment)

    def block_with_names(self, *names):
        path = os.path.join(self.work, "hostile.block")
        with open(path, "wb") as f:
            f.write(block_of(zstd_frame(archive_of((name, b"x") for name in names), window_log=None)))
        return path

    def test_a_block_placed_as_it_stands_is_held_to_the_name_rule(self):
        stub = STUB["linux-x64"]
        for name, fragment in (("../escape.txt", "holds '/'"), ("sub\\..\\..\\escape2.txt", 'a ".." component'),
                               ("tty\x1b[2J.txt", "control character")):
            with self.subTest(name):
                block = self.block_with_names("app", name)
                result = subprocess.run([PACKER, "--block", block, "--target", "linux-x64", "--out", self.out,
                                         "--stub", stub], capture_output=True, text=True, errors="replace")
                self.assertNotEqual(result.returncode, 0)
                shown = name.replace("\x1b", "\\x1b")
                self.assertIn(f'{block}: archive name "{shown}" ', result.stderr)
                self.assertIn(fragment, result.stderr)
                self.assertNotIn("\x1b", result.stderr, "a control character reaches the terminal")
                self.assertFalse(os.path.exists(self.out), "no output is written")

                listed = subprocess.run([PACKER, "--list", block], capture_output=True, text=True, errors="replace")
                self.assertNotEqual(listed.returncode, 0)
                self.assertIn(f"{shown}\t1\t", listed.stdout, "the bad name is still listed")
                self.assertIn("app\t1\t", listed.stdout)
                self.assertNotIn("\x1b", listed.stdout + listed.stderr)
                self.assertIn("holds names a launcher refuses to unpack", listed.stderr)
        good = self.block_with_names("app", "sub\\lib.so")
        result = subprocess.run([PACKER, "--block", good, "--target", "linux-x64", "--out", self.out, "--stub", stub],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_links_inside_are_followed_and_empty_folders_noted(self):
        self.write("lib/real.dll", b"library")
        os.symlink("real.dll", os.path.join(self.app, "lib", "alias.dll"))
        os.makedirs(os.path.join(self.app, "empty"))
        result = pack(self.app, "main.exe", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("empty directory left out", result.stderr)
        self.assertIn(os.path.join(self.app, "empty"), result.stderr)
        listing = subprocess.run([PACKER, "--list", self.out], capture_output=True, text=True).stdout
        self.assertIn("lib\\alias.dll\t7\t", listing)

    def test_help_lists_every_option_the_parser_takes(self):
        result = subprocess.run([PACKER, "--help"], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("usage: zorvel-pack", result.stdout)
        listed = re.findall(r"^  (--?[a-z-]+)( \S+)?", result.stdout, re.M)
        flags = [flag for flag, _ in listed]
        for expected in ("--app", "--block", "--list", "--verify", "--extract", "--to", "--level", "--arg", "--env",
                         "--keep-old-versions", "--console", "--packer-version", "--help"):
            self.assertIn(expected, flags)
        # Each option listed is one the parser knows, with a value where the listing shows one.
        for flag, value in listed:
            with self.subTest(flag=flag):
                arguments = [flag, "x"] if value else [flag]
                status = subprocess.run([PACKER] + arguments, capture_output=True, text=True)
                self.assertNotIn("unknown option", status.stderr)
                self.assertNotIn("needs a value", status.stderr)
        version = subprocess.run([PACKER, "--packer-version"], capture_output=True, text=True)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertRegex(version.stdout, r"^zorvel-pack \S+\n$")

    def test_every_command_refuses_an_option_it_does_not_take(self):
        cases = ((["--list", self.out, "--app", "nowhere"], "--app does not go with --list"),
                 (["--list", self.out, "--to", "x"], "--to does not go with --list"),
                 (["--verify", self.out, "--app", "nowhere"], "--app does not go with --verify"),
                 (["--extract", self.out, "--to", "x", "--level", "3"], "--level does not go with --extract"),
                 (["--app", self.app, "--main", "main.exe", "--out", self.out, "--to", "x"], "--to does not go with packing"),
                 (["--list", self.out, "--verify", self.out], "give one of --list, --verify and --extract"))
        for arguments, fragment in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([PACKER] + arguments, capture_output=True, text=True)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn("zorvel-pack: " + fragment + "\n", result.stderr)
                self.assertEqual(result.stdout, "")
        # A value joined to its option is the same value.
        joined = subprocess.run([PACKER, "--app=" + self.app, "--main=main.exe", "--out=" + self.out, "--level=3"],
                                capture_output=True, text=True)
        self.assertEqual(joined.returncode, 0, joined.stderr)
        self.assertIn("level 3", joined.stdout)

    def test_options_of_commands_that_do_not_take_them_are_refused_alike(self):
        """One case for each option that a command does not take: the same message, exit code 2,
        nothing written, whichever command and option."""
        help_text = subprocess.run([PACKER, "--help"], capture_output=True, text=True).stdout
        table = packer_table(help_text)
        block = os.path.join(self.work, "given.block")
        self.assertEqual(pack(self.app, "main.exe", block).returncode, 0)
        commands = {"packing": ["--app", self.app, "--main", "main.exe", "--out", self.out],
                    "--block": ["--block", block, "--target", "linux-x64", "--out", self.out],
                    "--list": ["--list", block], "--verify": ["--verify", block],
                    "--extract": ["--extract", block, "--to", os.path.join(self.work, "into")]}
        taken = {"packing": {"--app", "--main", "--target", "--out", "--level", "--threads", "--frames"},
                 "--block": {"--block", "--target", "--out", "--level", "--threads", "--frames"}, "--list": {"--list"},
                 "--verify": {"--verify"},
                 "--extract": {"--extract", "--to"}}
        launcher_only = {flag for flag in table if flag not in ("--app", "--main", "--block", "--level", "--threads",
                                                                "--frames", "--list", "--verify", "--extract", "--to", "--help",
                                                                "-h", "--packer-version")}
        for command, line in commands.items():
            for flag, value in table.items():
                goes = (flag in taken[command] or flag in ("--help", "-h", "--packer-version") or
                        (command in ("packing", "--block") and flag in launcher_only))
                if goes or flag in ("--list", "--verify", "--extract"):
                    continue
                with self.subTest(command=command, option=flag):
                    result = subprocess.run([PACKER] + line + ([flag, "x"] if value else [flag]),
                                            capture_output=True, text=True)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    # --block makes a packing line one that places a block, which takes no --app.
                    expected = "--app does not go with --block" if (command, flag) == ("packing", "--block") else \
                        f"{flag} does not go with {command}"
                    self.assertIn(f"zorvel-pack: {expected}\n", result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertFalse(os.path.exists(self.out))
                    self.assertFalse(os.path.exists(os.path.join(self.work, "into")))

    def test_the_readme_and_the_script_name_the_options_of_the_table(self):
        help_text = subprocess.run([PACKER, "--help"], capture_output=True, text=True).stdout
        table = packer_table(help_text)
        documented = [flag for flag in table if flag != "-h"]  # -h is --help's short form
        script = subprocess.run([os.path.join(ROOT, "zorvel"), "help"], capture_output=True, text=True).stdout
        pack_lines = [line for line in script.splitlines() if re.match(r"\s*(\./zorvel pack|\[)", line)]
        named = options_named("\n".join(pack_lines), table)
        for flag, value in named:
            with self.subTest(usage="./zorvel help", option=flag):
                self.assertIn(flag, table, "an option the packer does not take")
                if value != "...":
                    self.assertEqual(value, table[flag], "the value as the table names it")
        self.assertEqual(sorted(set(documented) - {flag for flag, _ in named}), [], "left out of ./zorvel help")
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        lines, continued = [], False
        for block in re.findall(r"^```\n(.*?)^```", readme, re.M | re.S):
            for line in block.splitlines():
                if line.startswith("zorvel-pack ") or continued:
                    lines.append(line)
                continued = (line.startswith("zorvel-pack ") or continued) and line.rstrip().endswith(("\\", "^"))
        for flag, value in options_named("\n".join(lines), table):
            with self.subTest(usage="README.md", option=flag):
                self.assertIn(flag, table, "an option the packer does not take")
                self.assertEqual(value is not None, table[flag] is not None, "a value where the table takes one")
        mentioned = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", readme))
        self.assertEqual(sorted(set(documented) - mentioned), [], "left out of README.md")

    def test_the_zorvel_script_passes_the_line_on_unchanged(self):
        """./zorvel pack asks for nothing the packer does not ask for, and adds only the stub
        of the tree's build for --target, also when the target is joined to its option."""
        script = [os.path.join(ROOT, "zorvel"), "pack"]
        packer_help = subprocess.run([PACKER, "--help"], capture_output=True, text=True)
        script_help = subprocess.run(script + ["--help"], capture_output=True, text=True)
        self.assertEqual((script_help.returncode, script_help.stdout), (0, packer_help.stdout))
        block = os.path.join(self.work, "alone.block")
        result = subprocess.run(script + ["--app", self.app, "--main", "main.exe", "--out", block, "--level", "1"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("level 1", result.stdout)
        cases = ((["--block", block, "--target", "linux-x64", "--out", self.out, "--level", "3"], 0,
                  "zorvel-pack: warning: --level and --threads are not used with --block: "),
                 (["--list", block, "--app", "nowhere"], 2, "zorvel-pack: --app does not go with --list\n"),
                 (["--block", block, "--target=windows-x64", "--out", self.out], 0, ""),
                 (["--block", block, "--product", "--target", "--target", "linux-x64", "--out", self.out], 0, ""))
        for arguments, status, fragment in cases:
            with self.subTest(arguments=arguments):
                if os.path.exists(self.out):
                    os.remove(self.out)
                result = subprocess.run(script + arguments, capture_output=True, text=True)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(fragment, result.stderr)
                self.assertEqual(os.path.exists(self.out), status == 0)

    def test_usage_errors(self):
        cases = ((["--app", self.app], "--app, --main and --out are all needed"),
                 ([], "--app, --main and --out are all needed"),
                 (["--level", "99"], "--level takes a whole number"),
                 (["--bogus", "1"], "unknown option --bogus"),
                 (["--app", self.app, "--main", "main.exe", "--out", self.out, "--bogus"], "unknown option --bogus"),
                 (["--app", self.app, "--main", "main.exe", "--out", self.out, "stray"], "unknown option stray"),
                 (["--app", self.app, "--main", "main.exe", "--out"], "--out needs a value"),
                 (["--app", self.app, "--main", "main.exe", "--out", self.out, "--level"], "--level needs a value"),
                 (["--list"], "--list needs a value"),
                 (["--threads"], "--threads needs a value"),
                 (["--frames"], "--frames needs a value"),
                 (["--frames", "0"], "--frames takes a whole number from 1 to 4096"),
                 (["--frames", "4097"], "--frames takes a whole number from 1 to 4096"),
                 (["--frames", "-2"], "--frames takes a whole number from 1 to 4096"),
                 (["--frames", "2x"], "--frames takes a whole number from 1 to 4096"),
                 (["--app", self.app, "--main", "main.exe", "--out", self.out, "--frames", ""],
                  "--frames takes a whole number from 1 to 4096"))
        for arguments, fragment in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([PACKER] + arguments, capture_output=True, text=True)
                self.assertEqual(result.returncode, 2)
                self.assertIn(fragment, result.stderr)
                self.assertIn("usage: zorvel-pack", result.stderr)
                self.assertEqual(result.stdout, "", "nothing packed, nothing reported as done")
                self.assertFalse(os.path.exists(self.out))
        result = subprocess.run([os.path.join(ROOT, "zorvel"), "tset"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2, "a mistyped command fails the script that typed it")
        self.assertIn("unknown command 'tset'", result.stderr)
        self.assertIn("usage:", result.stderr)


    def test_a_windows_main_program_that_is_no_windows_program_is_refused(self):
        with open(os.path.join(ROOT, "build", "windows-x64", "tests", "zorvel-testapp.exe"), "rb") as f:
            program = f.read()
        pe = struct.unpack_from("<I", program, 0x3C)[0]

        def patched(offset, value):
            data = bytearray(program)
            struct.pack_into("<H", data, offset, value)
            return bytes(data)
        characteristics = struct.unpack_from("<H", program, pe + 4 + 18)[0]
        with open(os.path.join(ROOT, "build", "windows-x64", "tests", "planted.dll"), "rb") as f:
            library = f.read()
        with open(os.path.join(ROOT, "build", "linux-x64", "tests", "zorvel-testapp"), "rb") as f:
            linux_program = f.read()
        cases = (
            ("run.cmd", b"@echo off\r\nnode app\\main.js %*\r\n", "a batch file, which Windows runs through cmd.exe"),
            ("Start.BAT", program, "a batch file"),
            ("run.sh", b"#!/bin/sh\nexec node main.js\n", "a script (it begins with #!)"),
            ("main.exe", b"program", "not a Windows executable (no MZ header)"),
            ("linux.exe", linux_program, "not a Windows executable (no MZ header)"),
            ("library.exe", library, "a library (DLL)"),
            ("arm.exe", patched(pe + 4, 0xAA64), "a program for another machine (0xAA64), which Windows x64 does not run"),
            ("driver.exe", patched(pe + 24 + 68, 1), "an image of subsystem 1 (a driver, an EFI image or the like)"),
            ("object.exe", patched(pe + 4 + 18, characteristics & ~0x0002), "a PE image that is not marked executable"),
        )
        for name, contents, fragment in cases:
            with self.subTest(name=name):
                self.write(name, contents)
                result = pack(self.app, name, self.out, target="windows-x64")
                self.assertEqual(result.returncode, 1, result.stderr)
                path = os.path.join(self.app, name)
                self.assertIn(f"zorvel-pack: {path}: not a Windows program: {fragment}", result.stderr)
                self.assertIn('give the interpreter as --main and the script as a fixed argument: '
                              '--main node.exe --arg "{BUILD_DIR}\\app\\main.js"\n', result.stderr)
                self.assertFalse(os.path.exists(self.out))
        self.write("program.exe", program)
        result = pack(self.app, "program.exe", self.out, target="windows-x64")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.write("script.cmd", b"@echo off\r\n")
        result = pack(self.app, "script.cmd", self.out, "--target", "linux-x64")
        self.assertEqual(result.returncode, 0, "any file is a Linux launcher's to run: " + result.stderr)

    def test_fixed_arguments_and_variables_are_checked(self):
        folders = "{BUILD_DIR}" * 4
        cases = (
            (["--env", "=x"], "--env \"=x\": has no name before its '='"),
            (["--env", "NAME"], "--env \"NAME\": must be NAME=VALUE"),
            (["--env", "BELL\x07=1"], "has a control character in its name"),
            (["--env", "ZORVEL_ONEFILE_CACHE_DIR=/x"], "names a variable of the launcher's own (ZORVEL_...)"),
            (["--env", "Zorvel_x=1"], "names a variable of the launcher's own (ZORVEL_...)"),
            (["--env", "Path=a", "--env", "PATH=b"], "--env \"PATH=b\": sets Path again"),
            (["--env", "X=" + "{BUILD_DIR}" * 9], "--env X: its value may take 36855 UTF-16 units"),
            (["--arg", "x" * 32768], "is longer than the 32767 UTF-16 units a command line holds"),
            (["--arg", folders, "--arg", folders], "--arg: the fixed arguments may take 36863 UTF-16 units"),
        )
        for extra, fragment in cases:
            with self.subTest(extra=[e[:40] for e in extra]):
                result = pack(self.app, "main.exe", self.out, "--target", "linux-x64", *extra)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(fragment, result.stderr)
                self.assertFalse(os.path.exists(self.out))
        result = pack(self.app, "main.exe", self.out, "--arg", "x")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--arg and --env need --target", result.stderr)
        fits = pack(self.app, "main.exe", self.out, "--target", "linux-x64", "--arg", folders, "--arg", "",
                    "--env", "EMPTY=", "--env", "X=" + "{BUILD_DIR}" * 8)
        self.assertEqual(fits.returncode, 0, fits.stderr)

    def test_specs_in_folders_every_account_can_write_are_warned_about(self):
        cases = (
            ("linux-x64", "{TEMP}/zv/{VERSION}", True),
            ("linux-x64", "/var/tmp/zv", True),
            ("windows-x64", "C:\\Users\\Public\\zv", True),
            ("windows-x64", "{TEMP}\\zv\\{VERSION}", False),  # the user's own on Windows
            ("linux-x64", "{CACHE_DIR}/zv/{VERSION}", False),
            ("linux-x64", "/tmpfolder/zv", False),
        )
        for target, spec, warned in cases:
            with self.subTest(spec=spec):
                if target == "windows-x64":  # a Windows launcher's main program is a Windows program
                    shutil.copy(os.path.join(ROOT, "build", target, "tests", "zorvel-testapp.exe"),
                                os.path.join(self.app, "main.exe"))
                result = pack(self.app, "main.exe", self.out, "--spec", spec, target=target)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual("warning: --spec" in result.stderr, warned, result.stderr)
                self.assertTrue(os.path.exists(self.out), "a warning does not refuse")
                os.remove(self.out)


class Frames(unittest.TestCase):
    """An archive in several zstd frames: cut at equal shares of the archive, inside entries
    too, each later frame referring to the archive's first bytes, its table in the index, and
    read back by every command as one archive."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorvel-packer-")
        self.app = os.path.join(self.work, "app")
        with open(os.path.join(ROOT, "build", "linux-x64", "tests", "zorvel-testapp"), "rb") as f:
            program = f.read()
        text = b"".join(b"line %d of a text that repeats itself\n" % i for i in range(30000))
        # The test application first, and its copy last: a later frame that only the first
        # frame's output makes small.
        self.files = {"main": program, "data/noise.bin": os.urandom(1 << 20), "data/text.txt": text,
                      "data/tiny.txt": b"tiny", "zz/main-copy": program}
        for name, contents in self.files.items():
            os.makedirs(os.path.dirname(os.path.join(self.app, name)), exist_ok=True)
            with open(os.path.join(self.app, name), "wb") as f:
                f.write(contents)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def packed(self, name, *extra, app=None, target=None):
        out = os.path.join(self.work, name)
        result = pack(app or self.app, "main", out, *extra, target=target)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, "rb") as f:
            return out, f.read()

    def packer(self, *arguments, status=0):
        result = subprocess.run([PACKER] + list(arguments), capture_output=True, text=True)
        self.assertEqual(result.returncode, status, result.stderr)
        return result

    def test_frames_hold_the_archive_of_one_frame(self):
        one_path, one = self.packed("one.block", "--frames", "1")
        _, default = self.packed("default.block")
        self.assertEqual(default, one, "a small archive stays in one frame by default, as it always was")
        self.assertIsNone(shared_prefix_length(one))
        archive, = decoded_frames(one, [3], self.work)
        listing = self.packer("--list", one_path).stdout.splitlines()
        _, one_launcher = self.packed("one", "--frames", "1", target="linux-x64")
        version, entries, table = read_index(one_launcher)
        self.assertEqual((version, table), (1, []))
        starts, length = entry_starts(entries)
        self.assertEqual(len(archive), length)
        for frames in ("2", "3", "5", "40"):
            with self.subTest(frames=frames):
                block_path, block = self.packed("framed-alone.block", "--frames", frames)
                launcher_path, launcher = self.packed("framed", "--frames", frames, target="linux-x64")
                self.assertEqual(launcher.count(block), 1, "the launcher carries the block as packed alone")
                cuts = expected_frames(entries, int(frames))
                self.assertEqual(len(cuts), int(frames), "as many frames as asked for: frames start inside entries")
                version, framed_entries, table = read_index(launcher)
                self.assertEqual((version, framed_entries), (2, entries))
                self.assertEqual([(frame[1], frame[2]) for frame in table], cuts, "frames start where the rule says")
                self.assertEqual(table[0][0], 3 + len(shared_prefix_marker(0)))
                self.assertEqual(shared_prefix_length(block), min(table[1][1], SHARED_PREFIX_MOST),
                                 "later frames share the archive's first bytes")
                for block_offset, _, _ in table:
                    self.assertEqual(block[block_offset:block_offset + 4], ZSTD_MAGIC, "a frame starts there")
                outputs = decoded_frames(block, [frame[0] for frame in table], self.work)
                self.assertEqual(b"".join(outputs), archive, "the frames in turn are the archive of one frame")
                # The copy of the test application lies in the last frame, which cannot be
                # decoded without the first frame's output.
                last = subprocess.run(["zstd", "-d", "-q", "-c"], input=block[table[-1][0]:len(block) - 8],
                                      capture_output=True)
                self.assertNotEqual(last.returncode, 0, "the last frame refers to the first's output")

                framed_listing = self.packer("--list", block_path).stdout.splitlines()
                self.assertEqual(framed_listing[:-1], listing)
                self.assertEqual(framed_listing[-1], f"frames: {len(cuts)}, each after the first refers to the "
                                 "first's output")
                for path in (block_path, launcher_path):
                    self.assertIn("verified", self.packer("--verify", path).stdout)
                into = os.path.join(self.work, "extracted-" + frames)
                self.packer("--extract", launcher_path, "--to", into)
                for name, contents in self.files.items():
                    with open(os.path.join(into, name), "rb") as f:
                        self.assertEqual(f.read(), contents, name)
                placed = os.path.join(self.work, "placed")
                result = pack(None, None, placed, "--block", block_path, target="linux-x64")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("(no index: a block placed as it stands)", self.packer("--verify", placed).stdout)

    def test_the_same_options_give_the_same_bytes_whatever_the_threads(self):
        _, first = self.packed("first.block", "--frames", "3", "--threads", "1")
        for threads in ("2", "3", "7"):
            with self.subTest(threads=threads):
                self.assertEqual(self.packed("again.block", "--frames", "3", "--threads", threads)[1], first)
        path, on_this_thread = self.packed("zero.block", "--frames", "3", "--threads", "0")
        self.assertIn("verified", self.packer("--verify", path).stdout)
        self.assertEqual(self.packer("--list", path).stdout.splitlines()[-1],
                         "frames: 3, each after the first refers to the first's output")

    def test_the_default_count_follows_the_archive_length(self):
        """Files of zeros, most of them holes, so that large archives pack in moments."""
        cases = (("70 MiB", 7, 10, [], 4, True), ("135 MiB", 9, 15, [], 1, False),
                 ("135 MiB in 3 frames", 9, 15, ["--frames", "3"], 3, False))
        for name, count, mebibytes, extra, frames, shared in cases:
            with self.subTest(name):
                app = os.path.join(self.work, "zeros")
                shutil.rmtree(app, ignore_errors=True)
                os.makedirs(app)
                for i in range(count):
                    with open(os.path.join(app, "main" if i == 0 else f"part{i}"), "wb") as f:
                        f.truncate(mebibytes << 20)
                path, launcher = self.packed("zeros-launcher", "--level", "1", *extra, app=app, target="linux-x64")
                version, entries, table = read_index(launcher)
                self.assertEqual(len(table), frames if frames > 1 else 0)
                self.assertEqual(version, 2 if frames > 1 else 1)
                self.assertEqual(shared_block_start(launcher) is not None, shared)
                if frames > 1:
                    self.assertEqual([(frame[1], frame[2]) for frame in table], expected_frames(entries, frames))
                    said = "each after the first refers to the first's output" if shared else "each on its own"
                    self.assertEqual(self.packer("--list", path).stdout.splitlines()[-1], f"frames: {frames}, {said}")
                self.assertIn("verified", self.packer("--verify", path).stdout)

    def test_a_damaged_later_frame_is_named(self):
        path, block = self.packed("framed-alone.block", "--frames", "3")
        launcher_path, launcher = self.packed("framed", "--frames", "3", target="linux-x64")
        _, _, table = read_index(launcher)
        later = table[1][0]
        middle = (table[1][0] + table[2][0]) // 2
        cases = (("magic of a later frame", later, r"damaged (frame|block): the archive ends inside "),
                 ("a byte inside a later frame", middle,
                  r"(damaged (frame|block): |the CRC-32 of \S+ does not match its contents)"))
        for name, at, fragment in cases:
            for kind, good in (("block", block), ("launcher", launcher)):
                with self.subTest(name, kind=kind):
                    offset = at if kind == "block" else launcher.index(block) + at
                    damaged = os.path.join(self.work, "damaged-" + kind)
                    with open(damaged, "wb") as f:
                        f.write(good[:offset] + bytes([good[offset] ^ 0x55]) + good[offset + 1:])
                    for command in ("--list", "--verify"):
                        result = self.packer(command, damaged, status=1)
                        self.assertRegex(result.stderr, f"zorvel-pack: {re.escape(damaged)}: {fragment}")

    def test_a_prefix_that_readers_cannot_keep_is_refused(self):
        """A block whose marker names a shared prefix longer than the 128 MiB that readers keep,
        or longer than what the first frame gives."""
        pieces = [archive_of([("main", b"first piece " * 10)])[:-2], archive_of([("lib", b"second piece")])]
        good = frames_block(pieces, self.work, sharing=True)
        longer = len(pieces[0]) + 1
        cases = (("longer than readers keep", (128 << 20) + 1,
                  "the prefix that the frames after the first refer to is longer than 128.0 MiB"),
                 ("longer than the first frame", longer,
                  f"the first frame gives {len(pieces[0])} bytes, fewer than the {longer} of the prefix"))
        for name, length, fragment in cases:
            path = os.path.join(self.work, "prefix.block")
            with open(path, "wb") as f:
                f.write(good[:3] + shared_prefix_marker(length) + good[23:])
            for command in ("--list", "--verify"):
                with self.subTest(name, command=command):
                    result = self.packer(command, path, status=1)
                    self.assertIn(f"zorvel-pack: {path}: damaged ", result.stderr)
                    self.assertIn(fragment, result.stderr)
        with open(path, "wb") as f:
            f.write(good)
        self.assertIn("verified", self.packer("--verify", path).stdout)

    def test_frames_with_a_block_placed_as_it_stands_are_warned_about(self):
        block, _ = self.packed("alone.block")
        result = subprocess.run([PACKER, "--block", block, "--target", "linux-x64", "--out", os.path.join(self.work, "l"),
                                 "--stub", STUB["linux-x64"], "--frames", "2"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("zorvel-pack: warning: --frames is not used with --block: the block is placed as it stands",
                      result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
