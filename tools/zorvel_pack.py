"""./zorvel pack: from an application directory (or a ready block) to one launcher executable.

A thin wrapper over the packer of the native build (build/linux-x64/zorvel-pack), which writes
the application into a copy of the prebuilt launcher ("stub") of the target. The arguments are
the packer's own and go to it unchanged (./zorvel pack --help lists them); the one thing added
is --stub, the stub of this tree's build for --target, when none is given. ZORVEL_NATIVE_BUILD
names another native build folder (the sanitizer tree) for the packer and the Linux stub."""
import os
import re
import subprocess
import sys

from launch_support import build_folder

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGETS = ("linux-x64", "linux-arm64", "windows-x64")
STUB_NAME = {"linux-x64": "zorvel-stub-linux-x64", "linux-arm64": "zorvel-stub-linux-arm64",
             "windows-x64": "zorvel-stub-windows-x64.exe"}
PACKER = os.path.join(build_folder("linux-x64"), "zorvel-pack")


def stub_of(target):
    return os.path.join(build_folder(target), STUB_NAME[target])


def packer_options(help_text):
    """{option: whether it takes a value}, as the packer's --help lists its table: the lines
    after "options:" up to the notes."""
    options = {}
    for line in help_text.partition("\noptions:\n")[2].splitlines():
        found = re.match(r"  (--?[a-z-]+)( \S+)?", line)
        if not found:
            break
        options[found.group(1)] = bool(found.group(2))
    return options


def given(arguments, options):
    """The values of --target and --stub as the packer reads the line, or None: the values of
    other options (--arg and --env take ones that begin with dashes) are not taken for options,
    and --target=X is --target X."""
    found, at = {}, 0
    while at < len(arguments):
        flag, joined, value = arguments[at].partition("=")
        if joined and flag.startswith("--") and options.get(flag):
            found.setdefault(flag, value)
            at += 1
        elif options.get(arguments[at]) and at + 1 < len(arguments):
            found.setdefault(arguments[at], arguments[at + 1])
            at += 2
        else:
            at += 1
    return found.get("--target"), found.get("--stub")


def main():
    arguments = sys.argv[1:]
    if not os.path.exists(PACKER):
        print(f"zorvel pack: {PACKER} is not built yet: run ./zorvel build", file=sys.stderr)
        sys.exit(1)
    help_text = subprocess.run([PACKER, "--help"], capture_output=True, text=True).stdout
    target, stub = given(arguments, packer_options(help_text))
    command = [PACKER] + arguments
    if target in TARGETS and stub is None:
        if not os.path.exists(stub_of(target)):
            print(f"zorvel pack: {stub_of(target)} is not built yet: run ./zorvel build", file=sys.stderr)
            sys.exit(1)
        command += ["--stub", stub_of(target)]
    sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()
