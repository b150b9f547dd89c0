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
    the user in the application's session, with the standard descriptors
    alone and the signals' own actions;
  - a new tree the user cannot enter fails the restart after the swap: the
    previous tree comes back byte-identical and starts again;
  - a package over the bound is refused before a byte of it is copied, and a
    large one is copied, checked and unpacked with memory for a piece of it;
  - ^C, closing the terminal, or ^Z and then closing it, while the package is
    being copied, neither end nor stop the run: it finishes and leaves
    nothing behind; copies that earlier runs left are removed at the start,
    and a whole tree one of them holds is put back first when the installed
    one is not whole (as a power cut left it when trees went unflushed);
  - on a file system that cannot exchange two folders in one step (bindfs,
    as NFS or vfat) the run refuses before the application is asked to exit,
    saying why, and nothing changes;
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

import io
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from update_installer_world import (SKIP, check, ends_with_parent, failures, first_line, kill_run, private_mounts,
                                    signing_key, stopped_installer, tree_digest, wait_until)
import update_installer_world

SOURCE, BUILD = sys.argv[1], sys.argv[2]

if os.geteuid() != 0:
    print("skipped: needs root")
    sys.exit(SKIP)

private_mounts()
key = signing_key(SOURCE)
other_key = Ed25519PrivateKey.generate()

scratch = tempfile.mkdtemp(prefix="qv-update-installer-")
os.chmod(scratch, 0o755)
root = os.path.join(scratch, "root")
os.mkdir(root, 0o755)
app_dir = root + "/opt/quorvelin"
daemon_dir = root + "/usr/libexec/quorvelin"
world = None
terminal_runs = []


def cleanup():
    for pid in terminal_runs:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    if world:
        world.cleanup()
    shutil.rmtree(scratch, ignore_errors=True)


def leftovers():
    return [n for n in os.listdir(root + "/opt") if n != "quorvelin"]


def make_package(version, **tree):
    return update_installer_world.make_package(app_dir, version, **tree)


def make_bomb():
    """A signed package whose single entry unpacks to more than a gigabyte of zeros."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open("Quorvelin.app/zeros", "w", force_zip64=True) as w:
            block = bytes(1 << 20)
            for _ in range(1100):
                w.write(block)
    return buffer.getvalue()


def run_installer(staging, app, asker=None, peak_to=None, stop_at=None):
    return world.run_installer(app_dir, staging, app, asker=asker, peak_to=peak_to, stop_at=stop_at)


def on_terminal(staging, app):
    """The installer started the way a shell on a terminal starts it: a pty of
    its own as the controlling terminal, the installer in its foreground."""
    pid, master = pty.fork()
    if pid == 0:
        os.execve(app_dir + "/libexec/quorvelin-update-install",
                  [app_dir + "/libexec/quorvelin-update-install", staging, str(app.pid)], world.installer_env())
    return pid, master


def installed_tree():
    return update_installer_world.installed_tree(app_dir)


def work_copies():
    return [n for n in os.listdir(root + "/opt") if n.startswith("quorvelin.update.")]


try:
    world = update_installer_world.World(SOURCE, BUILD, scratch)
    uid, gid, user, home = world.uid, world.gid, world.user, world.home
    world.install(root)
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
    app = world.start_app()
    for index, (name, package, signature, message, alteration) in enumerate(cases):
        if signature is None:
            signature = key.sign(package)
        staging = world.stage("bad-%d" % index, package, None if alteration == "no signature" else signature)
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
        p = run_installer(world.stage(name, downgrade, key.sign(downgrade)), app)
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

    # A power cut once left files of the installed tree empty (all but the
    # installer, which writeback had reached) and the whole previous tree in a
    # copy: the next run puts that tree back, then clears the copy.
    os.makedirs(root + "/opt/quorvelin.update.Kl56Mn")
    shutil.copytree(app_dir, root + "/opt/quorvelin.update.Kl56Mn/previous.app", symlinks=True)
    shutil.copystat(app_dir, root + "/opt/quorvelin.update.Kl56Mn/previous.app")
    for base, _, files in os.walk(app_dir):
        for name in files:
            if os.path.join(base, name) != app_dir + "/libexec/quorvelin-update-install":
                os.truncate(os.path.join(base, name), 0)
    stale_run("a whole tree in a copy, the installed one emptied")
    back = check(tree_digest(app_dir) == before, "the whole tree is back in place")
    check(leftovers() == [], "the copy is cleared once the whole tree is back: %s" % leftovers())
    if not back:  # what follows needs the whole tree
        shutil.rmtree(app_dir)
        os.rename(root + "/opt/quorvelin.update.Kl56Mn/previous.app", app_dir)
        shutil.rmtree(root + "/opt/quorvelin.update.Kl56Mn")

    # --- A file system that cannot exchange two folders in one step (here
    # FUSE's bindfs, as NFS or vfat): the run refuses before the application
    # is asked to exit, and nothing changes.
    os.rename(root + "/opt", root + "/opt-disk")
    os.mkdir(root + "/opt", 0o755)
    bindfs = subprocess.Popen(["bindfs", "-f", "-o", "auto_unmount", root + "/opt-disk", root + "/opt"], preexec_fn=ends_with_parent)
    try:
        wait_until("bindfs mounts the application's folder", lambda: os.path.ismount(root + "/opt"))
        staging = world.stage("cannot-exchange", good, good_signature)
        p = run_installer(staging, app)
        said = first_line(p)
        if said == "ready":  # it would wait for the application to exit, and then fail to exchange
            kill_run(p)
        # Its own exit status: a refusal because of where the application lives.
        check(p.wait(120) == 3, "cannot exchange: refused for where the application lives")
        check(said == "应用目录所在的文件系统（fuse）不能一步交换两个目录，更新无法安装在这里，已安装的版本保持不变",
              "cannot exchange: says why: %r" % said)
        check(tree_digest(app_dir) == before, "cannot exchange: the installed tree is unchanged")
        check(tree_digest(daemon_dir) == daemon_before, "cannot exchange: the daemon is unchanged")
        check(leftovers() == [], "cannot exchange: nothing left beside the tree: %s" % leftovers())
        check(app.poll() is None, "cannot exchange: the application still runs")
        check("不能一步交换两个目录" in open(staging + "/install.log").read(), "cannot exchange: the log says why")
    finally:
        subprocess.run(["umount", root + "/opt"], check=True)
        bindfs.wait(30)
        os.rmdir(root + "/opt")
        os.rename(root + "/opt-disk", root + "/opt")

    # --- A large package (a stored entry of 96 MiB): copied, checked and
    # unpacked with memory for a piece of it, not for the package.
    big = make_package("1.0.106", extra=[("Quorvelin.app/share/big.bin", os.urandom(96 << 20), 0o100644)],
                       stored=True)
    big_staging, big_size = world.stage("big", big, key.sign(big)), len(big)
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
    bulky = world.stage("bulky", None, b"\0" * 64)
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
    staging = world.stage("good", new_package, key.sign(new_package))
    p = run_installer(staging, app)
    check(first_line(p) == "ready", "the installer is ready for the application to exit")
    check(tree_digest(app_dir) == before, "nothing changes while the application runs")
    # A second installer meanwhile (another package, the same application) is refused.
    later_package = make_package("1.0.109")
    second = run_installer(world.stage("second", later_package, key.sign(later_package)), app)
    check(first_line(second) == "另一个更新正在安装，请稍后再试", "a second installer is refused")
    check(second.wait(120) == 1, "the second installer fails")
    # The user's staging copy changes after the check: the verified copy is what goes in.
    world.as_user_file(staging + "/HalvoMac.zip", make_package("1.0.109"))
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
    check(open(home + "/started-with.txt").read() == update_installer_world.STARTED_AS_IT_SHOULD_BE,
          "the new version got only the standard descriptors, the signals' own actions and none blocked: "
          + open(home + "/started-with.txt").read())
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
    os.unlink(home + "/started-with.txt")

    # --- Failure in the middle of the swap: the new tree cannot be entered by the user.
    before = tree_digest(app_dir)
    daemon_before = tree_digest(daemon_dir)
    unreadable = make_package("1.0.110", top_mode=0o700)
    staging = world.stage("unreadable", unreadable, key.sign(unreadable))
    app = world.start_app()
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
        staging = world.stage("killed-" + stage_name, package, key.sign(package))
        app = world.start_app()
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
    app = world.start_app()
    p = run_installer(world.stage("power-loss", package, key.sign(package)), app, stop_at="swapped")
    check(first_line(p) == "ready", "power loss: the installer is ready")
    app.send_signal(signal.SIGTERM)
    app.wait(30)
    wait_until("power loss: the run stops after the swap", lambda: stopped_installer(p.pid), bound=120)
    kill_run(p)
    check(installed_tree() == "1.0.120", "power loss: the new tree is in place, whole: %s" % installed_tree())
    app = world.start_app()
    same = make_package("1.0.120")
    p = run_installer(world.stage("after-power-loss", same, key.sign(same)), app)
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
