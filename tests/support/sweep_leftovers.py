#!/usr/bin/env python3
"""Removes what killed test processes left behind.

Tests name the network namespaces and throw-away users they make after their
own process id: "qv", what it is for, the process id, "x" and a number
("qvtest4711x0", "qvshell4711x2"). A test
stopped at its time limit is killed without running its destructors; what it
made stays until something removes it. This does, and only for makers that
are gone, so a sweep never touches what a running test (of this build or
another) still uses.

  sweep_leftovers.py                 everything whose maker is gone
  sweep_leftovers.py --owner PID     waits until its standard input closes (the
                                     maker holds the other end of that pipe, so
                                     it closes when the maker ends, however it
                                     ends), then removes what PID made

A namespace goes with every process still inside it; a user with every
process it runs and its scratch home under /tmp.
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time

NETNS_DIR = "/run/netns"
# Namespaces the test fixtures make: "qvtest<pid>x<n>".
NAMESPACE = re.compile(r"^qvtest(\d+)x\d+$")
# Users the tests make, by prefix. Names without the "x<n>" are not known to
# carry a process id (earlier tests named users with a random number).
USER = re.compile(r"^qv(?:test|shell|hostile|slot|rule|rules|upd|rights)(\d+)x\d+$")


def ticks_since_boot_to_epoch():
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("btime "):
                boot = int(line.split()[1])
                break
    return boot, os.sysconf("SC_CLK_TCK")


def started_at(pid):
    """The process's start time (seconds since the epoch), or None when there
    is no such process or only its exit status is left (a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    if fields[0] == "Z":
        return None
    boot, hz = ticks_since_boot_to_epoch()
    return boot + int(fields[19]) / hz


def maker_gone(pid, made_at):
    """Whether the process that made a thing at `made_at` has ended. A process
    with that id that started later is another one (ids are reused)."""
    start = started_at(pid)
    if start is None:
        return True
    return made_at is not None and start > made_at + 1


def quiet(argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def remove_namespace(name):
    out = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout
    for pid in out.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    if quiet(["ip", "netns", "del", name]) == 0:
        print(f"removed network namespace {name}")


def remove_user(entry):
    uid = entry.pw_uid
    # Its processes first (a display server, a session bus, the application).
    for _ in range(20):
        if quiet(["pkill", "-KILL", "-U", str(uid)]) != 0:
            break
        time.sleep(0.1)
    for _ in range(40):  # another test may hold the password file's lock
        if quiet(["userdel", entry.pw_name]) == 0:
            print(f"removed user {entry.pw_name}")
            break
        time.sleep(0.25)
    # The test's scratch folder (/tmp/qv-…, or mktemp's /tmp/tmp.…) that the
    # home was made in.
    scratch = os.path.normpath(entry.pw_dir)
    while os.path.dirname(scratch) not in ("/tmp", "/"):
        scratch = os.path.dirname(scratch)
    if os.path.dirname(scratch) == "/tmp" and re.match(r"^(qv|tmp\.)", os.path.basename(scratch)):
        shutil.rmtree(scratch, ignore_errors=True)


def namespaces():
    try:
        names = os.listdir(NETNS_DIR)
    except FileNotFoundError:
        return
    for name in names:
        match = NAMESPACE.match(name)
        if not match:
            continue
        try:
            made_at = os.stat(os.path.join(NETNS_DIR, name)).st_mtime
        except FileNotFoundError:
            continue
        yield name, int(match.group(1)), made_at


def users():
    for entry in pwd.getpwall():
        match = USER.match(entry.pw_name)
        if not match:
            continue
        try:
            made_at = os.stat(entry.pw_dir).st_ctime
        except OSError:
            made_at = None
        yield entry, int(match.group(1)), made_at


def sweep(owner=None):
    for name, pid, made_at in namespaces():
        if (owner is None or pid == owner) and maker_gone(pid, made_at):
            remove_namespace(name)
    for entry, pid, made_at in users():
        if (owner is None or pid == owner) and maker_gone(pid, made_at):
            remove_user(entry)


def main():
    if os.geteuid() != 0:
        return 0  # only root makes namespaces and users
    if len(sys.argv) == 3 and sys.argv[1] == "--owner":
        owner = int(sys.argv[2])
        # Not ended by the signals that end the test's process group.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(number, signal.SIG_IGN)
        sys.stdin.buffer.read()
        # The maker's destructors ran already unless it was killed.
        for _ in range(100):
            if started_at(owner) is None:
                break
            time.sleep(0.1)
        sweep(owner)
        return 0
    if len(sys.argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    sweep()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # what is left stays for the next sweep; the tests still run
        print(f"sweep_leftovers: {error!r}", file=sys.stderr)
        sys.exit(0)
