"""`--check-runtime` of a package made from the test build, unpacked and run against the local service.

The package is made by the same packaging step as the production one (packaging/make_deb.py), with the local
service's CA as its packaged bundle, and unpacked with dpkg-deb. Each case runs on a fresh copy of the unpacked
tree, spoils one thing, and expects the one failure line; the intact tree passes with the service's 401.
"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "local_service", "tests"))

from support import Server  # noqa: E402

BUILD = os.environ.get("MEROVANE_BUILD_DIR", os.path.join(REPO, "build"))
PREFIX = "usr/lib/merovane-importer"
FAILURE = {"ok": False, "error": "Bundled runtime or Merovane HTTPS verification failed."}
SESSION = "/api/v1/desktop-auth/session"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tree_state(root):
    """Every path under root with its type, mode, size and content digest: what the check must not change."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as fh:
                    digest = hashlib.sha256(fh.read()).hexdigest()
            state[os.path.relpath(path, root)] = (info.st_mode, info.st_size, info.st_mtime_ns, digest)
    return state


class RuntimeCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Server()
        cls.work = tempfile.mkdtemp(prefix="merovane-runtime-check-")
        made = subprocess.run(
            [sys.executable, os.path.join(REPO, "packaging", "make_deb.py"), "--build", BUILD,
             "--output", os.path.join(cls.work, "deb"), "--ca-bundle", cls.service.ready["ca_cert"],
             "--compression", "none", "--allow-test-endpoints"],
            capture_output=True, text=True, check=True)
        deb = made.stdout.splitlines()[-1]
        cls.unpacked = os.path.join(cls.work, "unpacked")
        subprocess.run(["dpkg-deb", "-x", deb, cls.unpacked], check=True)
        with open(os.path.join(cls.unpacked, PREFIX, "runtime", "runtime-manifest.json"), encoding="utf-8") as fh:
            cls.manifest = json.load(fh)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.service.ctl("reset")
        self.tmp = tempfile.mkdtemp(prefix="case-", dir=self.work)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "root")
        shutil.copytree(self.unpacked, self.root, symlinks=True)
        self.prefix = os.path.join(self.root, PREFIX)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "LC_ALL": "C.UTF-8",
            "MEROVANE_API_ORIGIN": self.service.ready["https_origin"],
            # A test build takes its bundle from here; it names the packaged file.
            "MEROVANE_TEST_CA_BUNDLE": self.packaged("runtime", "ca-bundle.pem"),
        }

    def packaged(self, *parts):
        return os.path.join(self.prefix, *parts)

    def check(self, env=None, timeout=60):
        """Runs the check through the /usr/bin link of the unpacked tree; returns (status, parsed line)."""
        started = time.monotonic()
        result = subprocess.run([os.path.join(self.root, "usr", "bin", "merovane-import"), "--check-runtime"],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                env=dict(self.env, **(env or {})), timeout=timeout)
        self.elapsed = time.monotonic() - started
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1, result.stdout + result.stderr)
        return result.returncode, json.loads(lines[0])

    def assert_fails(self, env=None):
        status, line = self.check(env)
        self.assertEqual((status, line), (1, FAILURE))

    # ---------------------------------------------------------------- spoilers

    def write_script(self, path, body):
        os.remove(path)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def write_manifest(self, value):
        with open(self.packaged("runtime", "runtime-manifest.json"), "w", encoding="utf-8") as fh:
            fh.write(value if isinstance(value, str) else json.dumps(value))

    def small_logo_with_matching_digest(self):
        small = os.path.join(self.root, "usr/share/icons/hicolor/512x512/apps/merovane-importer.png")
        shutil.copyfile(small, self.packaged("assets", "merovane.png"))
        with open(small, "rb") as fh:
            self.write_manifest(dict(self.manifest, app_icon_sha256=hashlib.sha256(fh.read()).hexdigest()))

    def respond(self, status, headers=None):
        rule = {"method": "GET", "path": SESSION, "status": status, "count": 0}
        if headers:
            rule["headers"] = headers
        self.service.ctl("fault", rule)

    # ------------------------------------------------------------------- cases

    def test_intact_package_passes_with_the_packaged_version_and_changes_nothing(self):
        before = tree_state(self.root)
        status, line = self.check()
        self.assertEqual(status, 0)
        self.assertEqual(list(line.items()), [
            ("ok", True), ("bundled_adb", True), ("adb_version", self.manifest["adb_version"]),
            ("app_icon", True), ("certificate_bundle", True), ("merovane_https_status", 401)])
        self.assertEqual(tree_state(self.root), before)
        self.assertEqual(os.listdir(self.home), [])
        requests = self.service.ctl("log", {"path": SESSION})["requests"]
        self.assertEqual([(e["method"], e["auth"], e["status"]) for e in requests], [("GET", "none", 401)])

    def test_proxy_variables_are_ignored(self):
        dead = "http://127.0.0.1:%d" % closed_port()
        status, line = self.check({name: dead for name in (
            "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")})
        self.assertEqual((status, line["ok"]), (0, True))

    def test_the_manifest_version_is_the_one_compared(self):
        # Without adb_version the client must be the version the program was written for; the packaged one is not.
        self.write_manifest({"app_icon_sha256": self.manifest["app_icon_sha256"]})
        self.assert_fails()

    def test_every_spoiled_runtime_fails_with_the_one_line(self):
        adb = lambda: self.packaged("runtime", "adb")  # noqa: E731 - each case has a fresh tree
        system_adb = os.path.realpath(shutil.which("adb"))
        version = self.manifest["adb_version"]
        cases = [
            ("packaged client missing, another on PATH", lambda: os.remove(adb()), None),
            ("packaged client missing, another in MEROVANE_ADB", lambda: os.remove(adb()),
             {"MEROVANE_ADB": system_adb, "PATH": "/nonexistent"}),
            ("packaged client is a link out of the folder",
             lambda: (os.remove(adb()), os.symlink(system_adb, adb())), None),
            ("manifest missing", lambda: os.remove(self.packaged("runtime", "runtime-manifest.json")), None),
            ("manifest not JSON", lambda: self.write_manifest("{app_icon_sha256"), None),
            ("manifest a list", lambda: self.write_manifest([self.manifest]), None),
            ("manifest digest of another file", lambda: self.write_manifest(
                dict(self.manifest, app_icon_sha256=hashlib.sha256(b"other").hexdigest())), None),
            ("manifest digest in capitals", lambda: self.write_manifest(
                dict(self.manifest, app_icon_sha256=self.manifest["app_icon_sha256"].upper())), None),
            ("logo of 512 x 512 whose digest matches", self.small_logo_with_matching_digest, None),
            ("logo missing", lambda: os.remove(self.packaged("assets", "merovane.png")), None),
            ("client reports another version",
             lambda: self.write_script(adb(), "echo 'Android Debug Bridge version 1.0.41'\necho 'Version 36.0.0'\n"), None),
            ("client fails though it names the version",
             lambda: self.write_script(adb(), "echo 'Version %s'\nexit 1\n" % version), None),
            ("CA bundle missing", lambda: os.remove(self.packaged("runtime", "ca-bundle.pem")), None),
            ("CA bundle of another authority",
             lambda: shutil.copyfile(self.service.ready["rogue_ca_cert"], self.packaged("runtime", "ca-bundle.pem")),
             None),
            ("service answers 200", lambda: self.respond(200), None),
            ("service answers 302 to a 401", lambda: self.respond(302, {"Location": SESSION}), None),
            ("service answers 403", lambda: self.respond(403), None),
            ("service unreachable", lambda: None,
             {"MEROVANE_API_ORIGIN": "https://127.0.0.1:%d" % closed_port()}),
        ]
        for name, spoil, env in cases:
            with self.subTest(name):
                self.setUp()
                spoil()
                self.assert_fails(env)

    def trusting_folder(self):
        """A certificate folder, hashed as OpenSSL looks them up, that trusts the local service."""
        folder = os.path.join(self.tmp, "certs")
        os.makedirs(folder)
        shutil.copyfile(self.service.ready["ca_cert"], os.path.join(folder, "local-service.pem"))
        subprocess.run(["openssl", "rehash", folder], check=True, capture_output=True)
        return folder

    def test_only_the_packaged_bundle_is_trusted(self):
        # The packaged bundle names another authority; the service's CA is offered through the environment's
        # OpenSSL variables, and, in a private mount namespace, as the system's certificate folder that the
        # linked libcurl consults by default.
        shutil.copyfile(self.service.ready["rogue_ca_cert"], self.packaged("runtime", "ca-bundle.pem"))
        folder = self.trusting_folder()
        with self.subTest("environment"):
            self.assert_fails({"SSL_CERT_FILE": self.service.ready["ca_cert"], "SSL_CERT_DIR": folder,
                               "CURL_CA_BUNDLE": self.service.ready["ca_cert"]})
        with self.subTest("system folder"):
            unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
            program = os.path.join(self.root, "usr", "bin", "merovane-import")
            result = subprocess.run(
                unshare + ["sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$1" --check-runtime', folder,
                           program], capture_output=True, text=True, env=self.env, timeout=60)
            self.assertEqual((result.returncode, [json.loads(l) for l in result.stdout.splitlines()]),
                             (1, [FAILURE]), result.stderr)

    def test_a_client_that_hangs_is_stopped_after_its_time_limit(self):
        self.write_script(self.packaged("runtime", "adb"), "exec sleep 120\n")
        self.assert_fails()
        # 15 s limit plus the 2 s grace before a kill; far below the client's own two minutes.
        self.assertGreaterEqual(self.elapsed, 14)
        self.assertLess(self.elapsed, 60)


if __name__ == "__main__":
    unittest.main()
