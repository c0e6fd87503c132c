"""What the demo and the end-to-end tests share: building a launcher around an application,
running it on its target (under Wine for Windows), and reading the test application's report."""
import atexit
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Wine as every test, the demo and the bench start it: through tools/wine, which turns address
# randomization off for it (see there).
WINE = os.path.join(ROOT, "tools", "wine")
WINESERVER = "/usr/lib/wine/wineserver"
EXE_SUFFIX = {"linux-x64": "", "linux-arm64": "", "windows-x64": ".exe"}


def build_folder(target):
    """Where a target's build lies: build/<target>, or for linux-x64 the folder that
    ZORVEL_NATIVE_BUILD names (the sanitizer tree, for one)."""
    native = os.environ.get("ZORVEL_NATIVE_BUILD")
    if target == "linux-x64" and native:
        return os.path.join(ROOT, native)
    return os.path.join(ROOT, "build", target)


def arm64_runs_here():
    """Whether arm64 programs run on this machine (natively, or through qemu-user registered with
    binfmt_misc by the set-up), and if not why: (True, "") or (False, reason)."""
    if platform.machine() in ("aarch64", "arm64"):
        return True, ""
    try:
        with open("/proc/sys/fs/binfmt_misc/qemu-aarch64") as f:
            if f.readline().strip() == "enabled":
                return True, ""
    except OSError:
        pass
    deps = os.environ.get("ONEFILE_DEPS", os.path.expanduser("~/.cache/zorvel-deps"))
    try:
        with open(os.path.join(deps, "arm64-runs.reason")) as f:
            return False, f.read().strip()
    except OSError:
        return False, "qemu-aarch64 is not registered with binfmt_misc here (./zorvel setup registers it, as root)"


def under_qemu(target):
    """Why a launcher of the target runs emulated here, or None: an arm64 launcher on another
    machine runs under qemu-user, which runs the clone a launcher makes its child with as a
    fork, so a child's program that cannot run comes back as the child's exit code 127 instead
    of the launcher's message."""
    if target == "linux-arm64" and platform.machine() not in ("aarch64", "arm64"):
        return "under qemu-user a child's failure to run cannot reach the launcher (its clone is run as a fork)"
    return None


def wine_environment(env=None):
    env = dict(os.environ if env is None else env)
    env.setdefault("WINEPREFIX", os.path.join(os.environ.get("ONEFILE_DEPS", os.path.expanduser("~/.cache/zorvel-deps")), "wineprefix"))
    env.setdefault("WINEDEBUG", "-all")
    return env


def wine_local_appdata(env=None):
    """The Unix folder of the Local AppData shell folder, {CACHE_DIR} under Wine."""
    prefix = wine_environment(env)["WINEPREFIX"]
    return os.path.join(prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData", "Local")


_own_wine_prefix = None


def use_own_wine_prefix():
    """Points this process, and whatever it starts, at a Wine prefix of its own: a copy of the
    prepared one (a few seconds, where making a new one takes some fifteen), removed when the
    process ends. What runs under Wine then writes its AppData, registry and temporary files
    there, never into the prefix that the demo and the user's own runs share."""
    global _own_wine_prefix
    if _own_wine_prefix is None:
        template = wine_environment()["WINEPREFIX"]
        holder = tempfile.mkdtemp(prefix="zorvel-wine-")
        prefix = os.path.join(holder, "prefix")
        atexit.register(remove_wine_prefix, holder, prefix)
        copy_wine_prefix(template, prefix)
        _own_wine_prefix = os.environ["WINEPREFIX"] = prefix
    return _own_wine_prefix


def copy_wine_prefix(template, prefix):
    """The prefix as set up, without what programs left in it: the users' temporary files and
    what lies in their Local AppData beside Wine's own folder, and the registry's save files in
    the making. Others may run in the template meanwhile: what goes away while it is copied
    is not missed."""
    def left_by_programs(folder, names):
        parent, leaf = os.path.split(folder)
        if leaf == "Temp" and os.path.basename(os.path.dirname(parent)) == "users":
            return names
        if leaf == "Local" and os.path.basename(parent) == "AppData":
            return [name for name in names if name != "Microsoft"]
        return [name for name in names if name.startswith("reg") and name.endswith(".tmp")]

    try:
        shutil.copytree(template, prefix, symlinks=True, ignore=left_by_programs)
    except shutil.Error as error:
        still_there = [problem for problem in error.args[0] if os.path.lexists(problem[0])]
        if still_there:
            raise shutil.Error(still_there)


def remove_wine_prefix(holder, prefix):
    """Ends the prefix's server (and what still runs in it), waits for it, and removes it all."""
    env = dict(os.environ, WINEPREFIX=prefix)
    try:
        for option in ("-k", "-w"):
            subprocess.run([WINESERVER, option], env=env, capture_output=True, timeout=120)
    finally:
        shutil.rmtree(holder, ignore_errors=True)


def test_workspace(test, prefix, target):
    """A test's folder of its own, removed after the test's own clean-ups (a file system
    mounted in it is only unmounted by those); an environment without the launcher's and the
    test application's variables; and the version to pack with: on Windows one of the test's
    own, so that it unpacks into a folder of its own below the shared AppData, elsewhere the
    usual one below a cache folder inside the test's folder. Returns (folder, env, version)."""
    work = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, work, True)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZORVEL_", "TESTAPP_")) or k.startswith("ZORVEL_TEST_")}
    if target == "windows-x64":
        return work, env, f"9.{os.getpid() % 60000}.{random.randrange(65536)}.{random.randrange(65536)}"
    env["XDG_CACHE_HOME"] = os.path.join(work, "cache")
    return work, env, "1.12.3.0"


# Libraries that Windows programs commonly load and that are not among Windows' KnownDLLs, so
# that Windows looks for them in a program's own folder before System32: what a Downloads folder
# may hold beside a launcher. (Wine takes some of them from a program's folder by default, and
# all of them once told to prefer native libraries: planted_library_overrides.)
PLANTED_LIBRARY_NAMES = [
    "version", "uxtheme", "dwmapi", "cryptbase", "cryptsp", "userenv", "profapi", "winmm", "propsys", "comctl32",
    "shcore", "windows.storage", "wldp", "dbghelp", "dbgcore", "wtsapi32", "winhttp", "wininet", "iphlpapi",
    "netapi32", "mpr", "secur32", "sspicli", "bcrypt", "ncrypt", "crypt32", "wintrust", "msasn1", "msimg32",
    "oleacc", "dwrite", "d3d11", "dxgi", "d2d1", "winsta", "urlmon", "iertutil", "mswsock", "dnsapi", "powrprof",
    "cfgmgr32", "apphelp", "ntmarta", "rsaenh", "textshaping", "edputil", "samcli", "logoncli", "netutils",
    "wkscli", "srvcli", "dpapi", "kernel.appcore",
]


def plant_libraries(folder):
    """Copies the marking library (tests/planted_dll) into folder under every planted name; each
    copy leaves "<name>.dll.ran" beside itself in any process that loads it."""
    source = os.path.join(build_folder("windows-x64"), "tests", "planted.dll")
    for name in PLANTED_LIBRARY_NAMES:
        shutil.copy(source, os.path.join(folder, name + ".dll"))


def planted_library_overrides():
    """The WINEDLLOVERRIDES entry that makes Wine search a program's folder first for every
    planted name, as Windows does for a library that is not a KnownDLL."""
    return ",".join(PLANTED_LIBRARY_NAMES) + "=n,b"


def planted_libraries_that_ran(folder):
    """The planted libraries that some process loaded since they were planted (or last asked)."""
    ran = sorted(name[:-len(".ran")] for name in os.listdir(folder) if name.endswith(".dll.ran"))
    for name in ran:
        os.remove(os.path.join(folder, name + ".ran"))
    return ran


def testapp_path(target):
    return os.path.join(build_folder(target), "tests", "zorvel-testapp" + EXE_SUFFIX[target])


def make_application(folder, main_source, main_name, files=None):
    """An application folder: the program to run, and files given as {"a/b.txt": bytes}."""
    os.makedirs(folder, exist_ok=True)
    shutil.copy(main_source, os.path.join(folder, main_name))
    for name, contents in (files or {}).items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(contents)
    return folder


def strict_windows():
    """Whether the test run asks for Windows launchers built on the test stub with the strict
    layer (ZORVEL_E2E_STRICT_WINDOWS=1), which behaves as Windows does where Wine is lenient."""
    return os.environ.get("ZORVEL_E2E_STRICT_WINDOWS") == "1"


def strict_stub():
    return os.path.join(build_folder("windows-x64"), "tests", "zorvel-stub-strict.exe")


def scanner_stub(target):
    """The stub whose closes can wait as for a scanner and whose closing threads can start at the
    first file (ZORVEL_TEST_CLOSE_DELAY_MS, ZORVEL_TEST_CLOSING_THREADS: tests/scanner_seam).
    Launchers are built on it when the run sets ZORVEL_E2E_SCANNER_STUB=1."""
    suffix = "-scanner.exe" if target == "windows-x64" else "-scanner"
    return os.path.join(build_folder(target), f"zorvel-stub-{target}{suffix}")


def pack(target, out, app=None, main=None, block=None, extra=(), old_folder=True):
    """Builds a launcher with ./zorvel pack; raises with its output when that fails. With
    old_folder, a launcher given no product and no spec of its own unpacks into
    {CACHE_DIR}/Velmorand/{VERSION}, where the scenarios written for that folder look. A strict
    run (strict_windows()) builds Windows launchers on the strict test stub; a scanner run, on
    the scanner stub."""
    command = [sys.executable, os.path.join(ROOT, "tools", "zorvel_pack.py"), "--target", target, "--out", out, "--level", "3"]
    if target == "windows-x64" and strict_windows() and "--stub" not in extra:
        command += ["--stub", strict_stub()]
    elif os.environ.get("ZORVEL_E2E_SCANNER_STUB") == "1" and "--stub" not in extra:
        command += ["--stub", scanner_stub(target)]
    command += ["--block", block] if block else ["--app", app, "--main", main]
    command += list(extra)
    if old_folder and "--spec" not in extra:
        separator = "\\" if target == "windows-x64" else "/"
        command += ["--spec", separator.join(["{CACHE_DIR}", "Velmorand", "{VERSION}"])]
        if "--product" not in extra:
            command += ["--product", "Velmorand"]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"pack failed:\n{result.stdout}")
    return out


def launch_command(target, launcher, arguments=()):
    if target == "windows-x64":
        return [WINE, launcher] + list(arguments)
    return [launcher] + list(arguments)


def run(target, launcher, arguments=(), env=None, stdin=b"", timeout=60, cwd=None):
    """Runs a launcher as a user would; returns (exit status, stdout bytes, stderr bytes)."""
    env = wine_environment(env) if target == "windows-x64" else dict(os.environ if env is None else env)
    result = subprocess.run(launch_command(target, launcher, arguments), input=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, timeout=timeout, cwd=cwd)
    return result.returncode, result.stdout, result.stderr


class Report:
    """The test application's report: its arguments, environment, folder and input."""

    def __init__(self, output):
        self.arguments, self.shell_arguments, self.environment = [], [], {}
        self.cwd = self.stdin = self.pid = self.self_path = None
        for line in output.decode("utf-8", "replace").splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "arg":
                self.arguments.append(bytes.fromhex(rest.split(" ")[1]).decode("utf-8", "surrogateescape"))
            elif kind == "shellarg":
                self.shell_arguments.append(bytes.fromhex(rest.split(" ")[1]).decode("utf-8", "surrogateescape"))
            elif kind == "env":
                name, _, value = rest.partition("=")
                self.environment[name] = value
            elif kind == "cwd":
                self.cwd = rest
            elif kind == "pid":
                self.pid = int(rest)
            elif kind == "self":
                self.self_path = rest
            elif kind == "stdin":
                self.stdin = bytes.fromhex(rest)


def frame_of(block):
    """The zstd frame inside an attached-data block: the one cut before the zero padding and
    the trailer that the zstd tool accepts whole."""
    end = len(block) - 8
    for padding in range(8):
        if padding and block[end - padding] != 0:
            break
        candidate = block[3:end - padding]
        if subprocess.run(["zstd", "-t", "-q"], input=candidate, capture_output=True).returncode == 0:
            return candidate
    raise ValueError("no cut of the block is one whole zstd frame")
