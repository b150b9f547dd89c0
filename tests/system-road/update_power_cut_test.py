#!/usr/bin/env python3
"""An update cut off by a power loss leaves the whole old or the whole new tree.

Each case has a disk of its own: an ext4 image (mkfs.ext4's defaults) on a
loop device, in a mount namespace of this test's, holding a scratch root
with the product installed (update_installer_world.py). The installer runs
against it; at the case's moment the file system is cut with FS_IOC_SHUTDOWN
and FS_SHUTDOWN_FLAG_NOLOGFLUSH (from then on nothing more reaches the disk,
as at a power cut), then it is mounted again and every file compared: the
application directory must be wholly the old or wholly the new tree, and so
must the daemon's files; the next run clears what the cut left beside the
tree. The per-user installation's script and the daemon's installer (a
first installation) are cut the same way.

The moments: a run stopped before the exchange, after it, and after the
daemon's installer, each cut 8 s later; a finished run cut at once, 8 s and
12 s later. The file system commits its journal every 5 s and writes data
back only after 30 s by default (longer where vm.dirty_expire_centisecs says
so), so a tree renamed into place but never flushed is found empty in between.
The per-user cases, at once and 3 s after the script, and 3 s after the
script stopped between its exchange and the removal of its stage, are cut
with the journal committed first (FS_SHUTDOWN_FLAG_LOGFLUSH): the swap is then
always on the disk, and the files' data only where the script flushed it; the
next run must clear what the cut left. One more is cut without that commit
at once after the exchange, on a disk that commits nothing by itself in the
meantime: the exchange the swap reported as on the disk must be there. The
cases run side by side on their own disks.

  update_power_cut_test.py SOURCE_DIR BUILD_DIR
"""

import concurrent.futures
import fcntl
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import update_installer_world
from update_installer_world import (SKIP, World, check, failures, first_line, kill_run, private_mounts,
                                    stopped_installer, wait_until)

SOURCE, BUILD = sys.argv[1], sys.argv[2]

FS_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
FS_SHUTDOWN_FLAG_LOGFLUSH = 1
FS_SHUTDOWN_FLAG_NOLOGFLUSH = 2
IMAGE_BYTES = 1 << 30

# name, the stage the run stops at (None: it finishes), seconds from the stop
# (or the end of the run) to the cut
CASES = [
    ("stopped before the exchange, cut 8 s later", "swap", 8),
    ("stopped after the exchange, cut 8 s later", "swapped", 8),
    ("stopped after the daemon's installer, cut 8 s later", "relaunch", 8),
    ("finished, cut at once", None, 0),
    ("finished, cut 8 s later", None, 8),
    ("finished, cut 12 s later", None, 12),
]
# The per-user cases are cut with the journal committed and nothing else
# written: the renames of the swap are on the disk, the data of the files
# only where the script flushed it. Whether the journal's own commit or the
# disk's writeback came first under the machine's load no longer decides.
# The last case cuts without the journal's commit at once after the swap
# reported its exchange on the disk, on a disk that commits nothing by itself
# for minutes: only the swap's flush of both folders puts the exchange there.
# name, whether the script stops between the exchange and the removal of its
# stage (else it finishes), seconds from then to the cut, the cut's flag, the
# tree the place must hold after the cut (None: the old or the new one)
PER_USER_CASES = [
    ("per-user installation finished, cut at once", False, 0, FS_SHUTDOWN_FLAG_LOGFLUSH, None),
    ("per-user installation finished, cut 3 s later", False, 3, FS_SHUTDOWN_FLAG_LOGFLUSH, None),
    ("per-user installation stopped after the exchange, cut 3 s later", True, 3, FS_SHUTDOWN_FLAG_LOGFLUSH, None),
    ("per-user installation stopped after the exchange, cut uncommitted", True, 0,
     FS_SHUTDOWN_FLAG_NOLOGFLUSH, "new"),
]
# The journal's own commit interval on that case's disk (seconds): longer than the case.
LAZY_COMMIT = 600
# The daemon's installer alone, where no daemon was installed before (an
# upgrade renames over the old files, which ext4 flushes by itself).
DAEMON_CASE = ("daemon's first installation finished, cut 8 s later", 8)

# What the daemon's installer writes below the root.
DAEMON_FILES = ("usr/libexec/quorvelin/quorvelin-helper", "usr/libexec/quorvelin/libquorcore.so.1",
                "etc/systemd/system/quorvelin-helper.socket", "etc/systemd/system/quorvelin-helper.service",
                "etc/quorvelin/helper.conf")


def say(case, text):
    print("[%s] %s" % (case, text), flush=True)


class Disk:
    """An ext4 image on a loop device mounted at `mount`."""

    def __init__(self, image, mount, options=""):
        self.image, self.mount_point, self.options = image, mount, options
        with open(image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        os.mkdir(mount, 0o755)
        self.mount()

    def mount(self):
        subprocess.run(["mount", "-o", "loop" + self.options, self.image, self.mount_point], check=True)

    def unmount(self):
        # A program the run started from the disk may still be on its way out.
        wait_until("%s is no longer busy" % self.mount_point,
                   lambda: subprocess.run(["umount", self.mount_point], stderr=subprocess.DEVNULL).returncode == 0,
                   bound=60)

    def flush(self):
        subprocess.run(["sync", "-f", self.mount_point], check=True)

    def cut_after(self, delay, flags=FS_SHUTDOWN_FLAG_NOLOGFLUSH):
        """Cuts the power `delay` seconds from now; the seconds that passed."""
        since = time.monotonic()
        time.sleep(delay)
        self.cut(flags)
        return time.monotonic() - since

    def remount(self):
        self.unmount()
        self.mount()

    def cut(self, flags=FS_SHUTDOWN_FLAG_NOLOGFLUSH):
        fd = os.open(self.mount_point, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(fd, FS_IOC_SHUTDOWN, struct.pack("I", flags))
        finally:
            os.close(fd)


def contents(top, names=None):
    """Each file below `top` (or each of `names`) with its content's digest,
    each folder with None; a missing one is absent."""
    out = {}
    if names is not None:
        for name in names:
            path = os.path.join(top, name)
            if os.path.isfile(path):
                out[name] = hashlib.sha256(open(path, "rb").read()).hexdigest()
        return out
    for base, dirs, files in os.walk(top):
        for d in dirs:
            out[os.path.relpath(os.path.join(base, d), top)] = None
        for f in files:
            path = os.path.join(base, f)
            out[os.path.relpath(path, top)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    return out


def expected_of(entries, top="Quorvelin.app"):
    """What a package's entries unpack to (see contents)."""
    out = {}
    for name, data, mode in entries:
        rel = os.path.relpath(name.rstrip("/"), top)
        if rel == ".":
            continue
        out[rel] = None if name.endswith("/") else hashlib.sha256(data).hexdigest()
    return out


EMPTY = hashlib.sha256(b"").hexdigest()


def judge(case, what, found, old, new):
    """`found` must be wholly `old` or wholly `new`; returns which it is."""
    if found == new:
        return "new"
    if found == old:
        return "old"
    files = [name for name, digest in new.items() if digest is not None]
    empty = [name for name in files if found.get(name) == EMPTY and new[name] != EMPTY]
    missing = [name for name in files if name not in found]
    other = [name for name in files if name in found and found[name] not in (old.get(name), new[name], EMPTY)]
    mixed = [name for name in files if name in found and found[name] == old.get(name) != new[name]]
    picture = ", ".join("%d of %d files %s" % (len(names), len(files), how)
                        for names, how in ((empty, "empty"), (missing, "missing"), (other, "neither old nor new"),
                                           (mixed, "old beside new ones")) if names)
    check(False, "%s: %s is neither the whole old nor the whole new tree: %s (empty: %s)"
          % (case, what, picture, ", ".join(sorted(empty))))
    return picture


def run_cut(world, scratch, index, case, stop_at, delay, key):
    disk = Disk(os.path.join(scratch, "disk-%d.img" % index), os.path.join(scratch, "root-%d" % index))
    root = disk.mount_point
    app_dir = world.install(root)
    old_app, old_daemon = contents(app_dir), contents(root, DAEMON_FILES)
    check(len(old_daemon) == len(DAEMON_FILES), "%s: the daemon is installed: %s" % (case, sorted(old_daemon)))
    disk.flush()  # the installed product has long been on the disk

    version = "1.0.107"
    entries = update_installer_world.package_entries(app_dir, version, engine_suffix=b"# the next engine\n")
    package = update_installer_world.zip_of(entries)
    new_app = expected_of(entries)
    new_daemon = dict(old_daemon)
    new_daemon["usr/libexec/quorvelin/libquorcore.so.1"] = new_app["libexec/libquorcore.so.1"]
    app = world.start_app()
    p = world.run_installer(app_dir, world.stage("cut-%d" % index, package, key.sign(package)), app, stop_at=stop_at)
    check(first_line(p) == "ready", "%s: the installer is ready" % case)
    app.send_signal(signal.SIGTERM)
    app.wait(30)
    if stop_at:
        wait_until("%s: the run stops at its stage" % case, lambda: stopped_installer(p.pid), bound=120)
    else:
        check(p.wait(180) == 0, "%s: the run succeeds" % case)
    waited = disk.cut_after(delay)
    if stop_at:
        kill_run(p)
    say(case, "cut %.1f s after %s" % (waited, "the stop" if stop_at else "the run"))
    disk.remount()

    app_is = judge(case, "/opt/quorvelin", contents(app_dir), old_app, new_app)
    daemon_is = judge(case, "the daemon's files", contents(root, DAEMON_FILES), old_daemon, new_daemon)

    # The next run clears what the cut left beside the tree and finds it whole.
    app = world.start_app()
    lower = update_installer_world.zip_of(update_installer_world.package_entries(app_dir, "1.0.105"))
    try:
        p = world.run_installer(app_dir, world.stage("after-cut-%d" % index, lower, key.sign(lower)), app)
    except OSError as e:
        check(False, "%s: the next run cannot start the installer the cut left: %s" % (case, e))
    else:
        said = first_line(p)
        check(said.startswith("更新包版本 1.0.105 不高于已安装的版本"),
              "%s: the next run finds a whole tree: %r" % (case, said))
        check(p.wait(120) == 1, "%s: the next run refuses the older package" % case)
        left = sorted(n for n in os.listdir(root + "/opt") if n != "quorvelin")
        check(left == [], "%s: the next run cleared what the cut left: %s" % (case, left))
    app.send_signal(signal.SIGTERM)
    app.wait(30)
    return app_is, daemon_is


def installer_script():
    """The per-user installation's script, as the application writes it."""
    header = open(os.path.join(SOURCE, "app/backend/updates/installer_script.h")).read()
    found = re.search(r'R"SH\((.*?)\)SH"', header, re.S)
    if not found:
        raise AssertionError("no script in installer_script.h")
    return found.group(1)


TREE_SWAP = os.path.join(BUILD, "app/backend/updates/tree_swap_tool/quorvelin-tree-swap")
# The build's swap, and then a stop for the script that ran it once it has
# exchanged the trees: the script stands between the exchange and the removal
# of its stage (the old tree in it) until it is killed.
STOPPING_SWAP = ("#!/bin/sh\n'%s' \"$@\" || exit\n[ \"$1\" != exchange ] || kill -STOP $PPID\n" % TREE_SWAP).encode()


def self_contained(top, version, swap=None):
    """A per-user application tree: its description, its program, its swap and an engine."""
    engine = open(os.path.join(BUILD, "engine/ffi/libquorcore.so"), "rb").read()
    swap = swap or open(TREE_SWAP, "rb").read()
    files = {
        "bundle.json": ('{"identifier":"com.halvoran.cloud.macos","version":"%s"}\n' % version).encode(),
        "bin/quorvelin": update_installer_world.recorder(version),
        "libexec/quorvelin-tree-swap": swap,
        "lib/libquorcore.so.1": engine + ("# engine of %s\n" % version).encode(),
        "share/notes.txt": ("Quorvelin %s\n" % version).encode() * 1000,
    }
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
        with open(os.path.join(top, name), "wb") as f:
            f.write(data)
    for name in ("bin/quorvelin", "libexec/quorvelin-tree-swap"):
        os.chmod(os.path.join(top, name), 0o755)


def per_user_log(world, scratch, index):
    """The script's log in a staging folder of the user's updates folder, as
    the application places it (the user's lock goes beside the staging folders)."""
    updates = os.path.join(scratch, "per-user-updates-%d" % index)
    log = os.path.join(updates, "run", "install.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    open(log, "a").close()
    for path in (updates, os.path.dirname(log), log):
        os.chown(path, world.uid, world.gid)
    return log


def start_per_user_script(world, scratch, index, source, target, log):
    """Starts the per-user script from `source` over `target` as the user and
    ends the application's stand-in it waits for; the script's process."""
    script = os.path.join(scratch, "install-and-relaunch-%d.sh" % index)
    with open(script, "w") as f:
        f.write(installer_script())
    app = world.start_app()
    env = {"PATH": "/usr/bin:/bin", "HOME": world.home, "DISPLAY": ":73"}
    p = subprocess.Popen(["setpriv", "--reuid", str(world.uid), "--regid", str(world.gid), "--init-groups",
                          "/bin/sh", script, str(app.pid), source, target, log, ""], env=env, cwd="/")
    world.children.append(p)
    app.send_signal(signal.SIGTERM)
    app.wait(30)
    return p


def run_per_user_script(world, scratch, index, source, target, log):
    """Runs the per-user script (see start_per_user_script) to its end; its exit status."""
    return start_per_user_script(world, scratch, index, source, target, log).wait(180)


def stopped(pid):
    try:
        return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False


def run_per_user_cut(world, scratch, index, case, stop_after_exchange, delay, flags, expected):
    disk = Disk(os.path.join(scratch, "disk-%d.img" % index), os.path.join(scratch, "root-%d" % index),
                "" if flags == FS_SHUTDOWN_FLAG_LOGFLUSH else ",commit=%d" % LAZY_COMMIT)
    apps = os.path.join(disk.mount_point, "apps")
    target = os.path.join(apps, "Quorvelin.app")
    source = os.path.join(scratch, "per-user-new-%d" % index, "Quorvelin.app")
    self_contained(target, "1.0.201")
    self_contained(source, "1.0.202", STOPPING_SWAP if stop_after_exchange else None)
    for top in (apps, os.path.dirname(source)):
        subprocess.run(["chown", "-R", "%d:%d" % (world.uid, world.gid), top], check=True)
    old, new = contents(target), contents(source)
    disk.flush()
    log = per_user_log(world, scratch, index)
    p = start_per_user_script(world, scratch, index, source, target, log)
    if stop_after_exchange:
        wait_until("%s: the script stops after the exchange" % case, lambda: stopped(p.pid), bound=120)
        check(len([n for n in os.listdir(apps) if n != "Quorvelin.app"]) == 1,
              "%s: the stage is there when the power goes: %s" % (case, os.listdir(apps)))
        say(case, "cut %.1f s after the exchange" % disk.cut_after(delay, flags))
        p.kill()
        p.wait()
    else:
        check(p.wait(180) == 0, "%s: the script succeeds: %s" % (case, open(log).read()))
        wait_until("%s: the new version starts" % case, lambda: "started 1.0.202" in world.relaunched())
        say(case, "cut %.1f s after the script" % disk.cut_after(delay, flags))
    disk.remount()
    app_is = judge(case, "the per-user application", contents(target), old, new)
    check(expected is None or app_is == expected,
          "%s: the exchange the swap reported on the disk is there: the %s tree is in place, not the %s one"
          % (case, app_is, expected))

    # The next run clears what the cut left beside the application.
    later = os.path.join(scratch, "per-user-later-%d" % index, "Quorvelin.app")
    self_contained(later, "1.0.203")
    subprocess.run(["chown", "-R", "%d:%d" % (world.uid, world.gid), os.path.dirname(later)], check=True)
    check(run_per_user_script(world, scratch, index, later, target, log) == 0,
          "%s: the next run succeeds: %s" % (case, open(log).read()))
    wait_until("%s: the next version starts" % case, lambda: "started 1.0.203" in world.relaunched())
    check(contents(target) == contents(later), "%s: the next run installs the whole next tree" % case)
    left = sorted(n for n in os.listdir(apps) if n != "Quorvelin.app")
    check(left == [], "%s: the next run cleared what the cut left: %s" % (case, left))
    return app_is, "-"


def run_daemon_cut(world, scratch, index, case, delay):
    disk = Disk(os.path.join(scratch, "disk-%d.img" % index), os.path.join(scratch, "root-%d" % index))
    root = disk.mount_point
    app_dir = world.install(root)
    new = contents(root, DAEMON_FILES)
    for path in ("usr/libexec/quorvelin", "etc/quorvelin"):
        shutil.rmtree(os.path.join(root, path))
    for unit in ("quorvelin-helper.socket", "quorvelin-helper.service"):
        os.unlink(os.path.join(root, "etc/systemd/system", unit))
    disk.flush()
    out = subprocess.run([app_dir + "/libexec/quorvelin-helper-install", "--root", root], capture_output=True,
                         text=True)
    check(out.returncode == 0, "%s: the daemon's installer succeeds: %s" % (case, out.stdout + out.stderr))
    say(case, "cut %.1f s after the installer" % disk.cut_after(delay))
    disk.remount()
    return "-", judge(case, "the daemon's files", contents(root, DAEMON_FILES), {}, new)


if os.geteuid() != 0:
    print("skipped: needs root")
    sys.exit(SKIP)
for tool in ("mkfs.ext4", "losetup"):
    if not shutil.which(tool):
        print("skipped: %s is missing" % tool)
        sys.exit(SKIP)

private_mounts()
scratch = tempfile.mkdtemp(prefix="qv-update-power-cut-")
os.chmod(scratch, 0o755)
world = None
outcomes = {}
try:
    world = World(SOURCE, BUILD, scratch)
    key = update_installer_world.signing_key(SOURCE)
    print("vm.dirty_expire_centisecs = %s" % open("/proc/sys/vm/dirty_expire_centisecs").read().strip(), flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES) + len(PER_USER_CASES) + 1) as pool:
        runs = {pool.submit(run_cut, world, scratch, i, name, stop_at, delay, key): name
                for i, (name, stop_at, delay) in enumerate(CASES)}
        for i, (name, stop_after_exchange, delay, flags, expected) in enumerate(PER_USER_CASES):
            runs[pool.submit(run_per_user_cut, world, scratch, len(CASES) + i, name, stop_after_exchange, delay,
                             flags, expected)] = name
        runs[pool.submit(run_daemon_cut, world, scratch, len(CASES) + len(PER_USER_CASES), *DAEMON_CASE)] = \
            DAEMON_CASE[0]
        for run in concurrent.futures.as_completed(runs):
            try:
                outcomes[runs[run]] = run.result()
            except (AssertionError, subprocess.CalledProcessError, OSError) as e:
                check(False, "%s: %s" % (runs[run], e))
except AssertionError as e:
    failures.append(str(e))
    print("FAIL: " + str(e), flush=True)
finally:
    if world:
        world.cleanup()
    for name in sorted(os.listdir(scratch)):
        if name.startswith("root-") and os.path.ismount(os.path.join(scratch, name)):
            subprocess.run(["umount", os.path.join(scratch, name)])
    shutil.rmtree(scratch, ignore_errors=True)

print("%-64s | %-24s | %s" % ("case", "application after the cut", "daemon after the cut"))
for name in [c[0] for c in CASES + PER_USER_CASES] + [DAEMON_CASE[0]]:
    app_is, daemon_is = outcomes.get(name, ("not run", "not run"))
    print("%-64s | %-24s | %s" % (name, app_is, daemon_is))
if failures:
    sys.exit(1)
print("PASS")
