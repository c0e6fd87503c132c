"""Launcher images written by the packer from the prebuilt stubs, read back with tools that
are not ours (objdump, readelf, wrestool, osslsigncode), run, damaged and refused; and the
Windows packer under Wine and the arm64 packer under qemu giving the same bytes as the Linux
x86-64 one, for every target."""
import atexit
import itertools
import ntpath
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import (EXE_SUFFIX, WINE, Report, make_application, run, testapp_path, use_own_wine_prefix,  # noqa: E402
                            wine_environment)
from packing import (ARM64_PACKER, ARM64_REASON, ARM64_RUNS, PACKER, PACKERS, STUB, WINDOWS_PACKER,  # noqa: E402
                     pack, shared_block_start)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN = {"linux-x64": "app", "linux-arm64": "app", "windows-x64": "app.exe"}
# Every target: each packer that runs here writes each (the arm64 one under qemu-user).
TARGETS = ("linux-x64", "linux-arm64", "windows-x64")
if not ARM64_RUNS:
    print(f"images: arm64 launchers and the arm64 packer are not run: {ARM64_REASON}", file=sys.stderr)
OBJDUMP = "x86_64-w64-mingw32-objdump"
HEADER_MESSAGE = b"Error, couldn't find attached data header."
# The Windows launchers unpack into {CACHE_DIR}, the Wine prefix's AppData: a prefix of this run's own.
use_own_wine_prefix()
_TESTAPP_OBJECT = None  # the test application compiled for programs built with resources


def tool(*command):
    return subprocess.run(list(command), capture_output=True, text=True, check=True).stdout


def pe_checksum(data, field):
    """The PE checksum as the format defines it: 16-bit words summed with end-around carry,
    the checksum field counted as zero, plus the file's length."""
    length = len(data)
    data = data[:field] + b"\0\0\0\0" + data[field + 4:] + b"\0" * (length % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + length) & 0xFFFFFFFF


def pe_directory_field(data, index):
    """The file offset of data directory `index` of a PE32+ image."""
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    return optional + 112 + 8 * index


def pe_sections(path):
    """name -> (size, file offset, flags text) as objdump reads the section table."""
    found, lines = {}, tool(OBJDUMP, "-h", path).splitlines()
    for i, line in enumerate(lines):
        parts = line.split()
        if len(parts) == 7 and parts[0].isdigit():
            found[parts[1]] = (int(parts[2], 16), int(parts[5], 16), lines[i + 1].strip())
    return found


def elf_sections(path):
    """name -> (type, file offset, size, flags) as readelf reads the section headers."""
    found = {}
    for line in tool("readelf", "-SW", path).splitlines():
        if not re.match(r"\s*\[\s*\d+\]", line):
            continue
        fields = line.split("]", 1)[1].split()
        if len(fields) < 9:
            continue  # the null section has no name
        name, kind, _, offset, size, _ = fields[:6]
        flags = fields[6] if len(fields) == 10 else ""
        found[name] = (kind, int(offset, 16), int(size, 16), flags)
    return found


def icon_file(images):
    """An .ico of (width, height, data) images."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, height, data in images:
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in images)


def bitmap_image(size, colour):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + bytes(colour) * (size * size) + b"\0" * (((size + 31) // 32) * 4 * size)


def wrestool_raw(path, kind, name=None):
    """One resource's bytes as wrestool reads them; empty when there is none."""
    command = ["wrestool", "-x", "--raw", f"--type={kind}"] + ([f"--name={name}"] if name is not None else []) + [path]
    return subprocess.run(command, capture_output=True, check=True).stdout


def icon_group_as_ico(path, out):
    """The image's first icon group, written by wrestool as an .ico: the same bytes for the
    same images, whatever the images are numbered in the two files."""
    subprocess.run(["wrestool", "-x", "--type=14", "-o", out, path], check=True)
    with open(out, "rb") as f:
        return f.read()


def version_texts(version):
    """The strings of a version resource's first string table, and the fixed part's file and
    product versions as "A.B.C.D"."""
    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", version, at)
        key_end = at + 6
        while version[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = version[at + 6:key_end].decode("utf-16-le")
        value_at = -(-(key_end + 2) // 4) * 4
        children_at = -(-(value_at + (2 * value_length if kind == 1 else value_length)) // 4) * 4
        return key, value_at, children_at, at + length

    def children(at, end):
        while at + 6 <= end:
            found = node(at)
            yield found
            at = -(-found[3] // 4) * 4

    _, fixed, first_child, end = node(0)
    parts = struct.unpack_from("<IIII", version, fixed + 8)
    words = ["%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
             for high, low in (parts[0:2], parts[2:4])]
    texts = {}
    for key, _, block_children, block_end in children(first_child, end):
        if key == "StringFileInfo":
            _, _, table_children, table_end = next(children(block_children, block_end))
            for name, value_at, _, string_end in children(table_children, table_end):
                texts[name] = version[value_at:string_end].decode("utf-16-le").split("\0")[0]
    return texts, words


def pe_resource_place(data):
    """The resource directory's file offset, and the function that turns an address in the
    image into a file offset."""
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H", data, nt + 6)[0], struct.unpack_from("<H", data, nt + 20)[0]
    sections = []
    for i in range(count):
        at = nt + 24 + optional_size + 40 * i
        _, rva, _, raw = struct.unpack_from("<IIII", data, at + 8)
        sections.append((rva, raw))

    def offset_of(address):
        rva, raw = max(s for s in sections if s[0] <= address)
        return raw + address - rva
    rsrc_rva = struct.unpack_from("<I", data, pe_directory_field(data, 2))[0]
    return offset_of(rsrc_rva), offset_of


def resource_entry_at(data, tree, path):
    """The file offset of the directory entry reached by ids along path (type, name, language)
    from the root at tree; each id None for the first entry."""
    directory = tree
    entry = None
    for wanted in path:
        named, numbered = struct.unpack_from("<HH", data, directory + 12)
        entries = [directory + 16 + 8 * i for i in range(named + numbered)]
        entry = next(e for e in entries if wanted is None or struct.unpack_from("<I", data, e)[0] == wanted)
        directory = tree + (struct.unpack_from("<I", data, entry + 4)[0] & 0x7FFFFFFF)
    return entry


IDENTITY_RC = """#pragma code_page(65001)
#include <winver.h>
7 ICON "{icon}"
VS_VERSION_INFO VERSIONINFO
FILEVERSION 21,7,0,0
PRODUCTVERSION 21,7,0,1
FILEFLAGSMASK 0x3f
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "041904b0"
    BEGIN
      VALUE "CompanyName", "Акме"
      VALUE "FileDescription", "Velmorand Standalone Console"
      VALUE "FileVersion", "21.07"
      VALUE "LegalCopyright", "Copyright (C) 2026 Акме"
      VALUE "OriginalFilename", "velmorand.exe"
      VALUE "ProductName", "Velmorand"
      VALUE "ProductVersion", "21.07 beta"
    END
    BLOCK "040904b0"
    BEGIN
      VALUE "ProductName", "Second language"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x419, 1200, 0x409, 1200
  END
END
1 24 "{manifest}"
"""

MANIFEST = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        {element}
      </requestedPrivileges>
    </security>
  </trustInfo>
</assembly>
"""


PNG_IMAGE = bytes.fromhex("89504e470d0a1a0a") + b"\0\0\0\rIHDR" + b"\0" * 40


class Images(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorvel-images-")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ZORVEL_", "TESTAPP_"))}
        self.env["XDG_CACHE_HOME"] = os.path.join(self.work, "cache")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def app(self, target, files=None):
        return make_application(os.path.join(self.work, "app-" + target), testapp_path(target), MAIN[target], files)

    def pack(self, target, out, *extra, app=None, host="linux"):
        """packing.pack of the test application for target (or of app; with app False, extra
        names what is packed) on two threads, by the packer of host."""
        if app is False:
            app = main = None
        else:
            app, main = app or self.app(target), MAIN[target]
        return pack(app, main, out, "--threads", "2", *extra, target=target, host=host)

    def packed(self, target, name, *extra, app=None):
        out = os.path.join(self.work, name)
        status, _, err = self.pack(target, out, *extra, app=app)
        self.assertEqual(status, 0, err)
        return out

    def launch(self, target, launcher, *arguments):
        return run(target, launcher, list(arguments), env=dict(self.env))

    def assertRuns(self, target, launcher):
        if target == "linux-arm64" and not ARM64_RUNS:
            return
        status, out, err = self.launch(target, launcher, "one", "two words")
        self.assertEqual(status, 0, err)
        self.assertEqual(Report(out).arguments[1:], ["one", "two words"])

    # ---- Windows ------------------------------------------------------------------------------

    def test_windows_image_read_back_by_other_tools(self):
        images = [(16, 16, bitmap_image(16, (1, 2, 3, 255))), (32, 32, bitmap_image(32, (9, 8, 7, 255))),
                  (256, 256, PNG_IMAGE)]
        icon = os.path.join(self.work, "three.ico")
        with open(icon, "wb") as f:
            f.write(icon_file(images))
        launcher = self.packed("windows-x64", "custom.exe", "--icon", icon, "--company", "Acme Tools",
                               "--product", "Velmorand Studio", "--version", "2.3.4.5")
        headers = tool(OBJDUMP, "-p", launcher)
        self.assertIn("(Windows GUI)", headers)
        imports = sorted(line.split(":")[1].strip().upper() for line in headers.splitlines() if "DLL Name:" in line)
        self.assertEqual(imports, ["KERNEL32.DLL", "MSVCRT.DLL"])
        self.assertRegex(headers, r"Entry 4 0+ 0+ Security Directory")
        sections = pe_sections(launcher)
        names = list(sections)
        self.assertEqual(names[-2:], [".zvdata", ".rsrc"], "the data and the resources come last")
        for name in (".zvdata", ".rsrc"):
            self.assertEqual(sections[name][2], "CONTENTS, ALLOC, LOAD, READONLY, DATA", name)
            # On a page of the file, so that a loader maps it instead of reading it at each start.
            self.assertEqual(sections[name][1] % 4096, 0, name)
        resource = re.search(r"Entry 2 ([0-9a-f]+) ([0-9a-f]+) Resource Directory \[\.rsrc\]", headers)
        self.assertIsNotNone(resource, "the resource directory points at .rsrc")
        self.assertEqual(int(resource.group(2), 16), sections[".rsrc"][0])

        with open(launcher, "rb") as f:
            data = f.read()
        last = sections[".rsrc"]
        file_alignment = int(re.search(r"FileAlignment\s+([0-9a-f]+)", headers).group(1), 16)
        self.assertEqual(len(data), last[1] + -(-last[0] // file_alignment) * file_alignment,
                         "nothing after the last section")
        section_alignment = int(re.search(r"SectionAlignment\s+([0-9a-f]+)", headers).group(1), 16)
        rsrc_rva = int(resource.group(1), 16)
        size_of_image = int(re.search(r"SizeOfImage\s+([0-9a-f]+)", headers).group(1), 16)
        self.assertEqual(size_of_image, -(-(rsrc_rva + last[0]) // section_alignment) * section_alignment)
        optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
        checksum = int(re.search(r"CheckSum\s+([0-9a-f]+)", headers).group(1), 16)
        self.assertEqual(checksum, pe_checksum(data, optional + 64))

        listing = tool("wrestool", "-l", launcher)
        self.assertEqual(len(re.findall(r"--type=3 ", listing)), 3, listing)
        for number, (_, _, image) in enumerate(images, 1):
            extracted = subprocess.run(["wrestool", "-x", "--raw", "--type=3", f"--name={number}", launcher],
                                       capture_output=True, check=True).stdout
            self.assertEqual(extracted, image, f"icon image {number} as given")
        group = subprocess.run(["wrestool", "-x", "--raw", "--type=14", launcher], capture_output=True, check=True).stdout
        self.assertEqual(struct.unpack_from("<HHH", group), (0, 1, 3))
        self.assertEqual([group[6 + 14 * i] for i in range(3)], [16, 32, 0], "widths; 256 is written as 0")
        # The icon group as an .ico again, read by icotool.
        extracted_ico = os.path.join(self.work, "back.ico")
        subprocess.run(["wrestool", "-x", "--type=14", "-o", extracted_ico, launcher], check=True)
        self.assertIn("--width=32 --height=32", tool("icotool", "-l", extracted_ico))
        version = subprocess.run(["wrestool", "-x", "--raw", "--type=16", launcher], capture_output=True,
                                 check=True).stdout
        self.assertEqual(struct.unpack_from("<I", version, 40)[0], 0xFEEF04BD, "fixed file information")
        self.assertEqual(struct.unpack_from("<IIII", version, 48), (0x20003, 0x40005, 0x20003, 0x40005))
        text = version.decode("utf-16-le", "replace")
        for name, value in (("CompanyName", "Acme Tools"), ("ProductName", "Velmorand Studio"),
                            ("FileDescription", "Velmorand Studio"), ("FileVersion", "2.3.4.5"),
                            ("ProductVersion", "2.3.4.5")):
            self.assertRegex(text, name + "\0+" + re.escape(value) + "\0")
        manifest = subprocess.run(["wrestool", "-x", "--raw", "--type=24", launcher], capture_output=True,
                                  check=True).stdout.decode()
        self.assertIn('requestedExecutionLevel level="asInvoker"', manifest)
        self.assertRuns("windows-x64", launcher)

    def test_resources_match_what_windres_makes_of_the_same_script(self):
        images = [(16, 16, bitmap_image(16, (1, 2, 3, 255))), (48, 48, bitmap_image(48, (4, 5, 6, 128))),
                  (256, 256, PNG_IMAGE)]
        icon = os.path.join(self.work, "three.ico")
        with open(icon, "wb") as f:
            f.write(icon_file(images))
        company, product, version = "Acme \u00c9ditions", "Velmorand Studio", "2.30.4.65535"
        launcher = self.packed("windows-x64", "compared.exe", "--icon", icon, "--company", company,
                               "--product", product, "--version", version)
        script = os.path.join(self.work, "resources.rc")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"""#pragma code_page(65001)
#include <winver.h>
1 ICON "{icon}"
VS_VERSION_INFO VERSIONINFO
FILEVERSION {version.replace(".", ",")}
PRODUCTVERSION {version.replace(".", ",")}
FILEFLAGSMASK 0x3f
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "{company}"
      VALUE "FileDescription", "{product}"
      VALUE "FileVersion", "{version}"
      VALUE "ProductName", "{product}"
      VALUE "ProductVersion", "{version}"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
""")
        compiled = os.path.join(self.work, "resources.res")
        subprocess.run(["x86_64-w64-mingw32-windres", script, "-O", "res", "-o", compiled], check=True)
        with open(compiled, "rb") as f:
            res = f.read()
        expected, at = {}, 0
        while at + 8 <= len(res):
            data_size, header_size = struct.unpack_from("<II", res, at)
            kind, name = struct.unpack_from("<xxHxxH", res, at + 8)
            if data_size:
                expected[(kind, name)] = res[at + header_size:at + header_size + data_size]
            at = -(-(at + header_size + data_size) // 4) * 4
        self.assertEqual(sorted(expected), [(3, 1), (3, 2), (3, 3), (14, 1), (16, 1)])
        for (kind, name), data in expected.items():
            ours = subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", f"--name={name}", launcher],
                                  capture_output=True, check=True).stdout
            self.assertTrue(ours == data, f"resource type {kind} name {name} differs from windres's")

    def test_windows_stub_is_a_stripped_gui_program_without_time_stamp(self):
        headers = tool(OBJDUMP, "-p", STUB["windows-x64"])
        self.assertTrue("(Windows GUI)" in headers, "GUI subsystem")
        self.assertTrue("Time/Date\t\tThu Jan  1 00:00:00 1970" in headers, "no time stamp")
        self.assertTrue("\tsymbols stripped" in headers, "stripped")
        sections = pe_sections(STUB["windows-x64"])
        self.assertIn(".zvstub", sections)
        self.assertNotIn(".rsrc", sections)
        self.assertFalse([name for name in sections if name.startswith(".debug")])

    def sign(self, image, name):
        """image signed with a throwaway key and certificate; (signed path, certificate path)."""
        key, cert = os.path.join(self.work, "key.pem"), os.path.join(self.work, "cert.pem")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-subj", "/CN=Zorvel onefile test", "-days", "2"], check=True, capture_output=True)
        signed = os.path.join(self.work, name)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", image,
                        "-out", signed], check=True, capture_output=True)
        return signed, cert

    def test_signed_launcher_verifies_lists_and_still_runs(self):
        launcher = self.packed("windows-x64", "unsigned.exe", app=self.app("windows-x64", {"data/one.txt": b"1\n"}))
        # Under the same name, which --list takes for the default product's.
        os.makedirs(os.path.join(self.work, "signed"))
        signed, cert = self.sign(launcher, os.path.join("signed", "unsigned.exe"))
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, signed], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        current = re.search(r"Current message digest\s*:\s*(\S+)", verify.stdout).group(1)
        calculated = re.search(r"Calculated message digest\s*:\s*(\S+)", verify.stdout).group(1)
        self.assertEqual(current, calculated)
        self.assertRegex(headers := tool(OBJDUMP, "-p", signed), r"Entry 4 [0-9a-f]*[1-9a-f][0-9a-f]* ")
        self.assertIn("(Windows GUI)", headers)
        with open(signed, "rb") as f:
            signed_bytes = f.read()
        with open(launcher, "rb") as f:
            unsigned_bytes = f.read()
        table_at, table_size = struct.unpack_from("<II", signed_bytes, pe_directory_field(signed_bytes, 4))

        # Listed as the unsigned one is, by both packers, with one line that tells them apart.
        unsigned_listing = subprocess.run([PACKER, "--list", launcher], capture_output=True, text=True)
        self.assertEqual(unsigned_listing.returncode, 0, unsigned_listing.stderr)
        for command in ([PACKER, "--list", signed], [WINE, WINDOWS_PACKER, "--list", signed]):
            with self.subTest(command[-3]):
                listing = subprocess.run(command, capture_output=True, text=True,
                                         env=wine_environment() if command[0] == WINE else None)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                self.assertEqual(listing.stdout.replace("\r\n", "\n"), unsigned_listing.stdout.replace(
                    "signature: none\n",
                    f"signature: signed (a certificate table of {table_size} bytes; not verified here)\n"))
                self.assertRegex(listing.stdout, r"data[\\]one\.txt\t2\t")
        self.assertIn("signature: none\n", unsigned_listing.stdout)

        status, out, err = self.launch("windows-x64", signed, "one", "two words")
        self.assertEqual(status, 0, err)
        self.assertEqual(Report(out).arguments[1:], ["one", "two words"])
        env = dict(self.env, TESTAPP_EXIT="7")
        self.assertEqual(run("windows-x64", signed, [], env=env)[0], 7, "the application's exit code")

        # A signature made for other bytes cannot be carried into a new image: a signed stub and a
        # signed launcher are refused as stubs, and nothing is written.
        signed_stub, _ = self.sign(STUB["windows-x64"], "signed-stub.exe")
        for stub, fragment in ((signed_stub, "is signed; pack an unsigned stub and sign the launcher afterwards"),
                               (signed, "holds an application already")):
            with self.subTest(stub=os.path.basename(stub)):
                out = os.path.join(self.work, "refused.exe")
                status, _, err = self.pack("windows-x64", out, "--stub", stub)
                self.assertNotEqual(status, 0)
                self.assertIn(f"zorvel-pack: {stub}: {fragment}", err)
                self.assertEqual([n for n in os.listdir(self.work) if n.startswith("refused")], [], "no output")

        # A certificate table that is not where a signing tool puts it is not taken for one.
        def with_directory(offset, size, tail=b""):
            data = bytearray(signed_bytes)
            struct.pack_into("<II", data, pe_directory_field(signed_bytes, 4), offset, size)
            return bytes(data) + tail
        damaged = {
            "bytes after the table": (with_directory(table_at, table_size, b"\0" * 8), "is not where a signature goes"),
            "table shorter than named": (with_directory(table_at, table_size - 8), "is not where a signature goes"),
            "table inside the last section": (with_directory(table_at - 512, table_size + 512),
                                              "is not where a signature goes"),
            "entry longer than the table": (signed_bytes[:table_at] + struct.pack("<I", table_size + 8) +
                                            signed_bytes[table_at + 4:], "its certificate table is damaged"),
            "unsigned, with bytes after": (unsigned_bytes + b"\0" * 8, "has data after its last section"),
        }
        for name, (data, fragment) in damaged.items():
            with self.subTest(name):
                path = os.path.join(self.work, "damaged.exe")
                with open(path, "wb") as f:
                    f.write(data)
                result = subprocess.run([PACKER, "--list", path], capture_output=True, text=True)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"zorvel-pack: {path}: not a launcher: ", result.stderr)
                self.assertIn(fragment, result.stderr)

    def test_console_kind_differs_from_the_windowed_only_in_its_subsystem_and_checksum(self):
        app = self.app("windows-x64")
        # One product for both: without --product each would be named after its file.
        windowed = self.packed("windows-x64", "windowed.exe", "--product", "Velmorand", app=app)
        console = self.packed("windows-x64", "console.exe", "--console", "--product", "Velmorand", app=app)
        self.assertIn("(Windows GUI)", tool(OBJDUMP, "-p", windowed))
        self.assertIn("(Windows CUI)", tool(OBJDUMP, "-p", console))
        with open(windowed, "rb") as f:
            windowed_bytes = f.read()
        with open(console, "rb") as f:
            console_bytes = f.read()
        optional = struct.unpack_from("<I", windowed_bytes, 0x3C)[0] + 24
        self.assertEqual(len(windowed_bytes), len(console_bytes))
        differing = {i for i, (a, b) in enumerate(zip(windowed_bytes, console_bytes)) if a != b}
        checksum, subsystem = set(range(optional + 64, optional + 68)), {optional + 68, optional + 69}
        self.assertTrue(differing <= checksum | subsystem, f"bytes {sorted(differing - checksum - subsystem)} differ")
        self.assertEqual(struct.unpack_from("<H", console_bytes, optional + 68)[0], 3)
        self.assertEqual(struct.unpack_from("<I", console_bytes, optional + 64)[0], pe_checksum(console_bytes, optional + 64))
        for launcher, kind in ((windowed, "kind: windowed"), (console, "kind: console")):
            listing = subprocess.run([PACKER, "--list", launcher], capture_output=True, text=True)
            self.assertIn(kind, listing.stdout)

        # Started from Wine's cmd.exe with its output to a pipe: the child's output and exit
        # code come through.
        env = wine_environment(dict(self.env, TESTAPP_EXIT="7"))
        # Wine joins these into the line cmd.exe reads: `cmd /c console.exe one "two words"`.
        result = subprocess.run([WINE, "cmd", "/c", os.path.basename(console), "one", "two words"], cwd=self.work,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 7, result.stderr)
        self.assertEqual(Report(result.stdout).arguments[1:], ["one", "two words"])

    def test_console_switch_changes_nothing_for_linux_and_needs_a_target(self):
        app = self.app("linux-x64")
        plain = self.packed("linux-x64", "plain", "--product", "Velmorand", app=app)
        console = self.packed("linux-x64", "console", "--console", "--product", "Velmorand", app=app)
        with open(plain, "rb") as f, open(console, "rb") as g:
            self.assertTrue(f.read() == g.read(), "a Linux program has one kind")
        status, _, err = self.pack("linux-x64", os.path.join(self.work, "block"), "--console")
        self.assertEqual(status, 0, err)
        result = pack(app, MAIN["linux-x64"], os.path.join(self.work, "alone.bin"), "--console")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--console need --target", result.stderr)

    # ---- Linux ---------------------------------------------------------------------------------

    def test_linux_image_read_back_by_readelf(self):
        for target, machine in (("linux-x64", "Advanced Micro Devices X86-64"), ("linux-arm64", "AArch64")):
            with self.subTest(target):
                launcher = self.packed(target, "launcher-" + target)
                self.assertIn(f"Machine:                           {machine}\n", tool("readelf", "-hW", launcher))
                sections = elf_sections(launcher)
                kind, offset, size, flags = sections[".zvdata"]
                self.assertEqual((kind, flags), ("PROGBITS", ""), "the data is not part of any segment")
                # The launcher maps it from the start of the page it lies in, whatever the page's size.
                self.assertEqual(offset % 4096, 0, "page-aligned, so that it maps in place")
                with open(launcher, "rb") as f:
                    f.seek(offset)
                    self.assertEqual(f.read(8), b"ZVPARTS\0")
                segments = lambda path: re.sub(r"Elf file type.*\n|Entry point.*\n", "", tool("readelf", "-lW", path))  # noqa: E731
                self.assertEqual(segments(launcher), segments(STUB[target]), "the segments are the stub's")
                if target == "linux-arm64":
                    # Loadable on kernels of 64 KiB pages as of 4 KiB ones.
                    aligns = re.findall(r"^\s*LOAD\s.*\s(0x[0-9a-f]+)$", tool("readelf", "-lW", launcher), re.M)
                    self.assertTrue(aligns and all(int(a, 16) >= 0x10000 for a in aligns), aligns)
                self.assertEqual(os.stat(launcher).st_mode & 0o777, 0o755)
                self.assertRuns(target, launcher)

    # ---- The main program's identity ----------------------------------------------------------

    def testapp_object(self):
        """The test application compiled once for the programs built with resources."""
        global _TESTAPP_OBJECT
        if _TESTAPP_OBJECT is None:
            folder = tempfile.mkdtemp(prefix="zorvel-identity-")
            atexit.register(shutil.rmtree, folder, True)
            _TESTAPP_OBJECT = os.path.join(folder, "testapp.o")
            subprocess.run(["x86_64-w64-mingw32-g++", "-municode", "-O1", "-c", "-o", _TESTAPP_OBJECT,
                            os.path.join(ROOT, "tests", "testapp", "main.cpp")], check=True)
        return _TESTAPP_OBJECT

    def program_with_resources(self, name, level='<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>'):
        """The test application linked with an icon (two images), a version resource in two
        languages and a manifest holding `level`; its folder and its icon."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        icon = os.path.join(folder, "own.ico")
        with open(icon, "wb") as f:
            f.write(icon_file([(16, 16, bitmap_image(16, (200, 10, 10, 255))), (256, 256, PNG_IMAGE)]))
        manifest = os.path.join(folder, "app.manifest")
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(MANIFEST.format(element=level))
        script = os.path.join(folder, "identity.rc")
        with open(script, "w", encoding="utf-8") as f:
            f.write(IDENTITY_RC.format(icon=icon, manifest=manifest))
        resources = os.path.join(folder, "identity.o")
        subprocess.run(["x86_64-w64-mingw32-windres", script, "-O", "coff", "-o", resources], check=True)
        app = os.path.join(folder, "app")
        os.makedirs(app)
        subprocess.run(["x86_64-w64-mingw32-g++", "-municode", "-static", "-static-libgcc", "-static-libstdc++", "-o",
                        os.path.join(app, MAIN["windows-x64"]), self.testapp_object(), resources, "-luser32"],
                       check=True)
        return app, icon

    def notepad_application(self):
        notepad = os.path.join(wine_environment()["WINEPREFIX"], "drive_c", "windows", "system32", "notepad.exe")
        return make_application(os.path.join(self.work, "notepad"), notepad, "notepad.exe")

    def pack_notepad(self, name, *extra, host="linux"):
        out = os.path.join(self.work, name)
        status, shown, err = self.pack("windows-x64", out, "--app", self.notepad_application(), "--main", "notepad.exe",
                                       *extra, app=False, host=host)
        self.assertEqual(status, 0, err)
        return out, shown

    def test_launcher_wears_notepads_icons_unless_options_say_otherwise(self):
        notepad = os.path.join(self.work, "notepad", "notepad.exe")
        launcher, shown = self.pack_notepad("notepad-packed.exe")
        self.assertEqual(icon_group_as_ico(launcher, os.path.join(self.work, "ours.ico")),
                         icon_group_as_ico(notepad, os.path.join(self.work, "notepad.ico")), "notepad's ten images")
        self.assertIn("icon: 10 images (from the main program)", shown)
        # Wine's notepad has no version resource: the texts stay the packer's own.
        self.assertEqual(wrestool_raw(notepad, 16), b"")
        texts, words = version_texts(wrestool_raw(launcher, 16))
        self.assertEqual((texts["ProductName"], texts["CompanyName"], words), ("notepad-packed", "Zorvel", ["1.12.3.0"] * 2))
        self.assertIn("product: notepad-packed (default, from --out)", shown)
        self.assertIn('requestedExecutionLevel level="asInvoker"', wrestool_raw(launcher, 24).decode())

        given_icon = os.path.join(self.work, "given.ico")
        with open(given_icon, "wb") as f:
            f.write(icon_file([(32, 32, bitmap_image(32, (1, 2, 3, 255)))]))
        launcher, shown = self.pack_notepad("given.exe", "--product", "Given Name", "--icon", given_icon)
        self.assertEqual(wrestool_raw(launcher, 3, 1), bitmap_image(32, (1, 2, 3, 255)))
        self.assertEqual(len(re.findall(r"--type=3 ", tool("wrestool", "-l", launcher))), 1)
        self.assertEqual(version_texts(wrestool_raw(launcher, 16))[0]["ProductName"], "Given Name")
        self.assertIn("product: Given Name (from --product)", shown)
        self.assertIn("icon: 1 image (from --icon)", shown)

    def test_launcher_takes_names_versions_and_elevation_from_the_main_program(self):
        app, icon = self.program_with_resources("velmorand")
        launcher = self.packed("windows-x64", "velmorand.exe", app=app)
        self.assertEqual(icon_group_as_ico(launcher, os.path.join(self.work, "ours.ico")),
                         icon_group_as_ico(os.path.join(app, "app.exe"), os.path.join(self.work, "theirs.ico")))
        texts, words = version_texts(wrestool_raw(launcher, 16))
        self.assertEqual(texts, {"CompanyName": "Акме", "FileDescription": "Velmorand Standalone Console",
                                 "FileVersion": "21.07", "LegalCopyright": "Copyright (C) 2026 Акме",
                                 "ProductName": "Velmorand", "ProductVersion": "21.07 beta"},
                         "the first language's texts, and the launcher's own name stays its own")
        self.assertEqual(words, ["21.7.0.0", "21.7.0.1"])
        self.assertIn('requestedExecutionLevel level="requireAdministrator"', wrestool_raw(launcher, 24).decode())
        listing = subprocess.run([PACKER, "--list", launcher], capture_output=True, text=True, check=True).stdout
        for line in ("company: Акме", "product: Velmorand", "file version: 1.12.3.0", "product version: 21.7.0.1",
                     "  description: Velmorand Standalone Console (from the main program)",
                     "  copyright: Copyright (C) 2026 Акме (from the main program)",
                     "  file version: 21.07 (from the main program)", "  product version: 21.07 beta (from the main program)",
                     "  icon: 2 images (from the main program)",
                     "  execution level: requireAdministrator (from the main program)"):
            self.assertIn(line, listing.splitlines())
        # Wine does not hold a launcher to the elevation; the child starts.
        self.assertRuns("windows-x64", launcher)

        # An installer's data after the sections changes nothing.
        with open(os.path.join(app, "app.exe"), "ab") as f:
            f.write(os.urandom(100000))
        with_data = self.packed("windows-x64", "velmorand-with-data.exe", app=app)
        self.assertEqual(version_texts(wrestool_raw(with_data, 16))[0]["ProductName"], "Velmorand")

        # Options win over the program, field by field.
        launcher = self.packed("windows-x64", "given.exe", "--company", "Given Co", "--version", "1.2.3.4", app=app)
        texts, words = version_texts(wrestool_raw(launcher, 16))
        self.assertEqual((texts["CompanyName"], texts["ProductName"], texts["FileVersion"], "LegalCopyright" in texts),
                         ("Given Co", "Velmorand", "1.2.3.4", False))
        self.assertEqual(words, ["1.2.3.4", "1.2.3.4"])

    def test_default_folder_is_named_by_the_options_not_the_main_programs_version(self):
        versioned, _ = self.program_with_resources("versioned", '<requestedExecutionLevel level="asInvoker"/>')
        plain = self.app("windows-x64")
        for extra, version in (((), "1.12.3.0"), (("--version", "2.3.4.5"), "2.3.4.5")):
            folders, launchers = {}, {}
            for kind, app in (("versioned", versioned), ("plain", plain)):
                with self.subTest(version=version, program=kind):
                    os.makedirs(os.path.join(self.work, kind + version), exist_ok=True)
                    launcher = launchers[kind] = self.packed("windows-x64", os.path.join(kind + version, "sevenzip.exe"),
                                                             *extra, app=app)
                    status, out, err = self.launch("windows-x64", launcher)
                    self.assertEqual(status, 0, err)
                    folder = ntpath.dirname(Report(out).self_path)
                    self.assertRegex(ntpath.basename(folder), "^" + re.escape(version) + "-[0-9a-f]{16}$")
                    folders[kind] = folder[:-17]
                    listing = tool(PACKER, "--list", launcher)
                    self.assertIn(f"folder version: {version} ", listing)
            # Only what is shown follows the program; the version resource does.
            self.assertEqual(folders["versioned"], folders["plain"])
            self.assertTrue(folders["plain"].endswith("\\sevenzip\\" + version), folders["plain"])
            if not extra:
                self.assertEqual(version_texts(wrestool_raw(launchers["versioned"], 16))[1],
                                 ["21.7.0.0", "21.7.0.1"])

    def test_list_shows_where_each_field_came_from_as_packing_does(self):
        velmorand, _ = self.program_with_resources("sources")
        main, default = "from the main program", "default"
        cases = [
            ("velmorand.exe", velmorand, (), {"company": ("Акме", main), "product": ("Velmorand", main),
                                              "description": ("Velmorand Standalone Console", main),
                                              "copyright": ("Copyright (C) 2026 Акме", main),
                                              "file version": ("21.07", main), "product version": ("21.07 beta", main),
                                              "icon": ("2 images", main),
                                              "execution level": ("requireAdministrator", main)}),
            ("given.exe", velmorand, ("--product", "Given Name", "--company", "Given Co"),
             {"company": ("Given Co", "from --company"), "product": ("Given Name", "from --product"),
              "description": ("Given Name", "the product"), "copyright": (None, "none"),
              "file version": ("21.07", main), "icon": ("2 images", main)}),
            ("given-version.exe", velmorand, ("--version", "2.3.4.5"),
             {"file version": ("2.3.4.5", "from --version"), "product version": ("2.3.4.5", "from --version"),
              "company": ("Акме", main)}),
            ("plain.exe", None, (), {"company": ("Zorvel", default), "product": ("plain", "default, from --out"),
                                     "description": ("plain", "the product"), "copyright": (None, "none"),
                                     "file version": ("1.12.3.0", default), "product version": ("1.12.3.0", default),
                                     "icon": ("4 images", default), "execution level": ("asInvoker", default)}),
        ]
        for name, app, extra, fields in cases:
            with self.subTest(name):
                out = os.path.join(self.work, name)
                status, shown, err = self.pack("windows-x64", out, *extra, app=app)
                self.assertEqual(status, 0, err)
                listing = tool(PACKER, "--list", out)
                block = listing[listing.index("launcher identity:\n"):]
                block = block[:block.index("\n", block.index("  execution level:")) + 1]
                self.assertIn(block, shown, "the packer and --list say the same")
                for field, (value, origin) in fields.items():
                    line = f"  {field}: {origin}" if value is None else f"  {field}: {value} ({origin})"
                    self.assertIn(line, block.splitlines())

    def test_execution_levels_of_the_main_programs_manifest(self):
        cases = [
            ("invoker", '<requestedExecutionLevel level="asInvoker"/>', 0, "asInvoker", ""),
            ("highest", "<requestedExecutionLevel  uiAccess='false' level = 'highestAvailable' />", 0,
             "highestAvailable", ""),
            ("none", "", 0, "asInvoker", ""),
            ("unknown", '<requestedExecutionLevel level="root"/>', 1, None,
             'its manifest asks for the execution level "root"'),
            ("no level", '<requestedExecutionLevel uiAccess="false"/>', 1, None,
             "its manifest's requestedExecutionLevel names no level"),
        ]
        for name, element, status, level, message in cases:
            with self.subTest(name):
                app, _ = self.program_with_resources(name.replace(" ", "-"), element)
                out = os.path.join(self.work, name + ".exe")
                got, _, err = self.pack("windows-x64", out, app=app)
                self.assertEqual(got, status, err)
                if level:
                    self.assertIn(f'requestedExecutionLevel level="{level}"', wrestool_raw(out, 24).decode())
                else:
                    self.assertIn(f"zorvel-pack: {os.path.join(app, 'app.exe')}: {message}", err)
                    self.assertFalse(os.path.exists(out))

    def test_main_program_without_resources_gives_the_defaults(self):
        launcher = self.packed("windows-x64", "plain.exe")
        texts, words = version_texts(wrestool_raw(launcher, 16))
        self.assertEqual(texts, {"CompanyName": "Zorvel", "FileDescription": "plain", "FileVersion": "1.12.3.0",
                                 "ProductName": "plain", "ProductVersion": "1.12.3.0"})
        self.assertEqual(words, ["1.12.3.0"] * 2)
        self.assertIn('requestedExecutionLevel level="asInvoker"', wrestool_raw(launcher, 24).decode())
        default_icon = os.path.join(self.work, "default.ico")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_icon.py"), default_icon], check=True)
        with open(default_icon, "rb") as f:
            ico = f.read()
        count = struct.unpack_from("<H", ico, 4)[0]
        for number in range(1, count + 1):
            size, offset = struct.unpack_from("<II", ico, 6 + 16 * (number - 1) + 8)
            self.assertEqual(wrestool_raw(launcher, 3, number), ico[offset:offset + size], f"default image {number}")

    def test_identity_gives_the_same_bytes_from_both_packers(self):
        app, _ = self.program_with_resources("both")
        outputs = []
        for name, host in (("linux", "linux"), ("wine", "windows")):
            os.makedirs(os.path.join(self.work, name))
            out = os.path.join(self.work, name, "velmorand.exe")
            status, _, err = self.pack("windows-x64", out, app=app, host=host)
            self.assertEqual(status, 0, err)
            with open(out, "rb") as f:
                outputs.append(f.read())
        self.assertEqual(outputs[0], outputs[1])
        with open(self.pack_notepad(os.path.join("linux", "n.exe"))[0], "rb") as f:
            linux = f.read()
        with open(self.pack_notepad(os.path.join("wine", "n.exe"), host="windows")[0], "rb") as f:
            self.assertEqual(linux, f.read(), "notepad packed by both")

    def test_damaged_resource_sections_are_refused_or_left_out(self):
        app, _ = self.program_with_resources("damaged")
        program = os.path.join(app, "app.exe")
        with open(program, "rb") as f:
            good = f.read()
        tree, offset_of = pe_resource_place(good)

        def patched(path, field, value, size=4):
            data = bytearray(good)
            at = resource_entry_at(good, tree, path) if isinstance(path, tuple) else path
            struct.pack_into("<I" if size == 4 else "<H", data, at + field, value)
            return bytes(data)

        def data_entry(kind):
            entry = resource_entry_at(good, tree, (kind, None, None))
            return tree + struct.unpack_from("<I", good, entry + 4)[0]
        refused, warned = 1, 0
        cases = [
            ("directory cut short", patched(tree, 14, 0xFFFF, 2), refused, "a resource directory is cut short"),
            ("manifest type loops to the root", patched((24,), 4, 0x80000000), refused,
             "a resource's language leads to another directory"),
            ("icon type loops to the root", patched((3,), 4, 0x80000000), warned,
             "its icon group cannot be read: image 1 of its icon group is missing"),
            ("manifest data outside the file", patched(data_entry(24), 0, 0x7FFFFFF0), refused,
             "a resource's data lies outside the file"),
            ("version data longer than the file", patched(data_entry(16), 4, 0x7FFFFFF0), warned,
             "its version resource cannot be read: a resource's data lies outside the file"),
            ("directory offset outside the section", patched((16,), 4, 0x80FFFFF0), warned,
             "its version resource cannot be read: a resource directory lies outside the resource section"),
            ("resource directory outside the file", patched(pe_directory_field(good, 2), 0, 0x7FFFFFF0), refused,
             "its resource directory lies outside the file"),
            ("version's fixed part damaged", patched(offset_of(struct.unpack_from("<I", good, data_entry(16))[0]), 40,
                                                     0x12345678), warned,
             "its version resource cannot be read: its version resource is damaged (no fixed version part)"),
        ]
        for name, data, status, message in cases:
            with self.subTest(name):
                with open(program, "wb") as f:
                    f.write(data)
                out = os.path.join(self.work, "damaged.exe")
                got, _, err = self.pack("windows-x64", out, app=app)
                self.assertEqual(got, status, err)
                prefix = "zorvel-pack: warning: " if status == warned else "zorvel-pack: "
                self.assertIn(f"{prefix}{program}: {message}", err)
                self.assertEqual(os.path.exists(out), status == warned)
                if os.path.exists(out):
                    os.remove(out)

    # ---- Both ----------------------------------------------------------------------------------

    def test_same_inputs_give_the_same_bytes_from_both_packers(self):
        files = {"data/caf\u00e9.txt": b"coffee\n", "data/big.bin": os.urandom(300000), "z/last": b""}
        # One frame, and an archive cut into frames compressed side by side that share the first's.
        for target, frames in itertools.product(TARGETS, ("1", "3")):
            with self.subTest(target, frames=frames):
                app = self.app(target, files)
                outputs = []
                others = tuple((host, host) for host in PACKERS if host != "linux")
                for name, host in (("first", "linux"), ("second", "linux")) + others:
                    # The product and the folder are named after the file: one name in three places.
                    os.makedirs(os.path.join(self.work, name), exist_ok=True)
                    out = os.path.join(self.work, name, target)
                    status, _, err = self.pack(target, out, "--company", "Zorvel \u00c9dition", "--frames", frames,
                                               app=app, host=host)
                    self.assertEqual(status, 0, err)
                    with open(out, "rb") as f:
                        outputs.append(f.read())
                self.assertEqual(shared_block_start(outputs[0]) is not None, frames != "1",
                                 "frames that share the first's")
                self.assertEqual(outputs[0], outputs[1], "the Linux packer twice")
                self.assertEqual(outputs[0], outputs[2], "the Windows packer under Wine")
                for host, output in zip([h for h in PACKERS if h not in ("linux", "windows")], outputs[3:]):
                    self.assertEqual(outputs[0], output, f"the {host} packer")

    def test_damaged_or_missing_data_stops_the_launcher(self):
        for target in TARGETS if ARM64_RUNS else ("linux-x64", "windows-x64"):
            launcher = self.packed(target, "good-" + target)
            with open(launcher, "rb") as f:
                good = f.read()
            if target == "windows-x64":
                sections = pe_sections(launcher)
                at = sections[".zvdata"][1]
                table = good.find(b".zvdata\0")
            else:
                at = elf_sections(launcher)[".zvdata"][1]
                table = good.rfind(b".zvdata\0")
            texts = at + struct.unpack_from("<Q", good, at + 16 + 8)[0]
            spec_units = struct.unpack_from("<I", good, texts)[0]
            cases = {
                "container magic": (at, b"X"),
                "format version": (at + 8, b"\x09"),
                "block missing from the directory": (at + 10, b"\x01"),
                "text without its terminator": (texts + 4 + 2 * spec_units, b"A"),
                "section missing": (table + 6, b"x"),
                "block magic": (at + struct.unpack_from("<Q", good, at + 40 + 8)[0], b"Q"),
            }
            for number, (name, (offset, replacement)) in enumerate(cases.items()):
                with self.subTest(target=target, damage=name):
                    # A file of its own for each case: no start meets a file rewritten under an
                    # image that Wine may still hold from the start before.
                    damaged = os.path.join(self.work, f"damaged-{number}-{target}{EXE_SUFFIX[target]}")
                    with open(damaged, "wb") as f:
                        f.write(good[:offset] + replacement + good[offset + len(replacement):])
                    os.chmod(damaged, 0o755)
                    status, out, err = self.launch(target, damaged)
                    self.assertEqual((status, out.rstrip()), (2, HEADER_MESSAGE), err)

    def test_launchers_listed_and_damaged_data_sections_refused(self):
        for target in TARGETS:
            with self.subTest(target):
                launcher = self.packed(target, "listed-" + target, "--product", "Lister", "--version", "3.1.4.1",
                                       app=self.app(target, {"data/one.txt": b"1\n"}))
                listing = subprocess.run([PACKER, "--list", launcher], capture_output=True, text=True)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                self.assertIn("product: Lister\nfile version: 3.1.4.1\nproduct version: 3.1.4.1\n", listing.stdout)
                self.assertRegex(listing.stdout, r"data[\\]one\.txt\t2\t")
                self.assertIn("total: 2 entries", listing.stdout)
                with open(launcher, "rb") as f:
                    good = f.read()
                at = good.rfind(b"ZVPARTS\0")  # the stub holds the magic too, in its reader
                for name, damaged, fragment in (
                        ("damaged", good[:at] + b"X" + good[at + 1:], "damaged .zvdata section"),
                        ("missing", STUB[target], "no .zvdata section: not a packed launcher")):
                    path = damaged if name == "missing" else os.path.join(self.work, "damaged")
                    if name != "missing":
                        with open(path, "wb") as f:
                            f.write(damaged)
                    result = subprocess.run([PACKER, "--list", path], capture_output=True, text=True)
                    self.assertNotEqual(result.returncode, 0, name)
                    self.assertIn(f"zorvel-pack: {path}: {fragment}", result.stderr)

    def test_stubs_that_are_not_ours_are_refused(self):
        packed_linux = self.packed("linux-x64", "packed")
        packed_windows = self.packed("windows-x64", "packed.exe")
        foreign_windows = os.path.join(self.work, "foreign.exe")
        subprocess.run(["x86_64-w64-mingw32-strip", "-o", foreign_windows, testapp_path("windows-x64")], check=True)
        missing = os.path.join(self.work, "no-such-stub")
        cases = [
            ("linux-x64", "/bin/true", "not a Zorvel onefile stub"),
            ("linux-x64", STUB["windows-x64"], "not a Linux launcher stub: not an ELF file"),
            ("linux-x64", packed_linux, "holds an application already"),
            ("linux-x64", STUB["linux-arm64"], "is not a stub for linux-x64 (it is built for arm64)"),
            ("linux-arm64", STUB["linux-x64"], "is not a stub for linux-arm64 (it is built for x86-64)"),
            ("linux-arm64", testapp_path("linux-arm64"), "not a Zorvel onefile stub"),
            ("windows-x64", foreign_windows, "not a Zorvel onefile stub"),
            ("windows-x64", testapp_path("windows-x64"), "not a Windows launcher stub: carries a symbol table"),
            ("windows-x64", STUB["linux-x64"], "not a Windows launcher stub"),
            ("windows-x64", packed_windows, "holds an application already"),
            ("windows-x64", missing, "cannot be read"),
        ]
        for target, stub, fragment in cases:
            with self.subTest(target=target, stub=os.path.basename(stub)):
                out = os.path.join(self.work, "refused")
                status, _, err = self.pack(target, out, "--stub", stub)
                self.assertNotEqual(status, 0)
                self.assertIn(f"zorvel-pack: {stub}: {fragment}", err)
                self.assertEqual([n for n in os.listdir(self.work) if n.startswith("refused")], [], "no output")

    def test_texts_and_icons_that_are_refused(self):
        not_ico = os.path.join(self.work, "picture.png")
        with open(not_ico, "wb") as f:
            f.write(PNG_IMAGE)
        cut_ico = os.path.join(self.work, "cut.ico")
        with open(cut_ico, "wb") as f:
            f.write(icon_file([(16, 16, bitmap_image(16, (0, 0, 0, 0)))])[:100])
        cases = [
            (["--version", "1.2.3"], "--version \"1.2.3\": must be four numbers"),
            (["--version", "1.2.3.65536"], "--version \"1.2.3.65536\": must be four numbers"),
            (["--version", "1.2.3.4 "], "must be four numbers"),
            (["--company", ""], "--company: must not be empty"),
            (["--company", "tab\there"], "--company: holds a control character"),
            (["--product", "p" * 1024], "--product \"" + "p" * 1024 + "\": is longer than 1023"),
            (["--spec", "s" * 4096], "is longer than 4095 UTF-16 units"),
            (["--icon", not_ico], f"zorvel-pack: {not_ico}: not an .ico file"),
            (["--icon", cut_ico], f"zorvel-pack: {cut_ico}: image 1 lies outside the file"),
        ]
        for extra, fragment in cases:
            with self.subTest(extra[0]):
                out = os.path.join(self.work, "refused.exe")
                status, _, err = self.pack("windows-x64", out, *extra)
                self.assertNotEqual(status, 0)
                self.assertIn(fragment, err)
                self.assertEqual([n for n in os.listdir(self.work) if n.startswith("refused")], [], "no output")

    def test_names_differing_only_in_case_are_refused_for_windows(self):
        def pair(*names):
            """The message's fragment for a later name met after the first: the two in byte order."""
            first, second = sorted(names, key=lambda name: name.encode())
            return f"zorvel-pack: {first} and {second}: names that differ only in letter case"
        cases = [
            ({"pod/x.pod": b"1", "Pod/y.pod": b"2"}, [pair("Pod/", "pod/")]),
            ({"readme": b"1", "README": b"2"}, [pair("README", "readme")]),
            ({"Ab.txt": b"1", "aB.txt": b"2"}, [pair("Ab.txt", "aB.txt")]),
            ({"lib": b"file", "LIB/x": b"2"}, [pair("LIB/", "lib")]),
            ({"\u00e9t\u00e9/a": b"1", "\u00c9T\u00c9/b": b"2"}, [pair("\u00c9T\u00c9/", "\u00e9t\u00e9/")]),
            # Final sigma beside sigma, as a file and as a folder.
            ({"\u03c3.txt": b"1", "\u03c2.txt": b"2"}, [pair("\u03c3.txt", "\u03c2.txt")]),
            ({"\u03a3/a": b"1", "\u03c2/b": b"2"}, [pair("\u03a3/", "\u03c2/")]),
            # Letters that alternate capital and small (O with double acute).
            ({"\u0150.txt": b"1", "\u0151.txt": b"2"}, [pair("\u0150.txt", "\u0151.txt")]),
            # Fullwidth forms; y and Y with diaeresis, in two blocks; Cyrillic a with diaeresis.
            ({"\uff41.txt": b"1", "\uff21.txt": b"2"}, [pair("\uff41.txt", "\uff21.txt")]),
            ({"\u00ff.txt": b"1", "\u0178.txt": b"2"}, [pair("\u00ff.txt", "\u0178.txt")]),
            ({"\u04d3.txt": b"1", "\u04d2.txt": b"2"}, [pair("\u04d3.txt", "\u04d2.txt")]),
            # Outside the Basic Multilingual Plane: Deseret and Adlam, surrogate pairs in UTF-16.
            ({"\U00010400.txt": b"1", "\U00010428.txt": b"2"}, [pair("\U00010400.txt", "\U00010428.txt")]),
            ({"\U0001E900/a": b"1", "\U0001E922/b": b"2"}, [pair("\U0001E900/", "\U0001E922/")]),
            # Dotless i, which NTFS upper-cases to I although case folding keeps it apart.
            ({"i.txt": b"1", "\u0131.txt": b"2"}, [pair("i.txt", "\u0131.txt")]),
            # Three spellings of one letter (title case between upper and lower): both later ones named.
            ({"\u01c4.txt": b"1", "\u01c5.txt": b"2", "\u01c6.txt": b"3"},
             [pair("\u01c4.txt", "\u01c5.txt"), pair("\u01c4.txt", "\u01c6.txt")]),
        ]
        for files, fragments in cases:
            with self.subTest(fragments[0]):
                shutil.rmtree(os.path.join(self.work, "app-windows-x64"), ignore_errors=True)
                shutil.rmtree(os.path.join(self.work, "app-linux-x64"), ignore_errors=True)
                out = os.path.join(self.work, "refused.exe")
                status, _, err = self.pack("windows-x64", out, app=self.app("windows-x64", files))
                self.assertNotEqual(status, 0)
                for fragment in fragments:
                    self.assertIn(fragment, err)
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(out + ".block"))
                linux = os.path.join(self.work, "linux")
                status, _, err = self.pack("linux-x64", linux, app=self.app("linux-x64", files))
                self.assertEqual(status, 0, err)

        # Names that a case-insensitive comparison keeps apart: letters with no simple fold to
        # each other (sharp s and "ss", a ligature and its letters, dotted capital I and i).
        kept_apart = {"\u00df.txt": b"1", "ss.txt": b"2", "\ufb00.txt": b"3", "ff.txt": b"4",
                      "\u0130.txt": b"5", "i.txt": b"6", "\U00010400.txt": b"7", "\U00010401.txt": b"8"}
        shutil.rmtree(os.path.join(self.work, "app-windows-x64"), ignore_errors=True)
        out = os.path.join(self.work, "apart.exe")
        status, _, err = self.pack("windows-x64", out, app=self.app("windows-x64", kept_apart))
        self.assertEqual(status, 0, err)
        listing = subprocess.run([PACKER, "--list", out], capture_output=True, text=True, check=True).stdout
        for name in kept_apart:
            self.assertIn(name + "\t1\t", listing)

    def test_release_folder_packs_without_the_tree_or_a_compiler(self):
        release = os.path.join(self.work, "release")
        os.makedirs(release)
        for path in (PACKER, WINDOWS_PACKER, STUB["linux-x64"], STUB["linux-arm64"], STUB["windows-x64"]):
            shutil.copy(path, release)
        shutil.copy(ARM64_PACKER, os.path.join(release, "zorvel-pack-linux-arm64"))
        hosts = ("linux", "windows") + (("arm64",) if ARM64_RUNS else ())
        for target, host in [(target, host) for target in TARGETS for host in hosts]:
            with self.subTest(target=target, host=host):
                out = os.path.join(self.work, f"{host}-{target}")
                name = "zorvel-pack-linux-arm64" if host == "arm64" else os.path.basename(PACKERS[host])
                packer = os.path.join(release, name)
                # Nothing on the search path: no compiler, linker or resource compiler to call.
                env = None if host == "windows" else {"PATH": "/nonexistent"}
                # No --stub: the packer finds the stub beside itself.
                result = pack(self.app(target), MAIN[target], out, "--target", target, host=host, packer=packer, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                if host == "windows" and target != "windows-x64":
                    # Windows keeps no execute bit: a Linux launcher made there is marked
                    # executable where it is run, as a file copied from Windows is.
                    os.chmod(out, 0o755)
                self.assertRuns(target, out)

    def test_block_alone_and_placed_unchecked(self):
        block = os.path.join(self.work, "block.bin")
        result = pack(self.app("linux-x64"), "app", block)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(block, "rb") as f:
            self.assertEqual(f.read(3), b"ZVQ")
        launcher = self.packed("linux-x64", "from-block", "--block", block, app=False)
        self.assertRuns("linux-x64", launcher)

    def test_linux_stub_packer_and_launchers_load_no_library(self):
        # What the release folder holds, and a launcher written from it: static, so that they
        # start on a Linux whose C library is older than the build machine's, or none.
        launchers = [self.packed(target, "static-" + target) for target in ("linux-x64", "linux-arm64")]
        for path in [STUB["linux-x64"], PACKER, STUB["linux-arm64"], ARM64_PACKER] + launchers:
            with self.subTest(os.path.basename(path)):
                headers = tool("readelf", "-lW", path)
                self.assertIn("LOAD", headers)
                self.assertNotIn("INTERP", headers)
                self.assertNotIn("(NEEDED)", tool("readelf", "-dW", path))


if __name__ == "__main__":
    unittest.main(verbosity=2)
