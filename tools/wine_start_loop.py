"""Starts a small Windows launcher (or `zorvel-pack.exe --verify` of one) under Wine many times,
several at once, and counts the starts that failed, above all those that ended with exit code 1
and no output at all (Wine's failure to map its shared user data). With --plain, Wine is started
directly instead of through tools/wine, to compare. Each group of jobs runs in a Wine prefix copy
of its own, removed at the end.

    python3 tools/wine_start_loop.py --starts 10000 --jobs 8 [--verify] [--plain]
"""
import argparse
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch_support import (WINE, WINESERVER, build_folder, copy_wine_prefix, make_application, pack, remove_wine_prefix,  # noqa: E402
                            testapp_path, wine_environment)

PLAIN_WINE = "/usr/lib/wine/wine64"


def session_processes(session):
    """What each process of the session is doing: its command line, state, and each thread's
    state and the kernel function it waits in."""
    lines = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != session:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            threads = []
            for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{pid}/task/{task}/wchan") as f:
                    threads.append(f"{task}:{state}:{f.read().strip()}")
            lines.append(f"    {pid} {fields[0]} {command[:120]} [{' '.join(threads)}]")
        except OSError:
            continue
    return lines


def one_start(command, env, wants_report, timeout):
    """'ok', 'silent exit 1', or a short description of another failure. The output goes to
    files, read once the start has ended: the programs Wine starts for a new session
    (services.exe, explorer.exe) inherit the streams of the start that began it and hold them
    as long as the session lasts. A start that does not end in time is described process by
    process (its session's), then ended."""
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out_file, stderr=err_file,
                                   start_new_session=True)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            described = "\n".join(session_processes(process.pid))
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass
            process.wait()
            return f"timed out after {timeout} s:\n{described}"
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read(), err_file.read()
    if process.returncode == 0 and (not wants_report or b"self " in out):
        return "ok"
    if process.returncode == 1 and not out and not err:
        return "silent exit 1"
    return f"exit {process.returncode}: {(out + err)[-300:]!r}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--starts", type=int, default=10000)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--jobs-per-prefix", type=int, default=2)
    parser.add_argument("--verify", action="store_true", help="run zorvel-pack.exe --verify on the launcher")
    parser.add_argument("--plain", action="store_true", help="start Wine without tools/wine")
    parser.add_argument("--timeout", type=int, default=120, help="seconds a start may take")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="zorvel-wine-loop-")
    prefixes = []
    try:
        app = make_application(os.path.join(work, "app"), testapp_path("windows-x64"), "app.exe",
                               {"data.txt": b"some data"})
        launcher = pack("windows-x64", os.path.join(work, "launcher.exe"), app=app, main="app.exe",
                        extra=["--version", f"9.{os.getpid() % 60000}.1.1"])
        wine = PLAIN_WINE if options.plain else WINE
        if options.verify:
            command = [wine, os.path.join(build_folder("windows-x64"), "zorvel-pack.exe"), "--verify", launcher]
        else:
            command = [wine, launcher]
        template = wine_environment()["WINEPREFIX"]
        envs = []
        for number in range((options.jobs + options.jobs_per_prefix - 1) // options.jobs_per_prefix):
            prefix = os.path.join(work, f"prefix-{number}")
            copy_wine_prefix(template, prefix)
            prefixes.append(prefix)
            env = wine_environment(dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all"))
            # A server that stays for the whole loop, and the prefix's session begun: the
            # counted starts are warm ones, the first start in each prefix having unpacked.
            subprocess.run([WINESERVER, "-p"], env=env, check=True)
            if one_start(command, env, not options.verify, 300) != "ok":
                raise RuntimeError(f"the first start in {prefix} failed")
            envs.append(env)
        began = time.monotonic()
        outcomes = {}
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            futures = [pool.submit(one_start, command, envs[n % len(envs)], not options.verify, options.timeout)
                       for n in range(options.starts)]
            for future in concurrent.futures.as_completed(futures):
                outcome = future.result()
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
        seconds = time.monotonic() - began
        failed = options.starts - outcomes.get("ok", 0)
        print(f"{'plain wine64' if options.plain else 'tools/wine'}, {'--verify' if options.verify else 'launcher'}: "
              f"{options.starts} starts, {options.jobs} at once, {seconds:.0f} s: {failed} failed")
        for outcome, count in sorted(outcomes.items(), key=lambda item: -item[1]):
            print(f"  {count:6d}  {outcome}")
        return 1 if failed else 0
    finally:
        for prefix in prefixes:
            remove_wine_prefix(prefix, prefix)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
