#!/usr/bin/env python3
"""A self-contained copy as `cmake --install` makes it describes its files.

The build installs into a fresh prefix; the bundle's description must list
every file installed beside it with the SHA-256 of its content. The bundle's
own swap then shows what the list is for: beside a copy whose files a hand
left short, a run's stage holding the whole installed tree is put back, and
one holding only the description and the two executables is not.

  self_contained_install_test.py BUILD_DIR
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

BUILD = sys.argv[1]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def files_of(top):
    out = {}
    for base, _, files in os.walk(top):
        for name in files:
            path = os.path.join(base, name)
            out[os.path.relpath(path, top)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    return out


def lay(apps, stage_tree):
    """A damaged copy at apps/Quorvelin.app and a marked stage holding `stage_tree`."""
    shutil.rmtree(apps, ignore_errors=True)
    place = os.path.join(apps, "Quorvelin.app")
    shutil.copytree(installed, place, symlinks=True)
    open(os.path.join(place, "share/applications/quorvelin.desktop"), "w").close()
    stage = os.path.join(apps, "Quorvelin.app.update.Ab12Cd")
    os.makedirs(stage)
    open(os.path.join(stage, ".quorvelin-stage"), "w").close()
    shutil.copytree(stage_tree, os.path.join(stage, "Quorvelin.app"), symlinks=True)
    return place


def tidy(place):
    tool = os.path.join(installed, "libexec/quorvelin-tree-swap")
    return subprocess.run([tool, "tidy", place], capture_output=True, text=True).stderr


scratch = tempfile.mkdtemp(prefix="qv-self-contained-")
try:
    installed = os.path.join(scratch, "installed/Quorvelin.app")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", installed], check=True, stdout=subprocess.DEVNULL)
    description = json.load(open(os.path.join(installed, "bundle.json")))
    present = files_of(installed)
    del present["bundle.json"]
    check(description.get("files") == present,
          "the description lists every installed file with its digest: %s vs %s" % (description.get("files"), present))

    apps = os.path.join(scratch, "apps")
    place = lay(apps, installed)
    said = tidy(place)
    check("put back the whole tree" in said, "the whole installed tree comes back: %r" % said)
    check(files_of(place) == files_of(installed), "the installed tree is in place")
    check(os.listdir(apps) == ["Quorvelin.app"], "nothing stays beside it: %s" % os.listdir(apps))

    short = os.path.join(scratch, "short/Quorvelin.app")
    os.makedirs(os.path.dirname(short))
    shutil.copytree(installed, short, ignore=shutil.ignore_patterns("share"))
    place = lay(apps, short)
    damaged = files_of(place)
    said = tidy(place)
    check("put back" not in said, "a tree short of its files stays out: %r" % said)
    check(files_of(place) == damaged, "the copy in place stays as it was")
finally:
    shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print("PASS")
