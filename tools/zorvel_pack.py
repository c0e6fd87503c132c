"""./zorvel pack: from an application directory (or a ready block) to one launcher executable.

A thin wrapper over the packer of the native build (build/linux-x64/zorvel-pack), which writes
the application into a copy of the prebuilt launcher ("stub") of the target. The arguments are
the packer's own and go to it unchanged (./zorvel pack --help lists them); the one thing added
is --stub, the stub of this tree's build for --target, when none is given. ZORVEL_NATIVE_BUILD
names another native build folder (the sanitizer tree) for the packer and the Linux stub."""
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


def given(arguments):
    """The values of --target and --stub on the command line, or None. The values of --arg and
    --env, which may begin with dashes, are not taken for options."""
    found, at = {}, 0
    while at < len(arguments):
        if arguments[at] in ("--target", "--stub", "--arg", "--env") and at + 1 < len(arguments):
            found.setdefault(arguments[at], arguments[at + 1])
            at += 2
        else:
            at += 1
    return found.get("--target"), found.get("--stub")


def main():
    arguments = sys.argv[1:]
    target, stub = given(arguments)
    needed = [PACKER]
    command = [PACKER] + arguments
    if target in TARGETS and stub is None:
        needed.append(stub_of(target))
        command += ["--stub", stub_of(target)]
    for path in needed:
        if not os.path.exists(path):
            print(f"zorvel pack: {path} is not built yet: run ./zorvel build", file=sys.stderr)
            sys.exit(1)
    sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()
