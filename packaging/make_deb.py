#!/usr/bin/env python3
"""Makes the Debian package of merovane-import from a CMake build folder.

Lays out the package tree (the program and its assets under /usr/lib/merovane-importer, the runtime folder with
a real copy of the ADB client, the CA bundle and the manifest, the /usr/bin link, the desktop entry, the icons,
the licences), computes Depends with dpkg-shlibdeps, and builds the .deb with dpkg-deb. The manifest is written
from the files actually staged: the logo's SHA-256 and the version the staged client reports.

usage: make_deb.py --build DIR --output DIR [--ca-bundle PEM] [--adb PROGRAM] [--compression xz|gzip|none]
                   [--allow-test-endpoints]
Prints the path of the .deb on its last line.
"""

import argparse
import glob
import gzip
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "merovane-importer"
PREFIX = "usr/lib/" + PACKAGE
PROGRAM = "merovane-import"
# Must equal the build's CA bundle setting, which the program resolves beside itself.
CA_BUNDLE = "runtime/ca-bundle.pem"
ICON_SIZES = (256, 512)
MOZILLA_CERTIFICATES = "/usr/share/ca-certificates/mozilla"


def fail(message):
    sys.exit("make_deb: " + message)


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def build_setting(build, name):
    # The build's generated headers: what every build shares, and what the build kind changes.
    headers = [os.path.join(build, "generated", h) for h in ("build_settings.h", "build_variant.h")]
    for header in headers:
        with open(header, encoding="utf-8") as fh:
            match = re.search(r"\b%s = (\"[^\"]*\"|\w+);" % name, fh.read())
        if match:
            return match.group(1).strip('"')
    fail("%s not in %s" % (name, " or ".join(headers)))


def install(source, target, mode):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)  # a copy of the bytes, never a link out of the tree
    os.chmod(target, mode)


def write(target, data, mode=0o644):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as fh:
        fh.write(data)
    os.chmod(target, mode)


def gzip_bytes(data):
    # mtime 0 and no name: the same input gives the same bytes (lintian checks for it too).
    return gzip.compress(data, compresslevel=9, mtime=0)


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def mozilla_bundle():
    names = sorted(glob.glob(os.path.join(MOZILLA_CERTIFICATES, "*.crt")))
    if not names:
        fail("no certificates in %s (Debian package ca-certificates)" % MOZILLA_CERTIFICATES)
    parts = []
    for name in names:
        with open(name, "rb") as fh:
            parts.append(fh.read().rstrip(b"\n") + b"\n")
    return b"".join(parts)


def adb_version(adb):
    """The version the client prints after "Version " (for example "29.0.6-debian")."""
    output = run([adb, "version"], timeout=15)
    for line in output.splitlines():
        if line.startswith("Version "):
            version = line[len("Version "):].strip()
            if version and " " not in version:
                return version
    fail("%s version: no version line in %r" % (adb, output))


def shlib_depends(root, elf_files):
    """Depends computed from the ELF files' needed libraries, as dpkg-shlibdeps reports them."""
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "debian"))
        with open(os.path.join(work, "debian", "control"), "w", encoding="utf-8") as fh:
            fh.write("Source: %s\n\nPackage: %s\nArchitecture: any\n" % (PACKAGE, PACKAGE))
        output = run(["dpkg-shlibdeps", "-O"] + ["-e" + os.path.join(root, f) for f in elf_files], cwd=work)
    for line in output.splitlines():
        if line.startswith("shlibs:Depends="):
            return [d.strip() for d in line[len("shlibs:Depends="):].split(",") if d.strip()]
    fail("dpkg-shlibdeps gave no Depends: %r" % output)


def runtime_depends():
    with open(os.path.join(HERE, "runtime-depends"), encoding="utf-8") as fh:
        return [l.strip() for l in fh if l.strip() and not l.lstrip().startswith("#")]


def installed_size_kib(root):
    total = 0
    for folder, dirs, files in os.walk(root):
        if os.path.relpath(folder, root).split(os.sep)[0] == "DEBIAN":
            continue
        for name in files + dirs:
            info = os.lstat(os.path.join(folder, name))
            total += (info.st_size + 1023) // 1024 if stat.S_ISREG(info.st_mode) else 1
    return total


def md5sums(root):
    lines = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not (folder == root and d == "DEBIAN"))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as fh:
                lines.append("%s  %s\n" % (hashlib.md5(fh.read()).hexdigest(), os.path.relpath(path, root)))
    return "".join(lines)


def stage(args, root):
    build = os.path.abspath(args.build)
    app = os.path.join(build, "src", "app")
    prefix = os.path.join(root, PREFIX)
    program = os.path.join(prefix, PROGRAM)

    install(os.path.join(app, PROGRAM), program, 0o755)
    run(["strip", "--strip-unneeded", "--remove-section=.comment", "--remove-section=.note", program])

    assets = os.path.join(app, "assets")
    install(os.path.join(assets, "merovane.png"), os.path.join(prefix, "assets", "merovane.png"), 0o644)
    for svg in sorted(glob.glob(os.path.join(assets, "lucide", "*.svg"))) + [os.path.join(assets, "lucide", "LICENSE")]:
        install(svg, os.path.join(prefix, "assets", "lucide", os.path.basename(svg)), 0o644)

    runtime = os.path.join(prefix, "runtime")
    adb_source = os.path.realpath(args.adb or shutil.which("adb") or fail("no adb client on PATH"))
    install(adb_source, os.path.join(runtime, "adb"), 0o755)
    if args.ca_bundle:
        with open(args.ca_bundle, "rb") as fh:
            bundle = fh.read()
    else:
        bundle = mozilla_bundle()
    write(os.path.join(prefix, CA_BUNDLE), bundle)
    manifest = {
        "app_icon_sha256": sha256_file(os.path.join(prefix, "assets", "merovane.png")),
        "adb_version": adb_version(os.path.join(runtime, "adb")),
    }
    write(os.path.join(runtime, "runtime-manifest.json"),
          (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode("utf-8"))

    os.makedirs(os.path.join(root, "usr", "bin"), exist_ok=True)
    os.symlink("../lib/%s/%s" % (PACKAGE, PROGRAM), os.path.join(root, "usr", "bin", PROGRAM))

    install(os.path.join(HERE, PACKAGE + ".desktop"),
            os.path.join(root, "usr", "share", "applications", PACKAGE + ".desktop"), 0o644)
    make_logo = os.path.join(build, "src", "desktop", "make_logo")
    for edge in ICON_SIZES:
        target = os.path.join(root, "usr", "share", "icons", "hicolor", "%dx%d" % (edge, edge), "apps",
                              PACKAGE + ".png")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        run([make_logo, target, str(edge)])
        os.chmod(target, 0o644)

    with open(os.path.join(HERE, PROGRAM + ".1"), "rb") as fh:
        write(os.path.join(root, "usr", "share", "man", "man1", PROGRAM + ".1.gz"), gzip_bytes(fh.read()))

    doc = os.path.join(root, "usr", "share", "doc", PACKAGE)
    with open(os.path.join(HERE, "copyright.in"), encoding="utf-8") as fh:
        copyright_text = fh.read()
    with open(os.path.join(assets, "lucide", "LICENSE"), encoding="utf-8") as fh:
        copyright_text = copyright_text.replace("@LUCIDE_LICENSE@", fh.read())
    with open("/usr/share/doc/adb/copyright", encoding="utf-8") as fh:
        copyright_text = copyright_text.replace("@ADB_COPYRIGHT@", fh.read())
    write(os.path.join(doc, "copyright"), copyright_text.encode("utf-8"))
    with open(os.path.join(HERE, "changelog"), encoding="utf-8") as fh:
        changelog = fh.read().replace("@VERSION@", args.version)
    write(os.path.join(doc, "changelog.gz"), gzip_bytes(changelog.encode("utf-8")))
    overrides = os.path.join(HERE, "lintian-overrides")
    if os.path.exists(overrides):
        install(overrides, os.path.join(root, "usr", "share", "lintian", "overrides", PACKAGE), 0o644)

    return [os.path.join(PREFIX, PROGRAM), os.path.join(PREFIX, "runtime", "adb")]


def main():
    parser = argparse.ArgumentParser(description="Makes the Debian package of merovane-import.")
    parser.add_argument("--build", required=True, help="CMake build folder with merovane-import built")
    parser.add_argument("--output", required=True, help="folder for the .deb")
    parser.add_argument("--ca-bundle", help="PEM file to package as the CA bundle (default: Mozilla's list)")
    parser.add_argument("--adb", help="ADB client to copy (default: the one on PATH)")
    parser.add_argument("--compression", default="xz", choices=("xz", "gzip", "none"))
    parser.add_argument("--allow-test-endpoints", action="store_true",
                        help="package a test build (tests only: such a build obeys test variables)")
    args = parser.parse_args()

    test_build = build_setting(args.build, "TEST_ENDPOINTS") not in ("0", "false")
    if test_build and not args.allow_test_endpoints:
        fail("the build in %s has test endpoints on; a package is made from a production build" % args.build)
    if not test_build and build_setting(args.build, "CA_BUNDLE") != CA_BUNDLE:
        fail("the build's CA bundle setting must be %r (MEROVANE_CA_BUNDLE)" % CA_BUNDLE)
    args.version = build_setting(args.build, "VERSION")
    arch = run(["dpkg", "--print-architecture"]).strip()

    os.makedirs(args.output, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="merovane-deb-") as work:
        root = os.path.join(work, "root")
        os.makedirs(root)
        os.chmod(root, 0o755)
        elf_files = stage(args, root)
        depends = shlib_depends(root, elf_files) + runtime_depends()
        with open(os.path.join(HERE, "control.in"), encoding="utf-8") as fh:
            control = fh.read()
        control = (control.replace("@VERSION@", args.version).replace("@ARCH@", arch)
                   .replace("@DEPENDS@", ", ".join(depends))
                   .replace("@INSTALLED_SIZE@", str(installed_size_kib(root))))
        write(os.path.join(root, "DEBIAN", "control"), control.encode("utf-8"))
        write(os.path.join(root, "DEBIAN", "md5sums"), md5sums(root).encode("utf-8"))
        for folder, dirs, _ in os.walk(root):
            for name in dirs:
                os.chmod(os.path.join(folder, name), 0o755)
        deb = os.path.join(os.path.abspath(args.output), "%s_%s_%s.deb" % (PACKAGE, args.version, arch))
        run(["dpkg-deb", "--root-owner-group", "-Z" + args.compression, "--build", root, deb])
    print(deb)


if __name__ == "__main__":
    main()
