#!/usr/bin/env python3
"""Installs the npm packages pinned by assets/npm/package-lock.json into DEST/node_modules, without npm.

The lock file pins each package's exact version and its sha512 integrity; this fetches the registry's tarball for
that version, refuses it unless its sha512 matches the lock file byte for byte, and unpacks only regular files and
folders under the package's own folder (no links, no absolute or parent paths). No package script runs. A fresh
machine therefore needs neither Node.js nor npm (hundreds of Debian packages) for one icon set.

usage: fetch_icons.py DEST    (DEST/package-lock.json is written last, as the mark of a complete install)
"""
import base64
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOCK = os.path.join(ROOT, "assets", "npm", "package-lock.json")
REGISTRY = os.environ.get("NPM_CONFIG_REGISTRY", "https://registry.npmjs.org/").rstrip("/")


def fail(message):
    sys.exit(f"fetch_icons: {message}")


def locked_packages(lock):
    for key, entry in lock.get("packages", {}).items():
        if not key.startswith("node_modules/"):
            continue
        name = key[len("node_modules/"):]
        if "/" in name or name in ("", ".", "..") or not all(c.isalnum() or c in "-._" for c in name):
            fail(f"unexpected package name in the lock file: {name!r}")
        algorithm, _, digest = entry.get("integrity", "").partition("-")
        if algorithm != "sha512" or not digest:
            fail(f"{name}: the lock file holds no sha512 integrity")
        yield name, entry["version"], digest


def fetch(name, version, digest):
    url = f"{REGISTRY}/{name}/-/{name}-{version}.tgz"
    with urllib.request.urlopen(url, timeout=120) as answer:
        data = answer.read()
    got = base64.b64encode(hashlib.sha512(data).digest()).decode()
    if got != digest:
        fail(f"{name}@{version}: the tarball's sha512 differs from the lock file ({url})")
    return data


def unpack(data, target):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        for member in tar.getmembers():
            parts = member.name.split("/")
            # npm tarballs hold one top folder (usually "package"); everything else hangs below it.
            inner = [p for p in parts[1:] if p not in ("", ".")]
            if ".." in inner or member.name.startswith("/"):
                fail(f"refusing the tarball entry {member.name!r}")
            if not inner or not (member.isfile() or member.isdir()):
                continue
            path = os.path.join(target, *inner)
            if member.isdir():
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with tar.extractfile(member) as source, open(path, "wb") as out:
                shutil.copyfileobj(source, out)


def main():
    if len(sys.argv) != 2:
        fail("usage: fetch_icons.py DEST")
    dest = os.path.abspath(sys.argv[1])
    with open(LOCK, encoding="utf-8") as f:
        lock = json.load(f)
    os.makedirs(os.path.join(dest, "node_modules"), exist_ok=True)
    for name, version, digest in locked_packages(lock):
        data = fetch(name, version, digest)
        final = os.path.join(dest, "node_modules", name)
        staging = tempfile.mkdtemp(prefix=f".{name}-", dir=os.path.join(dest, "node_modules"))
        os.chmod(staging, 0o755)
        unpack(data, staging)
        shutil.rmtree(final, ignore_errors=True)
        os.rename(staging, final)
    shutil.copyfile(os.path.join(ROOT, "assets", "npm", "package.json"), os.path.join(dest, "package.json"))
    shutil.copyfile(LOCK, os.path.join(dest, "package-lock.json"))


if __name__ == "__main__":
    main()
