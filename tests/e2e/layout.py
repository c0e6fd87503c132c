"""The README's Layout names every file kept in git, and no file that is gone. The section's
headings name a folder in backquotes ("### `tools/pack/`", or none: "### The top level"); the
first cell of each table row below one names files in it, a pair as `name.{h,cpp}`, a folder
as `name/` (the fuzz seeds, which are many and change with every run)."""
import os
import re
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Folders named whole: every file below one counts as named.
WHOLE_FOLDERS = ("tests/fuzz/corpus/",)


def layout_section(readme):
    """The text of the "## Layout" section, up to the next section of the same level."""
    found = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    if not found:
        raise AssertionError("README.md has no '## Layout' section")
    return found.group(1)


def expanded(name):
    """`a.{h,cpp}` as a.h and a.cpp; any other name as it stands."""
    found = re.fullmatch(r"(.*)\{([^{}]*)\}(.*)", name)
    if not found:
        return [name]
    return [found.group(1) + choice + found.group(3) for choice in found.group(2).split(",")]


def named_paths(section):
    """Every path the section's rows name, with its folder in front, in the section's order."""
    folder, paths = None, []
    for line in section.splitlines():
        if line.startswith("### "):
            heading = re.search(r"`([^`]+)`", line)
            folder = heading.group(1) if heading else ""
            if folder and not folder.endswith("/"):
                raise AssertionError(f"the Layout's heading {line!r} names no folder ending in '/'")
            continue
        row = re.match(r"\|\s*(.*?)\s*\|", line)
        if folder is None or not row or set(row.group(1)) <= set("-: ") or row.group(1) == "file":
            continue
        names = re.findall(r"`([^`]+)`", row.group(1))
        if not names:
            raise AssertionError(f"the Layout's row {line!r} names no file in backquotes")
        for name in names:
            paths.extend(folder + each for each in expanded(name))
    return paths


def kept_files():
    listing = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True, check=True)
    return [path for path in listing.stdout.decode("utf-8").split("\0") if path]


def in_whole_folder(path):
    return any(path.startswith(folder) for folder in WHOLE_FOLDERS)


class LayoutTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(os.path.join(ROOT, ".git")) and not os.path.isfile(os.path.join(ROOT, ".git")):
            self.skipTest("not a git checkout: no list of the files kept")
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            self.named = named_paths(layout_section(f.read()))
        self.kept = kept_files()

    def test_every_kept_file_is_named(self):
        named = set(self.named)
        missing = [path for path in self.kept if path not in named and not in_whole_folder(path)]
        self.assertEqual(missing, [], "kept in git but not named in the README's Layout")

    def test_every_name_is_kept(self):
        kept = set(self.kept)
        gone = []
        for path in self.named:
            if path.endswith("/"):
                if path not in WHOLE_FOLDERS or not any(each.startswith(path) for each in kept):
                    gone.append(path)
            elif path not in kept:
                gone.append(path)
        self.assertEqual(gone, [], "named in the README's Layout but not kept in git")

    def test_no_file_is_named_twice(self):
        seen, twice = set(), []
        for path in self.named:
            if path in seen:
                twice.append(path)
            seen.add(path)
        self.assertEqual(twice, [], "named twice in the README's Layout")


if __name__ == "__main__":
    unittest.main()
