"""./zorvel demo: packs an example application for Linux and for Windows, runs each launcher
as a user would (the Windows one under Wine), and shows what the application received."""
import os
import shutil
import sys
import tempfile

from launch_support import EXE_SUFFIX, Report, pack, run, testapp_path, wine_local_appdata


def unpack_folder(target, work):
    """A folder of the demo's own for its launcher to unpack into, the spec that names it and
    the variables that go with it: the user's own cache is left alone."""
    if target == "windows-x64":
        # {CACHE_DIR} under Wine is the prefix's AppData, which other runs share.
        folder = tempfile.mkdtemp(prefix="zorvel-demo-", dir=wine_local_appdata())
        return folder, "\\".join(["{CACHE_DIR}", os.path.basename(folder), "Velmorand", "{VERSION}"]), {}
    folder = os.path.join(work, "cache")
    return folder, "{CACHE_DIR}/Velmorand/{VERSION}", {"XDG_CACHE_HOME": folder}


def demo(target, work):
    app = os.path.join(work, f"app-{target}")
    os.makedirs(os.path.join(app, "data"))
    main = "example" + EXE_SUFFIX[target]
    shutil.copy(testapp_path(target), os.path.join(app, main))
    with open(os.path.join(app, "data", "greeting.txt"), "w") as f:
        f.write("Hello from the packed application.\n")
    folder, spec, variables = unpack_folder(target, work)
    try:
        launcher = pack(target, os.path.join(work, "example-launcher" + EXE_SUFFIX[target]), app=app, main=main,
                        extra=["--spec", spec, "--product", "Velmorand"])
        arguments = ["one", "two words", 'a "quoted" word', "caf\u00e9"]
        env = dict(os.environ, TESTAPP_EXIT="7", TESTAPP_STDIN="1", **variables)
        status, out, err = run(target, launcher, arguments, env=env, stdin=b"typed input\n")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report = Report(out)
    print(f"\n== {target}: {os.path.basename(launcher)} ({os.path.getsize(launcher)} bytes)")
    print(f"   ran with arguments {arguments!r}")
    print(f"   the application received: {report.arguments!r}")
    for name in sorted(report.environment):
        print(f"   {name}={report.environment[name]}")
    print(f"   current directory: {report.cwd}")
    print(f"   unpacked to: {report.self_path} (removed after the run)")
    print(f"   standard input: {report.stdin!r}")
    print(f"   launcher exit status: {status} (the application's own)")
    if err:
        print(f"   standard error: {err.decode(errors='replace')}")
    return status == 7 and report.arguments[1:] == arguments


def main():
    with tempfile.TemporaryDirectory(prefix="zorvel-demo-") as work:
        results = [demo(target, work) for target in ("linux-x64", "windows-x64")]
    print("\ndemo " + ("passed" if all(results) else "FAILED"))
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
