"""Draws the launcher's icon: four sizes of a blue rounded tile with a white "Z", written as
an .ico file of 32-bit bitmaps. Everything is computed here; nothing is taken from a file."""
import struct
import sys

SIZES = (16, 32, 48, 64)


def pixel(x, y, size):
    """The colour at (x, y), y counted from the top, as (blue, green, red, alpha)."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    radius, inset = 0.2, 0.04
    # Distance outside the rounded square, in units of the icon's size.
    dx = max(abs(u - 0.5) - (0.5 - inset - radius), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - inset - radius), 0.0)
    outside = (dx * dx + dy * dy) ** 0.5 - radius
    alpha = max(0.0, min(1.0, 0.5 - outside * size))
    if alpha == 0.0:
        return (0, 0, 0, 0)
    stroke = 0.11
    top = abs(v - 0.28) < stroke / 2 and 0.25 < u < 0.75
    bottom = abs(v - 0.72) < stroke / 2 and 0.25 < u < 0.75
    # The diagonal from the top bar's right end to the bottom bar's left end.
    diagonal = 0.28 < v < 0.72 and abs((u - 0.75) + (v - 0.28) * (0.5 / 0.44)) < stroke * 0.6
    if top or bottom or diagonal:
        return (255, 255, 255, int(alpha * 255))
    shade = v
    return (int(200 - 60 * shade), int(120 - 50 * shade), int(40 - 20 * shade), int(alpha * 255))


def bitmap(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):  # bitmaps run bottom-up
        rows.append(b"".join(struct.pack("<BBBB", *pixel(x, y, size)) for x in range(size)))
    mask_row = b"\0" * (((size + 31) // 32) * 4)
    return header + b"".join(rows) + mask_row * size


def icon():
    images = [bitmap(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def cpp_source(data):
    """The icon as a C++ source the packer is built with, so that it carries ours."""
    rows = [", ".join(str(b) for b in data[i:i + 24]) for i in range(0, len(data), 24)]
    return ("// Drawn by tools/make_icon.py at build time.\n#include <cstddef>\n\nnamespace pack {\n"
            "extern const unsigned char DefaultIcon[];\nextern const std::size_t DefaultIconSize;\n"
            "const unsigned char DefaultIcon[] = {\n" + ",\n".join(rows) + "};\n"
            f"const std::size_t DefaultIconSize = {len(data)};\n}}  // namespace pack\n")


if __name__ == "__main__":
    if sys.argv[1] == "--cpp":
        with open(sys.argv[2], "w") as f:
            f.write(cpp_source(icon()))
    else:
        with open(sys.argv[1], "wb") as f:
            f.write(icon())
