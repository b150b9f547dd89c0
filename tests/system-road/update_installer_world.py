"""The world the tests of the update installer run in.

A user made with useradd owns a home with the staging directories and the
running application (a stand-in process); scripts/install.sh puts the product
below a scratch root (with the test build of the update installer, which
trusts the tests' signing key); the installer runs as root the way pkexec
would start it (PKEXEC_UID, the staging directory and the application's pid).
"""

import ctypes
import hashlib
import io
import json
import os
import pwd
import select
import shutil
import signal
import stat
import subprocess
import sys
import time
import zipfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SKIP = 77
CLONE_NEWNS = 0x00020000
PR_SET_PDEATHSIG = 1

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


def private_mounts():
    """This process's own mount namespace: what it mounts goes when it ends
    (and loop devices mounted with autoclear with it). Called while it has one thread."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def ends_with_parent():
    """For a child's preexec_fn: it is killed when this process ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def signing_key(source):
    return Ed25519PrivateKey.from_private_bytes(
        bytes.fromhex(open(os.path.join(source, "tests/peers/update-signing/private-seed.hex")).read().strip()))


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


def recorder(version):
    """The application as the tests ship it: it records that it started, as
    whom and where, and in "started-with.txt" beside that what it was started
    with (see started_with)."""
    return ("""#!/usr/bin/python3
import os, pwd, signal
home = os.environ["HOME"]
held = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        held.append("%%d=%%s" %% (fd, os.readlink("/proc/self/fd/%%d" %% fd)))
    except OSError:
        pass
# Python itself ignores SIGPIPE and SIGXFSZ and catches SIGINT as it starts.
own = {signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGKILL, signal.SIGSTOP}
def name(n):
    return signal.Signals(n).name if n in signal.Signals._value2member_map_ else str(int(n))
not_own = sorted(name(n) for n in signal.valid_signals()
                 if n not in own and signal.getsignal(n) not in (signal.SIG_DFL, None))
blocked = sorted(name(n) for n in signal.pthread_sigmask(signal.SIG_BLOCK, []))
with open(home + "/started-with.txt", "a") as f:
    f.write("descriptors past 2: %%s; signals without their own action: %%s; blocked: %%s\\n"
            %% (" ".join(held) or "none", " ".join(not_own) or "none", " ".join(blocked) or "none"))
with open(home + "/relaunched.txt", "a") as f:
    f.write("started %s %%s %%s\\n" %% (pwd.getpwuid(os.getuid()).pw_name, os.environ.get("DISPLAY", "")))
""" % version).encode()


# What a program the tests' application recorder finds when started as it should be.
STARTED_AS_IT_SHOULD_BE = "descriptors past 2: none; signals without their own action: none; blocked: none\n"


def package_entries(app_dir, version, top="Quorvelin.app", top_mode=0o755, engine_suffix=b"", drop=()):
    """The installed tree at `app_dir` as (name, data, mode) entries of a
    package: its files, a new bundle.json and recorder."""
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
    return entries


def zip_of(entries, stored=False):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buffer.getvalue()


def make_package(app_dir, version, extra=(), stored=False, **tree):
    """The installed tree at `app_dir` as a zip (see package_entries), with `extra` entries."""
    return zip_of(package_entries(app_dir, version, **tree) + list(extra), stored=stored)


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


def installed_tree(app_dir):
    """The installed tree's version when it is whole, else what is wrong with it."""
    missing = [part for part in INSTALLED_PARTS if not os.path.isfile(os.path.join(app_dir, part))]
    if missing:
        return "missing " + ", ".join(missing)
    try:
        return json.loads(open(app_dir + "/bundle.json").read())["version"]
    except ValueError as e:
        return "bundle.json unreadable: %s" % e


def first_line(p, bound=120):
    # A line or the end of the installer's output, whichever comes first (bounded).
    ready, _, _ = select.select([p.stdout], [], [], bound)
    if not ready:
        raise AssertionError("the installer said nothing within %ss" % bound)
    return p.stdout.readline().decode().strip()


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


class World:
    """The user (named after this process: a run killed at its time limit
    leaves a user the next run's sweep knows as its own,
    tests/support/sweep_leftovers.py) with a home in `scratch`, and the
    processes the test started."""

    def __init__(self, source, build, scratch):
        self.source, self.build, self.scratch = source, build, scratch
        self.user = "qvupd%dx0" % os.getpid()
        self.home = os.path.join(scratch, "home")
        self.children = []
        subprocess.run(["useradd", "-M", "-d", self.home, "-s", "/usr/sbin/nologin", self.user], check=True)
        entry = pwd.getpwnam(self.user)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        os.mkdir(self.home, 0o755)
        os.chown(self.home, self.uid, self.gid)

    def cleanup(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["userdel", self.user], stderr=subprocess.DEVNULL)

    def install(self, root):
        """The installed layout below `root` from the install script, with the
        installer that trusts the tests' key and an application that records
        its starts (as the recorder of a new version does); its directory."""
        build = os.path.join(root + ".build")
        for rel, source in [("app/shell/quorvelin", "app/shell/quorvelin"),
                            ("app/shell/bundle.json", "app/shell/bundle.json"),
                            ("helper/dist/quorvelin-helper", "helper/dist/quorvelin-helper"),
                            ("engine/ffi/libquorcore.so", "engine/ffi/libquorcore.so"),
                            ("app/backend/updates/installer/quorvelin-update-install",
                             "app/backend/updates/installer/quorvelin-update-install-testkey")]:
            os.makedirs(os.path.dirname(os.path.join(build, rel)), exist_ok=True)
            shutil.copy2(os.path.join(self.build, source), os.path.join(build, rel))
        os.makedirs(root + "/root", exist_ok=True)  # where the menu entry of root goes below the scratch root
        out = subprocess.run(["bash", self.source + "/scripts/install.sh", "--build-dir", build, "--root", root,
                              "--user", "root"], capture_output=True, text=True)
        shutil.rmtree(build)
        if out.returncode != 0:
            raise AssertionError("install.sh failed: " + out.stdout + out.stderr)
        app_dir = root + "/opt/quorvelin"
        with open(app_dir + "/quorvelin", "wb") as f:
            f.write(recorder("1.0.106"))
        return app_dir

    def as_user_file(self, path, data, mode=0o644):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        os.chown(path, self.uid, self.gid)

    def stage(self, name, package, signature):
        """A staging directory of the user's with the package and its signature."""
        updates = os.path.join(self.home, ".local/share/HalvoMac/updates")
        staging = os.path.join(updates, name)
        os.makedirs(staging)
        for d in (self.home + "/.local", self.home + "/.local/share", self.home + "/.local/share/HalvoMac", updates,
                  staging):
            os.chown(d, self.uid, self.gid)
        if package is not None:
            self.as_user_file(os.path.join(staging, "HalvoMac.zip"), package)
        if signature is not None:
            self.as_user_file(os.path.join(staging, "HalvoMac.zip.sig"), signature)
        return staging

    def start_app(self):
        """The running application's stand-in: a process of the user's in a session."""
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": ":73", "LANG": "C.UTF-8"}
        p = subprocess.Popen(["setpriv", "--reuid", str(self.uid), "--regid", str(self.gid), "--init-groups",
                              "sleep", "600"], env=env, cwd="/")
        self.children.append(p)
        wait_until("the application stand-in runs as the user",
                   lambda: os.path.exists("/proc/%d" % p.pid) and os.stat("/proc/%d" % p.pid).st_uid == self.uid)
        return p

    def installer_env(self, asker=None):
        return {"PATH": "/usr/bin:/bin", "PKEXEC_UID": str(self.uid if asker is None else asker)}

    def run_installer(self, app_dir, staging, app, asker=None, peak_to=None, stop_at=None):
        env = self.installer_env(asker)
        if stop_at:
            env["QV_UPDATE_TEST_STOP_AT"] = stop_at
        argv = [app_dir + "/libexec/quorvelin-update-install", staging, str(app.pid)]
        if peak_to:
            argv = [sys.executable, "-c", PEAK_LAUNCHER, peak_to] + argv
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd="/")
        self.children.append(p)
        return p

    def relaunched(self):
        path = self.home + "/relaunched.txt"
        return open(path).read() if os.path.exists(path) else ""


def kill_run(p):
    """The run and everything it started end at once, as at a power loss."""
    for pid in descendants(p.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    p.wait(30)
