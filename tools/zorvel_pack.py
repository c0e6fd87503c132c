"""./zorvel pack: from an application directory (or a ready block) to one launcher executable.

A thin wrapper over the packer of the native build (build/linux-x64/zorvel-pack), which writes
the application into a copy of the prebuilt launcher ("stub") of the target. The options are
the packer's own; the stubs default to those of this tree's build. ZORVEL_NATIVE_BUILD names
another native build folder (the sanitizer tree) for the packer and the Linux stub."""
import argparse
import os
import subprocess
import sys

from launch_support import build_folder

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGETS = ("linux-x64", "windows-x64")
STUB_NAME = {"linux-x64": "zorvel-stub-linux-x64", "windows-x64": "zorvel-stub-windows-x64.exe"}
PACKER = os.path.join(build_folder("linux-x64"), "zorvel-pack")


def stub_of(target):
    return os.path.join(build_folder(target), STUB_NAME[target])


def joined_values(arguments):
    """The arguments with each value of --arg and --env joined to its option ("--arg=-I"), so
    that a fixed argument that begins with a dash is taken as the value it is."""
    joined, at = [], 0
    while at < len(arguments):
        if arguments[at] in ("--arg", "--env") and at + 1 < len(arguments):
            joined.append(f"{arguments[at]}={arguments[at + 1]}")
            at += 2
        else:
            joined.append(arguments[at])
            at += 1
    return joined


def main():
    parser = argparse.ArgumentParser(prog="./zorvel pack", description=__doc__)
    parser.add_argument("--app", help="the application directory")
    parser.add_argument("--main", help="the file to run, relative to the application directory")
    parser.add_argument("--block", help="place this attached-data block exactly as it stands, unchecked")
    parser.add_argument("--target", required=True, choices=TARGETS)
    parser.add_argument("--out", required=True)
    parser.add_argument("--level", type=int, default=19)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--company")
    parser.add_argument("--product", help="the product's name (default: the name of --out without .exe)")
    parser.add_argument("--version")
    parser.add_argument("--spec", help="where the application is unpacked (default: a folder of this build's own, "
                        "{CACHE_DIR}/<product>/{VERSION}-<digest of the block>)")
    parser.add_argument("--icon", help="an .ico file for the Windows launcher (default: ours)")
    parser.add_argument("--stub", help="the prebuilt launcher to start from (default: this tree's build)")
    # Repeatable, in order, passed on as given.
    parser.add_argument("--arg", action="append", default=[], metavar="TEXT",
                        help="a fixed argument after the child's first and before the user's; may hold {BUILD_DIR}, "
                        "the unpacked folder, and the placeholders of --spec (repeatable)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable set for the child; its value may hold the same placeholders (repeatable)")
    # Switches without a value, passed on as they are.
    SWITCHES = ("--keep-old-versions", "--no-progress", "--verify-every-start", "--console")
    for switch in SWITCHES:
        parser.add_argument(switch, action="store_true")
    options = parser.parse_args(joined_values(sys.argv[1:]))

    stub = options.stub or stub_of(options.target)
    for needed in (PACKER, stub):
        if not os.path.exists(needed):
            print(f"zorvel pack: {needed} is not built yet: run ./zorvel build", file=sys.stderr)
            sys.exit(1)
    command = [PACKER, "--target", options.target, "--out", options.out, "--stub", stub]
    for name in ("app", "main", "block", "level", "threads", "company", "product", "version", "spec", "icon"):
        value = getattr(options, name)
        if value is not None and not (name == "level" and options.block):
            command += [f"--{name}", str(value)]
    command += [switch for switch in SWITCHES if getattr(options, switch[2:].replace("-", "_"))]
    for name in ("arg", "env"):
        for value in getattr(options, name):
            command += [f"--{name}", value]
    sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()
