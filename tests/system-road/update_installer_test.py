#!/usr/bin/env python3
"""The installer of application updates in the installed layout.

scripts/install.sh puts the product below a scratch root (with the test build
of the update installer, which trusts the tests' signing key); a user made
with useradd owns the staging directory and the running application (a
stand-in process); the installer runs as root the way pkexec would start it
(PKEXEC_UID, the staging directory and the application's pid).

  - every bad package or staging directory is refused before the application
    is asked to exit, and the installed tree and daemon stay byte-identical;
  - a signed newer package waits for the application to exit, replaces the
    tree (the staging copy changed after the check does not matter), hands
    the newer engine to the daemon's installer, and starts the new version as
    the user in the application's session;
  - a new tree the user cannot enter fails the restart after the swap: the
    previous tree comes back byte-identical and starts again;
  - a package over the bound is refused before a byte of it is copied, and a
    large one is copied, checked and unpacked with memory for a piece of it;
  - ^C, closing the terminal, or ^Z and then closing it, while the package is
    being copied, neither end nor stop the run: it finishes and leaves
    nothing behind; copies that earlier runs left are removed at the start;
  - a second installer while one runs is refused: one version goes in and
    the application starts once;
  - the run killed at each stage of the swap (stopped there by the tests'
    build, then SIGKILLed): the installed tree is at every instant the old or
    the new one, whole; what the run left is cleared, the daemon follows the
    installed tree and the application starts again as the user in its
    session; killed together with everything it started (a power loss), the
    next run clears the previous tree it left.

  update_installer_test.py SOURCE_DIR BUILD_DIR
"""

import hashlib
import io
import json
import os
import pty
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SOURCE, BUILD = sys.argv[1], sys.argv[2]
SKIP = 77
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def wait_until(what, condition, bound=60):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    raise AssertionError("never happened within %ss: %s" % (bound, what))


if os.geteuid() != 0:
    print("skipped: needs root")
    sys.exit(SKIP)

key = Ed25519PrivateKey.from_private_bytes(
    bytes.fromhex(open(os.path.join(SOURCE, "tests/peers/update-signing/private-seed.hex")).read().strip()))
other_key = Ed25519PrivateKey.generate()

scratch = tempfile.mkdtemp(prefix="qv-update-installer-")
os.chmod(scratch, 0o755)
root = os.path.join(scratch, "root")
os.mkdir(root, 0o755)
app_dir = root + "/opt/quorvelin"
daemon_dir = root + "/usr/libexec/quorvelin"
# Named after this process: a run killed at its time limit leaves a user the
# next run's sweep knows as its own (tests/support/sweep_leftovers.py).
user = "qvupd%dx0" % os.getpid()
home = os.path.join(scratch, "home")
children = []
terminal_runs = []


def cleanup():
    for p in children:
        if p.poll() is None:
            p.kill()
            p.wait()
    for pid in terminal_runs:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    subprocess.run(["userdel", user], stderr=subprocess.DEVNULL)
    shutil.rmtree(scratch, ignore_errors=True)


def tree_digest(top):
    """Every entry below `top` with its type, mode, owner, size, time and content."""
    out = {}
    for base, dirs, files in os.walk(top):
        for name in sorted(dirs + files):
            path = os.path.join(base, name)
            st = os.lstat(path)
            what = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns)
            if stat.S_ISREG(st.st_mode):
                what += (hashlib.sha256(open(path, "rb").read()).hexdigest(),)
            out[os.path.relpath(path, top)] = what
    return out


def leftovers():
    return [n for n in os.listdir(root + "/opt") if n != "quorvelin"]


def recorder(version):
    # The application as the tests ship it: it records that it started, as whom and where.
    return ('#!/bin/sh\necho "started %s $(id -un) $DISPLAY" >> "$HOME/relaunched.txt"\n' % version).encode()


def make_package(version, top="Quorvelin.app", top_mode=0o755, engine_suffix=b"", drop=(), extra=(), stored=False):
    """The installed tree as a zip: its files, a new bundle.json and recorder."""
    entries = [(top + "/", b"", 0o40000 | top_mode)]
    for base, dirs, files in os.walk(app_dir):
        rel = os.path.relpath(base, app_dir)
        for d in sorted(dirs):
            entries.append((os.path.normpath(os.path.join(top, rel, d)) + "/", b"", 0o40755))
        for f in sorted(files):
            name = os.path.normpath(os.path.join(rel, f))
            if name in drop:
                continue
            data = open(os.path.join(base, f), "rb").read()
            mode = stat.S_IMODE(os.stat(os.path.join(base, f)).st_mode)
            if name == "bundle.json":
                data = ('{"identifier":"com.halvoran.cloud.macos","version":"%s"}\n' % version).encode()
            elif name == "quorvelin":
                data = recorder(version)
            elif name == "libexec/libquorcore.so.1":
                data += engine_suffix
            entries.append((os.path.join(top, name), data, 0o100000 | mode))
    entries.extend(extra)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buffer.getvalue()


def make_bomb():
    """A signed package whose single entry unpacks to more than a gigabyte of zeros."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open("Quorvelin.app/zeros", "w", force_zip64=True) as w:
            block = bytes(1 << 20)
            for _ in range(1100):
                w.write(block)
    return buffer.getvalue()


def as_user_file(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.chown(path, uid, gid)


def stage(name, package, signature):
    """A staging directory of the user's with the package and its signature."""
    staging = os.path.join(home, ".local/share/HalvoMac/updates", name)
    os.makedirs(staging)
    for d in (home + "/.local", home + "/.local/share", home + "/.local/share/HalvoMac",
              home + "/.local/share/HalvoMac/updates", staging):
        os.chown(d, uid, gid)
    if package is not None:
        as_user_file(os.path.join(staging, "HalvoMac.zip"), package)
    if signature is not None:
        as_user_file(os.path.join(staging, "HalvoMac.zip.sig"), signature)
    return staging


def start_app():
    """The running application's stand-in: a process of the user's in a session."""
    env = {"PATH": "/usr/bin:/bin", "DISPLAY": ":73", "LANG": "C.UTF-8"}
    p = subprocess.Popen(["setpriv", "--reuid", str(uid), "--regid", str(gid), "--init-groups", "sleep", "600"],
                         env=env)
    children.append(p)
    wait_until("the application stand-in runs as the user",
               lambda: os.path.exists("/proc/%d" % p.pid) and os.stat("/proc/%d" % p.pid).st_uid == uid)
    return p


# Runs a program from a process of its own and writes its peak memory (KiB) to
# a file: a process keeps the peak of the one it was forked from, and this
# test holds many packages.
PEAK_LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execve(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
open(sys.argv[1], "w").write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_installer(staging, app, asker=None, peak_to=None, stop_at=None):
    env = {"PATH": "/usr/bin:/bin", "PKEXEC_UID": str(uid if asker is None else asker)}
    if stop_at:
        env["QV_UPDATE_TEST_STOP_AT"] = stop_at
    argv = [app_dir + "/libexec/quorvelin-update-install", staging, str(app.pid)]
    if peak_to:
        argv = [sys.executable, "-c", PEAK_LAUNCHER, peak_to] + argv
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    children.append(p)
    return p


def installer_env(asker=None):
    return {"PATH": "/usr/bin:/bin", "PKEXEC_UID": str(uid if asker is None else asker)}


def on_terminal(staging, app):
    """The installer started the way a shell on a terminal starts it: a pty of
    its own as the controlling terminal, the installer in its foreground."""
    pid, master = pty.fork()
    if pid == 0:
        os.execve(app_dir + "/libexec/quorvelin-update-install",
                  [app_dir + "/libexec/quorvelin-update-install", staging, str(app.pid)], installer_env())
    return pid, master


def descendants(pid):
    """`pid` and every process it started, and they started, while they live."""
    found = [pid]
    for p in found:
        try:
            found.extend(int(c) for c in open("/proc/%d/task/%d/children" % (p, p)).read().split())
        except OSError:
            pass
    return found


def stopped_installer(pid):
    """The process of the run (`pid` or one of its own) that stopped itself at its stage."""
    for p in descendants(pid):
        try:
            state = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()[0]
            exe = os.readlink("/proc/%d/exe" % p)
        except OSError:
            continue
        if state == "T" and exe.endswith("/quorvelin-update-install"):
            return p
    return None


INSTALLED_PARTS = ("bundle.json", "quorvelin", "libexec/quorvelin-helper", "libexec/libquorcore.so.1",
                   "libexec/quorvelin-helper-install", "libexec/quorvelin-update-install",
                   "systemd/quorvelin-helper.socket", "systemd/quorvelin-helper.service")


def installed_tree():
    """The installed tree's version when it is whole, else what is wrong with it."""
    missing = [part for part in INSTALLED_PARTS if not os.path.isfile(os.path.join(app_dir, part))]
    if missing:
        return "missing " + ", ".join(missing)
    return json.loads(open(app_dir + "/bundle.json").read())["version"]


def work_copies():
    return [n for n in os.listdir(root + "/opt") if n.startswith("quorvelin.update.")]


def first_line(p, bound=120):
    # A line or the end of the installer's output, whichever comes first (bounded).
    import select
    ready, _, _ = select.select([p.stdout], [], [], bound)
    if not ready:
        raise AssertionError("the installer said nothing within %ss" % bound)
    return p.stdout.readline().decode().strip()


try:
    # The user, with a home of its own.
    subprocess.run(["useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin", user], check=True)
    entry = pwd.getpwnam(user)
    uid, gid = entry.pw_uid, entry.pw_gid
    os.mkdir(home, 0o755)
    os.chown(home, uid, gid)

    # The installed layout from the install script, with the installer that trusts the tests' key.
    build = os.path.join(scratch, "build")
    for rel, source in [("app/shell/quorvelin", "app/shell/quorvelin"),
                        ("app/shell/bundle.json", "app/shell/bundle.json"),
                        ("helper/dist/quorvelin-helper", "helper/dist/quorvelin-helper"),
                        ("engine/ffi/libquorcore.so", "engine/ffi/libquorcore.so"),
                        ("app/backend/updates/installer/quorvelin-update-install",
                         "app/backend/updates/installer/quorvelin-update-install-testkey")]:
        os.makedirs(os.path.dirname(os.path.join(build, rel)), exist_ok=True)
        shutil.copy2(os.path.join(BUILD, source), os.path.join(build, rel))
    os.makedirs(root + "/root")  # where the menu entry of root goes below the scratch root
    out = subprocess.run(["bash", SOURCE + "/scripts/install.sh", "--build-dir", build, "--root", root,
                          "--user", "root"], capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError("install.sh failed: " + out.stdout + out.stderr)
    # The installed application records its starts (as the recorder of the new version does).
    with open(app_dir + "/quorvelin", "wb") as f:
        f.write(recorder("1.0.106"))
    installed_version = open(app_dir + "/bundle.json").read()
    check('"1.0.106"' in installed_version, "the installed version is 1.0.106: " + installed_version)
    before = tree_digest(app_dir)
    daemon_before = tree_digest(daemon_dir)

    good = make_package("1.0.107")
    good_signature = key.sign(good)

    # --- Bad packages and staging directories: nothing changes, the application keeps running.
    def traversal():
        return make_package("1.0.107", extra=[("Quorvelin.app/../../../../escaped.txt", b"x", 0o100644)])

    def symlink_out():
        return make_package("1.0.107", extra=[("Quorvelin.app/share/etc", b"/etc", 0o120777)])

    flipped = bytearray(good)
    flipped[len(flipped) // 2] ^= 0x40
    bomb = make_bomb()
    cases = [
        # name, package, signature, message (prefix), how the staging is altered
        ("tampered", bytes(flipped), good_signature, "更新包签名无效", None),
        ("truncated", good[: len(good) // 2], good_signature, "更新包签名无效", None),
        ("downgraded", make_package("1.0.105"), None, "更新包版本 1.0.105 不高于已安装的版本 1.0.106", None),
        ("same version", make_package("1.0.106"), None, "更新包版本 1.0.106 不高于已安装的版本 1.0.106", None),
        ("unsigned", good, b"", "更新包签名无效", "no signature"),
        ("signed by another key", good, other_key.sign(good), "更新包签名无效", None),
        ("path traversal", traversal(), None, "更新包含有不安全的路径：", None),
        ("symlink out", symlink_out(), None, "更新包含有不支持的文件类型：", None),
        ("decompression bomb", bomb, None, "更新包解开后过大", None),
        ("engine missing", make_package("1.0.107", drop=("libexec/libquorcore.so.1",)), None,
         "更新包内未找到 Quorvelin.app", None),
        ("staging is a link", good, good_signature, "无法打开更新暂存目录：", "staging link"),
        ("staging of root's", good, good_signature, "更新暂存目录不属于请求者", "staging root"),
        ("package is a link", good, good_signature, "无法读取 HalvoMac.zip：", "package link"),
        ("package of root's", good, good_signature, "HalvoMac.zip 不是请求者自己的普通文件", "package root"),
        ("asked by another user", good, good_signature, "应用进程不属于请求者", "other asker"),
        ("over the bound (sparse, 512 MiB)", None, b"\0" * 64, "HalvoMac.zip 过大", "sparse 512 MiB"),
    ]
    app = start_app()
    for index, (name, package, signature, message, alteration) in enumerate(cases):
        if signature is None:
            signature = key.sign(package)
        staging = stage("bad-%d" % index, package, None if alteration == "no signature" else signature)
        asker = None
        if alteration == "staging link":
            link = staging + "-link"
            os.symlink(staging, link)
            os.lchown(link, uid, gid)
            staging = link
        elif alteration == "staging root":
            os.chown(staging, 0, 0)
        elif alteration == "package link":
            os.rename(staging + "/HalvoMac.zip", staging + "/real.zip")
            os.symlink("real.zip", staging + "/HalvoMac.zip")
            os.lchown(staging + "/HalvoMac.zip", uid, gid)
        elif alteration == "package root":
            os.chown(staging + "/HalvoMac.zip", 0, 0)
        elif alteration == "other asker":
            asker = 0
        elif alteration == "sparse 512 MiB":
            with open(staging + "/HalvoMac.zip", "wb") as f:
                f.truncate(512 << 20)
            os.chown(staging + "/HalvoMac.zip", uid, gid)
        p = run_installer(staging, app, asker)
        said = first_line(p)
        status = p.wait(120)
        check(status != 0, "%s: refused (status %s)" % (name, status))
        check(said != "ready" and said.startswith(message), "%s: says %r, expected %r" % (name, said, message))
        check(tree_digest(app_dir) == before, "%s: the installed tree is unchanged" % name)
        check(tree_digest(daemon_dir) == daemon_before, "%s: the daemon is unchanged" % name)
        check(leftovers() == [], "%s: nothing left beside the tree: %s" % (name, leftovers()))
        check(app.poll() is None, "%s: the application still runs" % name)
        check(not os.path.exists(os.path.join(scratch, "escaped.txt")) and not os.path.exists(root + "/escaped.txt"),
              "%s: nothing written outside" % name)
    check(not os.path.exists(home + "/relaunched.txt"), "no refusal started anything")

    # --- Copies earlier runs left beside the tree go at the start, and so
    # does a lock a killed run left. While the installed tree is not whole, a
    # copy that keeps a tree keeps it (not its package copy) for the
    # administrator; once the installed tree is whole, that copy goes too.
    def leave_copies():
        for name, keeps in (("quorvelin.update.Ab12Cd", False), ("quorvelin.update.Ef34Gh", True)):
            os.makedirs(root + "/opt/" + name + "/package/Quorvelin.app")
            with open(root + "/opt/" + name + "/HalvoMac.zip", "wb") as f:
                f.truncate(64 << 20)
            if keeps:
                os.makedirs(root + "/opt/" + name + "/previous.app")
        open(root + "/opt/quorvelin.update-lock", "w").close()
        os.chmod(root + "/opt/quorvelin.update-lock", 0o600)

    downgrade = make_package("1.0.105")

    def stale_run(name):
        p = run_installer(stage(name, downgrade, key.sign(downgrade)), app)
        check(first_line(p).startswith("更新包版本 1.0.105 不高于"), "%s: the run goes on" % name)
        check(p.wait(120) == 1, "%s: refused" % name)

    leave_copies()
    unit, units = app_dir + "/systemd/quorvelin-helper.socket", os.stat(app_dir + "/systemd")
    os.rename(unit, scratch + "/unit")
    stale_run("stale, the installed tree not whole")
    check(leftovers() == ["quorvelin.update.Ef34Gh"], "stale copies are gone: %s" % leftovers())
    check(sorted(os.listdir(root + "/opt/quorvelin.update.Ef34Gh")) == ["previous.app"],
          "the kept tree stays, its package copy goes: %s" % os.listdir(root + "/opt/quorvelin.update.Ef34Gh"))
    os.rename(scratch + "/unit", unit)
    os.utime(app_dir + "/systemd", ns=(units.st_atime_ns, units.st_mtime_ns))
    shutil.rmtree(root + "/opt/quorvelin.update.Ef34Gh")
    leave_copies()
    stale_run("stale, the installed tree whole")
    check(leftovers() == [], "with the installed tree whole, every copy is gone: %s" % leftovers())

    # --- A large package (a stored entry of 96 MiB): copied, checked and
    # unpacked with memory for a piece of it, not for the package.
    big = make_package("1.0.106", extra=[("Quorvelin.app/share/big.bin", os.urandom(96 << 20), 0o100644)],
                       stored=True)
    big_staging, big_size = stage("big", big, key.sign(big)), len(big)
    del big
    peak_file = os.path.join(scratch, "peak")
    p = run_installer(big_staging, app, peak_to=peak_file)
    said = first_line(p)
    p.wait(300)
    check(said == "更新包版本 1.0.106 不高于已安装的版本 1.0.106", "big: checked to the end: %r" % said)
    peak = int(open(peak_file).read()) << 10
    check(peak < big_size // 2, "big: at most half the package in memory (peak %d MiB of a %d MiB package)"
          % (peak >> 20, big_size >> 20))
    print("large package: peak %.1f MiB for a %.1f MiB package" % (peak / 1048576, big_size / 1048576), flush=True)
    check(leftovers() == [], "big: nothing left: %s" % leftovers())

    # --- ^C, closing the terminal, and ^Z then closing it while the package
    # is copied: the run is not ended or stopped half-way, it refuses the
    # unsigned package as it would have, and leaves nothing beside the tree.
    bulky = stage("bulky", None, b"\0" * 64)
    with open(bulky + "/HalvoMac.zip", "wb") as f:
        f.truncate(200 << 20)
    os.chown(bulky + "/HalvoMac.zip", uid, gid)
    for name, keys in (("^C", b"\x03"), ("closing the terminal", None), ("^Z, then closing the terminal", b"\x1a")):
        pid, master = on_terminal(bulky, app)
        terminal_runs.append(pid)
        seen, ended = False, None
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not seen and ended is None:
            seen = bool(work_copies())
            if not seen:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    ended = status
                time.sleep(0.001)
        check(seen, "%s: the copy was seen being written" % name)
        if keys:
            os.write(master, keys)
        said = b""
        if keys == b"\x03":
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                said += chunk
                if not chunk or "更新包签名无效".encode() in said:
                    break
        else:
            os.close(master)
        status = ended if ended is not None else os.waitpid(pid, 0)[1]
        terminal_runs.remove(pid)
        check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1,
              "%s: the run ended by itself, refusing (%s)" % (name, status))
        if keys == b"\x03":
            check("更新包签名无效".encode() in said, "%s: the refusal reached the terminal: %r" % (name, said))
            os.close(master)
        check(leftovers() == [], "%s: nothing left: %s" % (name, leftovers()))
        check(app.poll() is None, "%s: the application still runs" % name)

    # --- A signed newer package with a newer engine.
    new_package = make_package("1.0.108", engine_suffix=b"# the next build of the engine\n")
    staging = stage("good", new_package, key.sign(new_package))
    p = run_installer(staging, app)
    check(first_line(p) == "ready", "the installer is ready for the application to exit")
    check(tree_digest(app_dir) == before, "nothing changes while the application runs")
    # A second installer meanwhile (another package, the same application) is refused.
    later_package = make_package("1.0.109")
    second = run_installer(stage("second", later_package, key.sign(later_package)), app)
    check(first_line(second) == "另一个更新正在安装，请稍后再试", "a second installer is refused")
    check(second.wait(120) == 1, "the second installer fails")
    # The user's staging copy changes after the check: the verified copy is what goes in.
    as_user_file(staging + "/HalvoMac.zip", make_package("1.0.109"))
    app.send_signal(signal.SIGTERM)
    app.wait(30)
    check(p.wait(180) == 0, "the installation succeeds")
    wait_until("the new version starts as the user",
               lambda: os.path.exists(home + "/relaunched.txt") and
               open(home + "/relaunched.txt").read().endswith("\n"))
    check(open(home + "/relaunched.txt").read() == "started 1.0.108 %s :73\n" % user,
          "the new version started as the user in the session: " + open(home + "/relaunched.txt").read())
    time.sleep(1)  # a second start would have come by now
    check(open(home + "/relaunched.txt").read() == "started 1.0.108 %s :73\n" % user,
          "the application started once: " + open(home + "/relaunched.txt").read())
    check('"1.0.108"' in open(app_dir + "/bundle.json").read(), "version 1.0.108 is installed")
    st = os.stat(app_dir)
    check(st.st_uid == 0 and not st.st_mode & 0o022, "the application directory is root's alone")
    writable = [path for path, what in tree_digest(app_dir).items() if what[0] & 0o022 or what[1] != 0]
    check(writable == [], "nothing of the new tree is another's: %s" % writable)
    check(open(daemon_dir + "/libquorcore.so.1", "rb").read() == open(app_dir + "/libexec/libquorcore.so.1", "rb").read(),
          "the daemon's installer put the newer engine in place")
    check(leftovers() == [], "no backup or copy is left: %s" % leftovers())
    log = open(staging + "/install.log").read()
    check("waiting for application exit" in log and "replaced bundle and relaunched" in log, "install.log: " + log)
    check(os.stat(staging + "/install.log").st_uid == uid, "install.log is the user's")
    os.unlink(home + "/relaunched.txt")

    # --- Failure in the middle of the swap: the new tree cannot be entered by the user.
    before = tree_digest(app_dir)
    daemon_before = tree_digest(daemon_dir)
    unreadable = make_package("1.0.110", top_mode=0o700)
    staging = stage("unreadable", unreadable, key.sign(unreadable))
    app = start_app()
    p = run_installer(staging, app)
    check(first_line(p) == "ready", "the unreadable tree passes the checks")
    app.send_signal(signal.SIGTERM)
    app.wait(30)
    check(p.wait(180) == 1, "the installation fails")
    check(tree_digest(app_dir) == before, "the previous tree is back, byte-identical")
    check(tree_digest(daemon_dir) == daemon_before, "the daemon is unchanged")
    check(leftovers() == [], "no backup or copy is left: %s" % leftovers())
    wait_until("the previous version starts again", lambda: os.path.exists(home + "/relaunched.txt"))
    check(open(home + "/relaunched.txt").read() == "started 1.0.108 %s :73\n" % user,
          "the previous version started again: " + open(home + "/relaunched.txt").read())
    check("restored the previous bundle" in open(staging + "/install.log").read(), "the log tells the restore")
    os.unlink(home + "/relaunched.txt")

    # --- The run killed at each stage of the swap. The tests' build stops
    # itself at the stage; while it is stopped, and after it is killed, the
    # installed tree is whole and the old or the new one.
    installed = installed_tree()
    for index, stage_name in enumerate(("swap", "swapped", "daemon", "relaunch")):
        version = "1.0.%d" % (111 + index)
        package = make_package(version, engine_suffix=("# engine of %s\n" % version).encode())
        staging = stage("killed-" + stage_name, package, key.sign(package))
        app = start_app()
        p = run_installer(staging, app, stop_at=stage_name)
        check(first_line(p) == "ready", "%s: the installer is ready" % stage_name)
        app.send_signal(signal.SIGTERM)
        app.wait(30)
        wait_until("%s: the run stops at its stage" % stage_name, lambda: stopped_installer(p.pid), bound=120)
        at_stop = installed_tree()
        check(at_stop in (installed, version), "%s: stopped there, the installed tree is %s" % (stage_name, at_stop))
        os.kill(stopped_installer(p.pid), signal.SIGKILL)
        status = p.wait(180)
        expected = installed if stage_name == "swap" else version
        check(installed_tree() == expected, "%s: killed, the installed tree is %s, expected %s"
              % (stage_name, installed_tree(), expected))
        check(status == (1 if stage_name == "swap" else 0), "%s: the run's status is %s" % (stage_name, status))
        check(leftovers() == [], "%s: nothing is left beside the tree: %s" % (stage_name, leftovers()))
        check(open(daemon_dir + "/libquorcore.so.1", "rb").read() ==
              open(app_dir + "/libexec/libquorcore.so.1", "rb").read(),
              "%s: the daemon's engine is the installed tree's" % stage_name)
        wait_until("%s: the application starts again" % stage_name,
                   lambda: os.path.exists(home + "/relaunched.txt") and
                   open(home + "/relaunched.txt").read().endswith("\n"))
        check(open(home + "/relaunched.txt").read() == "started %s %s :73\n" % (expected, user),
              "%s: the application started again as the user in its session: %s"
              % (stage_name, open(home + "/relaunched.txt").read()))
        os.unlink(home + "/relaunched.txt")
        installed = expected

    # A power loss just after the swap: the run and all it started end at
    # once. The new tree is in place, whole; the next run clears what was left.
    package = make_package("1.0.120")
    app = start_app()
    p = run_installer(stage("power-loss", package, key.sign(package)), app, stop_at="swapped")
    check(first_line(p) == "ready", "power loss: the installer is ready")
    app.send_signal(signal.SIGTERM)
    app.wait(30)
    wait_until("power loss: the run stops after the swap", lambda: stopped_installer(p.pid), bound=120)
    for pid in descendants(p.pid):
        os.kill(pid, signal.SIGKILL)
    p.wait(30)
    check(installed_tree() == "1.0.120", "power loss: the new tree is in place, whole: %s" % installed_tree())
    app = start_app()
    same = make_package("1.0.120")
    p = run_installer(stage("after-power-loss", same, key.sign(same)), app)
    check(first_line(p).startswith("更新包版本 1.0.120 不高于"), "after the power loss: the next run goes on")
    check(p.wait(120) == 1, "after the power loss: the same version is refused")
    check(leftovers() == [], "after the power loss: the next run cleared what was left: %s" % leftovers())
    check(installed_tree() == "1.0.120", "after the power loss: the tree stays: %s" % installed_tree())
except AssertionError as e:
    failures.append(str(e))
    print("FAIL: " + str(e), flush=True)
finally:
    cleanup()

if failures:
    sys.exit(1)
print("PASS")
