"""What the tests pack with: the packers of this build run as they stand (the Windows one under
Wine), and archives and blocks made here byte by byte, with zlib and the zstd tool as the
oracles, for what the packer would refuse to make or make otherwise. Launchers built as a user
builds them, through ./zorvel pack, come from launch_support.pack."""
import collections
import os
import struct
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from launch_support import WINE, arm64_runs_here, build_folder, wine_environment  # noqa: E402

PACKER = os.path.join(build_folder("linux-x64"), "zorvel-pack")
WINDOWS_PACKER = os.path.join(build_folder("windows-x64"), "zorvel-pack.exe")
PACKERS = {"linux": PACKER, "windows": WINDOWS_PACKER}
# The arm64 packer runs here through qemu-user (binfmt_misc), where the machine allows it.
ARM64_PACKER = os.path.join(build_folder("linux-arm64"), "zorvel-pack")
ARM64_RUNS, ARM64_REASON = arm64_runs_here()
if ARM64_RUNS:
    PACKERS["arm64"] = ARM64_PACKER
STUB = {"linux-x64": os.path.join(build_folder("linux-x64"), "zorvel-stub-linux-x64"),
        "linux-arm64": os.path.join(build_folder("linux-arm64"), "zorvel-stub-linux-arm64"),
        "windows-x64": os.path.join(build_folder("windows-x64"), "zorvel-stub-windows-x64.exe")}

# What a run of a packer gave: read as result.returncode, or taken apart as (status, out, err).
PackerRun = collections.namedtuple("PackerRun", "returncode stdout stderr")


def run_packer(host, *arguments, packer=None, runner=(), env=None):
    """Runs the packer of host ("linux", or "windows" under Wine) of this build, or the one of
    that host at the path packer, through runner (a chroot, a filter of system calls) when
    given; its output as text."""
    command = list(runner) + [packer or PACKERS[host]] + list(arguments)
    if host == "windows":
        command, env = [WINE] + command, wine_environment(env)
    result = subprocess.run(command, capture_output=True, env=env)
    return PackerRun(result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace"))


def pack(app, main, out, *extra, target=None, stub=None, host="linux", **how):
    """Packs the folder app, whose program is main, into out at level 3: a launcher of target on
    that target's stub of this build (or stub), or without a target the block alone. With app
    None, extra names what is packed (--block). host and how go to run_packer."""
    arguments = ([] if app is None else ["--app", app, "--main", main]) + ["--out", out, "--level", "3"]
    if target is not None:
        arguments += ["--target", target, "--stub", stub or STUB[target]]
    return run_packer(host, *arguments, *extra, **how)


def packed(app, main, out, *extra, **options):
    """pack, which must succeed; returns out."""
    result = pack(app, main, out, *extra, **options)
    if result.returncode != 0:
        raise AssertionError(f"packing failed: {result.stderr}")
    return out


# ---- archives and blocks -----------------------------------------------------------------

ZSTD_MAGIC = bytes.fromhex("28b52ffd")
END_MARKER = b"\0\0"


def entry(name, contents, stored_crc=None):
    """An archive entry as the packer writes it: the name in UTF-16 and a zero unit, the size,
    the CRC-32 (the contents' own, unless stored_crc is the one to store) and the contents."""
    crc = zlib.crc32(contents) if stored_crc is None else stored_crc
    encoded = name.encode("utf-16-le") + b"\0\0"
    return encoded + len(contents).to_bytes(8, "little") + crc.to_bytes(4, "little") + contents


def archive_of(files):
    """A whole archive: an entry for each (name, contents) or (name, contents, stored CRC), in
    that order, and the end marker."""
    return b"".join(entry(*file) for file in files) + END_MARKER


def read_archive(data):
    """Entries (name, contents, stored CRC) of a decompressed archive, which must end in the
    end marker and nothing after it."""
    entries, at = [], 0
    while True:
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        name = data[at:end].decode("utf-16-le")
        at = end + 2
        if not name:
            assert at == len(data), "bytes after the end marker"
            return entries
        size = int.from_bytes(data[at:at + 8], "little")
        crc = int.from_bytes(data[at + 8:at + 12], "little")
        entries.append((name, data[at + 12:at + 12 + size], crc))
        at += 12 + size


def zstd_frame(data, window_log=27):
    """A frame from the zstd tool itself, fed through a pipe so that it records no size; with
    window_log None, the window the tool picks for its level."""
    command = ["zstd", "-q", "-c", "-3", "--no-check", "--no-content-size"]
    if window_log is not None:
        command.insert(4, f"--long={window_log}")
    if window_log is not None and window_log > 27:
        command.insert(1, f"--memory={1 << (window_log - 20)}MB")
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def raw_frame(data):
    """A zstd frame that stores data as it is, in one raw block: its length follows from the
    data's alone, so that two archives of one length make blocks of one length."""
    assert len(data) < 1 << 17
    header = ZSTD_MAGIC + bytes([0x00, 0x58])  # no sizes, no checksum; 2 MiB window
    return header + ((len(data) << 3) | 1).to_bytes(3, "little") + data


def block_of(frame, padding=True):
    """The magic and the frame; with padding, the zero padding to a multiple of 8 and the
    trailer (the length before it) after them, as the packer ends a block."""
    block = b"ZVQ" + frame
    if padding:
        block += b"\0" * ((8 - len(block) % 8) % 8)
        block += len(block).to_bytes(8, "little")
    return block


def swap_block(launcher, harmless, block):
    """Puts block in the launcher's file where harmless, a block of the same length, lies: the
    packer refuses to place a block that breaks its rules, so such a launcher is packed around
    a harmless block and then changed. Returns launcher."""
    with open(launcher, "rb") as f:
        image = f.read()
    if image.count(harmless) != 1:
        raise AssertionError(f"the harmless block stands {image.count(harmless)} times in {launcher}, not once")
    with open(launcher, "wb") as f:
        f.write(image.replace(harmless, block))
    return launcher


def forge_crc32(prefix, target):
    """prefix and four bytes after it that give the whole the CRC-32 target."""
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    by_top_byte = {table[k] >> 24: k for k in range(256)}
    wanted, selected = target ^ 0xFFFFFFFF, []
    for _ in range(4):
        k = by_top_byte[wanted >> 24]
        selected.insert(0, k)
        wanted = ((wanted ^ table[k]) << 8) & 0xFFFFFFFF
    reg, out = zlib.crc32(prefix) ^ 0xFFFFFFFF, bytearray()
    for k in selected:
        byte = (reg ^ k) & 0xFF
        out.append(byte)
        reg = (reg >> 8) ^ table[(reg ^ byte) & 0xFF]
    return prefix + bytes(out)


def index_entries(image):
    """Where the launcher's index in image begins, and the bytes of each of its entries (size,
    CRC-32, name length, name) in order; its own CRC-32 follows the last."""
    at = image.rfind(b"ZVIX\x01\0\0\0")
    count = int.from_bytes(image[at + 8:at + 12], "little")
    entries, cursor = [], at + 16
    for _ in range(count):
        units = int.from_bytes(image[cursor + 12:cursor + 14], "little")
        entries.append(bytes(image[cursor:cursor + 14 + 2 * units]))
        cursor += 14 + 2 * units
    return at, entries


def index_with_first_entries_swapped(image):
    """The launcher's index listing its first two entries the other way round, its own CRC-32
    made right again: sound on its own, but not the archive's."""
    at, entries = index_entries(image)
    end = at + 16 + sum(len(e) for e in entries)
    body = bytes(image[at:at + 16]) + entries[1] + entries[0] + b"".join(entries[2:])
    return bytes(image[:at]) + body + zlib.crc32(body).to_bytes(4, "little") + bytes(image[end + 4:])


# ---- archives in several frames ----------------------------------------------------------

def shared_prefix_marker(length):
    """The skippable frame that says every frame after the first refers to the archive's first
    length bytes."""
    return bytes.fromhex("5a2a4d18") + (12).to_bytes(4, "little") + b"ZVFP" + length.to_bytes(8, "little")


def frames_block(pieces, work, sharing=False, padding=True):
    """A block of several frames from the zstd tool, one for each piece of the archive, in
    order. With sharing, the shared-prefix marker follows the magic and every later frame is
    made with the first piece as its prefix (--patch-from, in a file of its own in work).
    padding as for block_of."""
    frames = [zstd_frame(pieces[0])]
    prefix, piece_file = os.path.join(work, "first-piece"), os.path.join(work, "piece")
    with open(prefix, "wb") as f:
        f.write(pieces[0])
    for piece in pieces[1:]:
        with open(piece_file, "wb") as f:
            f.write(piece)
        command = ["zstd", "-q", "-c", "-3", "--no-check", "--no-content-size", "--long=27", piece_file]
        if sharing:
            command.append("--patch-from=" + prefix)
        frames.append(subprocess.run(command, stdout=subprocess.PIPE, check=True).stdout)
    os.remove(prefix)
    os.remove(piece_file)
    marker = shared_prefix_marker(len(pieces[0])) if sharing else b""
    return block_of(marker + b"".join(frames), padding)


def shared_block_start(image):
    """Where in image a block starts whose magic the shared-prefix marker follows, a zstd frame
    after that; None when there is none."""
    head = b"ZVQ" + shared_prefix_marker(0)[:12]
    at = image.find(head)
    while at >= 0 and image[at + 23:at + 27] != ZSTD_MAGIC:
        at = image.find(head, at + 1)
    return at if at >= 0 else None


def shared_prefix_length(block):
    """The length of the prefix that the block's shared-prefix marker names, or None when no
    marker follows its magic."""
    if block[3:15] != shared_prefix_marker(0)[:12]:
        return None
    return int.from_bytes(block[15:23], "little")


def read_index(image):
    """The last index in image read as a launcher reads it, its own CRC-32 checked: (version,
    [(size, stored CRC, name)], [(block offset, archive offset, first entry)] of a version 2)."""
    at = image.rfind(b"ZVIX")
    version, count = struct.unpack_from("<II", image, at + 4)
    entries, cursor = [], at + 16
    for _ in range(count):
        size, crc, units = struct.unpack_from("<QIH", image, cursor)
        entries.append((size, crc, image[cursor + 14:cursor + 14 + 2 * units].decode("utf-16-le")))
        cursor += 14 + 2 * units
    frames = []
    if version == 2:
        frame_count, = struct.unpack_from("<I", image, cursor)
        frames = [struct.unpack_from("<QQI", image, cursor + 4 + 20 * i) for i in range(frame_count)]
        cursor += 4 + 20 * frame_count
    if struct.unpack_from("<I", image, cursor)[0] != zlib.crc32(image[at:cursor]):
        raise AssertionError("the index's own CRC-32 does not match it")
    return version, entries, frames


def entry_starts(entries):
    """Where each entry of an index's [(size, stored CRC, name)] starts in its archive, and the
    archive's length."""
    starts, at = [], 0
    for size, _, name in entries:
        starts.append(at)
        at += 2 * len(name) + 2 + 12 + size
    return starts, at + len(END_MARKER)


def expected_frames(entries, frames):
    """Where the frames start when the archive of entries is cut into frames, as (archive
    offset, the entry that holds that byte): frame k at k * length / frames, wherever in its
    entry that falls, none in the end marker and none empty."""
    starts, length = entry_starts(entries)
    cuts = []
    for k in range(frames):
        at = length // frames * k + length % frames * k // frames
        if k > 0 and (at >= length - len(END_MARKER) or at <= cuts[-1][0]):
            continue
        cuts.append((at, max(i for i, start in enumerate(starts) if start <= at)))
    return cuts


# The most of the archive's first bytes that the packer's frames share.
SHARED_PREFIX_MOST = 8 << 20


def decoded_frames(block, offsets, folder):
    """The output of each frame of block that starts at offsets (from the block's first byte),
    decoded one by one by the zstd tool: a frame after the first with the archive's first bytes
    as its dictionary when the block's marker names them. The last frame runs up to the padding."""
    prefix = shared_prefix_length(block)
    outputs = []
    for k, start in enumerate(offsets):
        ends = [offsets[k + 1]] if k + 1 < len(offsets) else [len(block) - 8 - padding for padding in range(8)]
        command = ["zstd", "-d", "-q", "-c"]
        if prefix is not None and k > 0:
            first = os.path.join(folder, "shared-prefix")
            with open(first, "wb") as f:
                f.write(outputs[0][:prefix])
            command += ["-D", first]
        for end in ends:
            result = subprocess.run(command, input=block[start:end], capture_output=True)
            if result.returncode == 0:
                outputs.append(result.stdout)
                break
        else:
            raise AssertionError(f"the zstd tool cannot decode the frame at {start}: {result.stderr}")
    return outputs
