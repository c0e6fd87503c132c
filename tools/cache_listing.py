"""Lists what lies in the user's caches that a launcher could write, and compares a later
listing with it: `./zorvel test` records one before the tests and fails, naming what changed,
when the one after differs. The caches are the user's cache folder ($XDG_CACHE_HOME, ~/.cache
and the account's own), without the set-up's build products, and the Local AppData of the
Wine prefix that the demo and the user's own runs share.

    cache_listing.py record FILE     writes the listing to FILE
    cache_listing.py compare FILE    compares the caches with FILE; exit status 1 on a difference
"""
import glob
import json
import os
import pwd
import stat
import sys

# Every folder a packed launcher of the demo or of the tests names has this in its path.
PRODUCT = "Velmorand"


def deps_folder():
    return os.path.realpath(os.environ.get("ONEFILE_DEPS", os.path.expanduser("~/.cache/zorvel-deps")))


def cache_roots():
    """The folders listed, each once: the set-up's folder is left out, and the Local AppData
    of its Wine prefix is a root of its own."""
    roots = [os.path.expanduser("~/.cache"), os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".cache")]
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    if os.path.isabs(xdg):
        roots.append(xdg)
    prefix = os.environ.get("WINEPREFIX", os.path.join(deps_folder(), "wineprefix"))
    roots += sorted(glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local")))
    unique = []
    for root in roots:
        real = os.path.realpath(root)
        if real not in unique:
            unique.append(real)
    return unique


def listing():
    """{path: [kind, size, modification time in ns]} of every entry below the roots, links
    not followed; a folder's time changes when an entry is made or removed in it."""
    entries = {}
    skipped = {deps_folder(), os.path.realpath(os.path.expanduser("~/.cache/zorvel-deps"))}

    def record(path):
        try:
            status = os.lstat(path)
        except FileNotFoundError:  # gone while the folder was read
            return
        kind = "folder" if stat.S_ISDIR(status.st_mode) else "link" if stat.S_ISLNK(status.st_mode) else "file"
        entries[path] = [kind, status.st_size if kind != "folder" else 0, status.st_mtime_ns]

    for root in cache_roots():
        if not os.path.isdir(root):
            entries[root] = ["missing", 0, 0]
            continue
        for folder, folders, files in os.walk(root):
            record(folder)
            folders[:] = sorted(f for f in folders if os.path.join(folder, f) not in skipped)
            for name in files + [f for f in folders if os.path.islink(os.path.join(folder, f))]:
                record(os.path.join(folder, name))
    return entries


def differences(before, after):
    lines = []
    for path in sorted(set(before) | set(after)):
        old, new = before.get(path), after.get(path)
        if old is None:
            lines.append(f"  made:    {path}")
        elif new is None:
            lines.append(f"  removed: {path}")
        elif old != new:
            what = [f"{old[0]} -> {new[0]}"] if old[0] != new[0] else []
            what += [f"size {old[1]} -> {new[1]}"] if old[1] != new[1] else []
            what += ["modified"] if old[2] != new[2] else []
            lines.append(f"  changed: {path} ({', '.join(what)})")
    return lines


def product_folders(entries):
    """Folders of the packed launchers' product right in a cache root."""
    return sorted(path for root in cache_roots() for path in glob.glob(os.path.join(root, PRODUCT + "*"))
                  if path in entries)


def main(arguments):
    if len(arguments) != 2 or arguments[0] not in ("record", "compare"):
        sys.stderr.write(__doc__)
        return 2
    command, path = arguments
    if command == "record":
        with open(path, "w") as f:
            json.dump(listing(), f)
        return 0
    with open(path) as f:
        before = json.load(f)
    changed = differences(before, listing())
    for folder in product_folders(before):
        print(f"note: {folder} was there before the tests: an earlier demo or test run left it; remove it by hand")
    if changed:
        print("The tests changed the user's caches, which they must leave alone:", file=sys.stderr)
        print("\n".join(changed), file=sys.stderr)
        return 1
    print(f"the user's caches are as the tests found them: {', '.join(cache_roots())}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
