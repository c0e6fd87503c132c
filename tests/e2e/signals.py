"""Signals, Ctrl+C and exit status end to end: the launcher behaves as the application would
on its own. On Linux the cases are packed shell scripts that trap signals as interactive
programs and services do (Ctrl+C: the test application, which counts each SIGINT); under Wine, a console launcher run in a terminal (tmux) with a
console application that does or does not survive Ctrl+C. Run against the target named by
ZORVEL_E2E_TARGET."""
import os
import pty
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from launch_support import (EXE_SUFFIX, WINE, make_application, pack, testapp_path,  # noqa: E402
                            under_qemu, use_own_wine_prefix, wine_environment)

TARGET = os.environ.get("ZORVEL_E2E_TARGET", "linux-x64")
WINDOWS = TARGET == "windows-x64"
if WINDOWS:
    use_own_wine_prefix()

# The script's common part: each trapped signal is written to the mark file, by name.
PROLOGUE = """#!/bin/sh
note() { echo "$1" >> "$MARK"; }
# Waits about $1 tenths of a second; a sleep that a signal ends only shortens one step.
pause() { i=0; while [ $i -lt "$1" ]; do sleep 0.1; i=$((i + 1)); done; }
"""


class Case(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorvel-signals-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.mark = os.path.join(self.work, "mark")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ZORVEL_", "TESTAPP_"))}
        self.env.update(XDG_CACHE_HOME=os.path.join(self.work, "cache"), MARK=self.mark)
        self.processes = []
        self.addCleanup(self.end_all)

    def end_all(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def marks(self):
        try:
            with open(self.mark) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def wait_for_mark(self, word, count=1):
        """Waits (10 s at most) until the script has written the word count times."""
        deadline = time.time() + 10
        while self.marks().count(word) < count and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.marks().count(word), count, f"the script wrote {word!r}: {self.marks()}")


@unittest.skipIf(WINDOWS, "signals are Linux's")
class LinuxSignals(Case):
    def launcher_for(self, script, name="launcher"):
        app = os.path.join(self.work, name + "-app")
        source = os.path.join(self.work, name + ".sh")
        with open(source, "w") as f:
            f.write(PROLOGUE + script)
        os.chmod(source, 0o755)
        make_application(app, source, "app")
        return pack(TARGET, os.path.join(self.work, name), app=app, main="app", extra=["--version", "1.12.3.0"])

    def start(self, launcher, command=None, **options):
        process = subprocess.Popen(command or [launcher], env=self.env, cwd=self.work, **options)
        self.processes.append(process)
        return process

    def test_ctrl_c_to_the_group_reaches_the_child_once_and_it_runs_to_its_end(self):
        # The test application counts each SIGINT it handles and sleeps on to its end. A second
        # SIGINT passed on at once would most often merge with the terminal's while pending:
        # that the launcher passes on none is checked in the layer's tests, with signals marked
        # as the terminal's.
        app = make_application(os.path.join(self.work, "app"), testapp_path(TARGET), "app")
        launcher = pack(TARGET, os.path.join(self.work, "launcher"), app=app, main="app",
                        extra=["--version", "1.12.3.0"])
        env = dict(self.env, TESTAPP_MARK=self.mark, TESTAPP_SLEEP_MS="3000", TESTAPP_ON_INT="count")
        pid, terminal = pty.fork()
        if pid == 0:  # the launcher leads a session on a terminal of its own
            os.execve(launcher, [launcher], env)
        self.wait_for_mark("started")
        os.write(terminal, b"\x03")  # the terminal sends SIGINT to the whole foreground group
        while True:
            try:
                if not os.read(terminal, 4096):
                    break
            except OSError:
                break
        _, status = os.waitpid(pid, 0)
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"wait status {status}")
        self.assertEqual(self.marks(), ["started", "int", "done"], "one Ctrl+C, and the script ran to its end")

    def test_signals_to_the_launcher_alone_reach_the_child_which_ends_in_its_own_time(self):
        # On TERM the script takes 6 s to end: longer than any grace a launcher might give.
        launcher = self.launcher_for("for s in HUP USR1 USR2 WINCH; do trap \"note $s\" $s; done\n"
                                     "trap 'note TERM; pause 60; note flushed; exit 7' TERM\n"
                                     "note started\npause 300\nexit 0\n")
        process = self.start(launcher)
        self.wait_for_mark("started")
        for number, name in ((signal.SIGHUP, "HUP"), (signal.SIGUSR1, "USR1"), (signal.SIGUSR2, "USR2"),
                             (signal.SIGWINCH, "WINCH"), (signal.SIGHUP, "HUP")):
            process.send_signal(number)
            self.wait_for_mark(name, 2 if self.marks().count(name) else 1)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=30), 7, "the script's own exit code")
        self.assertEqual(self.marks(), ["started", "HUP", "USR1", "USR2", "WINCH", "HUP", "TERM", "flushed"])

    def test_a_child_that_dies_of_a_signal_takes_the_launcher_with_it_without_a_core_file(self):
        for number in (signal.SIGSEGV, signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=number.name):
                # The script itself leaves no core file; the launcher would be allowed one.
                launcher = self.launcher_for(f"ulimit -c 0\nkill -{number.name[3:]} $$\n", name=number.name)
                process = self.start(launcher, preexec_fn=lambda: resource.setrlimit(
                    resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY)))
                self.assertEqual(process.wait(timeout=30), -number)
                self.assertEqual([name for name in os.listdir(self.work) if name.startswith("core")], [])

    def test_a_launcher_killed_outright_still_ends_the_child(self):
        launcher = self.launcher_for("note $$\npause 300\n")
        process = self.start(launcher)
        deadline = time.time() + 10
        while not self.marks() and time.time() < deadline:
            time.sleep(0.02)
        child = int(self.marks()[0])
        process.kill()
        process.wait()

        def running():
            try:
                with open(f"/proc/{child}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except FileNotFoundError:
                return False
        deadline = time.time() + 5
        while running() and time.time() < deadline:
            time.sleep(0.02)
        self.assertFalse(running(), "the child outlived its launcher")

    def test_a_stop_from_another_process_stops_the_application_and_its_launcher_and_sigcont_both(self):
        # What another process (a shell's kill, a supervisor) sends the launcher alone: the
        # application stops as it would alone, and the launcher with it, stopped by the same
        # signal as its parent sees it; SIGCONT to the launcher lets both go on, and the
        # application's exit code still comes back. A group of its own, whose parent is in
        # another group of this session: the kernel discards no stop sent to it.
        for number in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
            with self.subTest(signal=number.name):
                if os.path.exists(self.mark):
                    os.remove(self.mark)
                launcher = self.launcher_for("trap 'note TERM; exit 7' TERM\nnote pid:$$\nnote started\npause 300\n",
                                             name=number.name)
                process = self.start(launcher, preexec_fn=os.setpgrp)
                self.wait_for_mark("started")
                child = self.noted_pid()
                process.send_signal(number)
                self.wait_for_states((process.pid, child), stopped=True)
                seen = os.waitid(os.P_PID, process.pid, os.WSTOPPED | os.WNOWAIT)
                self.assertEqual(seen.si_status, number, "the launcher's parent sees the application's stop")
                process.send_signal(signal.SIGCONT)
                self.wait_for_states((process.pid, child), stopped=False)
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(timeout=30), 7, "the script's own exit code")
                self.assertEqual(self.marks(), ["pid:" + str(child), "started", "TERM"])

    def test_ctrl_z_in_a_terminal_stops_both_and_fg_resumes_both(self):
        # An interactive shell in a terminal of tmux: Ctrl+Z (the terminal's SIGTSTP, to the
        # whole foreground group) stops the application and the launcher, "fg" continues both,
        # and the shell gets the application's exit code.
        if not shutil.which("tmux") or not shutil.which("bash"):
            self.skipTest("needs tmux and bash")
        go = os.path.join(self.work, "go")
        launcher = self.launcher_for(f"note pid:$$\nnote started\ni=0\nwhile [ ! -e '{go}' ] && [ $i -lt 600 ]; do\n"
                                     "  sleep 0.1; i=$((i + 1))\ndone\nexit 3\n")
        status = os.path.join(self.work, "status")
        tmux = ["tmux", "-L", f"zorvel-{os.getpid()}-ctrl-z"]
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24", "bash --norc --noprofile -i"],
                       env=self.env, check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], capture_output=True)
        subprocess.run(tmux + ["send-keys", "-l", f"'{launcher}'"], check=True)
        subprocess.run(tmux + ["send-keys", "Enter"], check=True)
        self.wait_for_mark("started")
        child = self.noted_pid()
        with open(f"/proc/{child}/stat") as f:
            launcher_pid = int(f.read().rsplit(")", 1)[1].split()[1])
        subprocess.run(tmux + ["send-keys", "C-z"], check=True)
        self.wait_for_states((launcher_pid, child), stopped=True)
        subprocess.run(tmux + ["send-keys", "-l", "fg"], check=True)
        subprocess.run(tmux + ["send-keys", "Enter"], check=True)
        self.wait_for_states((launcher_pid, child), stopped=False)
        open(go, "w").close()
        deadline = time.time() + 10
        while self.state(launcher_pid) is not None and time.time() < deadline:
            time.sleep(0.05)
        subprocess.run(tmux + ["send-keys", "-l", f"echo $? > '{status}'"], check=True)
        subprocess.run(tmux + ["send-keys", "Enter"], check=True)
        deadline = time.time() + 10
        while not self.written(status).endswith("\n") and time.time() < deadline:
            time.sleep(0.05)
        pane = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True, text=True).stdout
        self.assertEqual(self.written(status), "3\n", f"the terminal shows:\n{pane}")
        self.assertEqual(self.marks(), ["pid:" + str(child), "started"])

    @staticmethod
    def written(path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def noted_pid(self):
        (pid,) = [int(word[4:]) for word in self.marks() if word.startswith("pid:")]
        return pid

    @staticmethod
    def state(pid):
        """The process's state letter in /proc (T: stopped), None once it is gone or reaped."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return None

    def wait_for_states(self, pids, stopped):
        """Waits (10 s at most) until every one of the processes is stopped, or none is."""
        def reached():
            states = [self.state(pid) for pid in pids]
            return all((s == "T") == stopped and s not in (None, "Z") for s in states)
        deadline = time.time() + 10
        while not reached() and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(reached(), f"{'stopped' if stopped else 'running'}: {[self.state(pid) for pid in pids]}")

    def unshare_works(self):
        return shutil.which("unshare") and subprocess.run(
            ["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True).returncode == 0

    def test_as_process_1_orphans_are_reaped_and_sigterm_ends_with_the_applications_code(self):
        if not self.unshare_works():
            self.skipTest("no PID namespace can be made here (needs root)")
        # 20 short background jobs whose parents (the subshells) end at once: their sleeps
        # become the children of process 1, the launcher, and end 0.2 s later.
        launcher = self.launcher_for(
            "trap 'note TERM; exit 9' TERM\n"
            "for i in $(seq 20); do (sleep 0.2 &); done\n"
            "sleep 1\n"
            "note zombies:$(grep -l '^State:.*Z' /proc/[0-9]*/status 2>/dev/null | wc -l)\n"
            "note started\npause 300\n")
        process = self.start(launcher, ["unshare", "--pid", "--fork", "--mount-proc", launcher])
        self.wait_for_mark("started")
        with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
            (launcher_pid,) = [int(p) for p in f.read().split()]
        self.assertIn("zombies:0", self.marks(), "no zombie a second after the orphans ended")
        os.kill(launcher_pid, signal.SIGTERM)
        self.assertEqual(process.wait(timeout=30), 9, "the application's own exit code")
        self.assertEqual(self.marks()[-1], "TERM")


@unittest.skipUnless(WINDOWS and shutil.which("tmux"), "a console launcher under Wine in a terminal")
class ConsoleCtrlC(Case):
    """Ctrl+C typed in a terminal (tmux) reaches a console application through a console
    launcher's console: one that handles it runs to its end, one that does not ends as alone."""

    def launcher(self):
        app = make_application(os.path.join(self.work, "app"), testapp_path(TARGET), "app.exe")
        return pack(TARGET, os.path.join(self.work, "launcher.exe"), app=app, main="app.exe",
                    extra=["--version", "9.7.7.7", "--console"])

    def run_in_terminal(self, program, on_ctrl_c):
        """Runs the program (a launcher, or the application alone) in a terminal of tmux and
        types Ctrl+C once the application runs; the program's exit code and the marks. Tried
        again when Wine, not the program, kept it from ending (see wine_hung_in_an_exit)."""
        for attempt in range(3):
            outcome = self.typed_ctrl_c(program, on_ctrl_c, attempt)
            if outcome is not None:
                return outcome
        self.fail("Wine hung in a process's exit three times in a row")

    def typed_ctrl_c(self, program, on_ctrl_c, attempt):
        """One run of run_in_terminal; None when Wine hung. A tmux server of its own, started
        with the environment the program needs."""
        name = f"{os.path.splitext(os.path.basename(program))[0]}-{on_ctrl_c}-{attempt}"
        server = f"zorvel-{os.getpid()}-{name}"
        status = os.path.join(self.work, "status-" + name)
        if os.path.exists(self.mark):
            os.remove(self.mark)
        # The application runs longer than the 5 s a launcher might give it after Ctrl+C.
        env = wine_environment(dict(self.env, TESTAPP_MARK=self.mark, TESTAPP_SLEEP_MS="6500",
                                    TESTAPP_ON_CTRL_C=on_ctrl_c))
        tmux = ["tmux", "-L", server]
        command = f"'{WINE}' '{program}'; echo $? > '{status}'"
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24", command], env=env, check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], capture_output=True)
        terminal_group = int(subprocess.run(tmux + ["display-message", "-p", "#{pane_pid}"], capture_output=True,
                                            text=True, check=True).stdout)
        self.wait_for_mark("started")
        subprocess.run(tmux + ["send-keys", "C-c"], check=True)
        deadline = time.time() + 30
        while not os.path.exists(status) and time.time() < deadline:
            time.sleep(0.1)
        if not os.path.exists(status):
            if self.wine_hung_in_an_exit(terminal_group):
                os.killpg(terminal_group, signal.SIGKILL)
                return None
            pane = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True, text=True).stdout
            self.fail(f"still running 30 s after Ctrl+C; marks {self.marks()}; the terminal shows:\n{pane}")
        with open(status) as f:
            return int(f.read()), self.marks()

    @staticmethod
    def wine_hung_in_an_exit(terminal_group):
        """Whether a process of the terminal's group has ended its main thread but not another.
        In a terminal, Ctrl+C reaches a Wine process twice, as the terminal's SIGINT and from
        Wine's console host; now and then the second meets a thread already ending the process,
        deadlocks in Wine's signal handler, and the process never ends, with or without a
        launcher. What waits for such a process (the shell, a launcher) waits for ever."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                threads = len(os.listdir(f"/proc/{entry}/task"))
            except OSError:
                continue
            state, group = fields[0], int(fields[2])
            if group == terminal_group and state == "Z" and threads > 1:
                return True
        return False

    def test_an_application_that_survives_ctrl_c_runs_to_its_end(self):
        code, marks = self.run_in_terminal(self.launcher(), "survive")
        self.assertEqual(marks, ["started", "ctrl-c", "done"])
        self.assertEqual(code, 0, "the application's own exit code")

    def test_an_application_that_does_not_survive_ctrl_c_ends_as_it_would_alone(self):
        alone = self.run_in_terminal(testapp_path(TARGET), "default")
        self.assertEqual(alone[1], ["started"], "ended by Ctrl+C before its end")
        self.assertEqual(self.run_in_terminal(self.launcher(), "default"), alone)


if __name__ == "__main__":
    unittest.main(verbosity=2)
