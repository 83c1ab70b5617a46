"""The production .deb made by scripts/package.

usage: package_test.py DEB unpacked   — contents, then the unpacked tree's runtime check without any network and
                                        against the local service posing as the production host
       package_test.py DEB installed  — (root) apt-get install, run, desktop entry, window, apt-get remove
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures", "local_service", "tests"))

DEB = None
# The production origin compiled into the package (a release build obeys no variable that changes it).
PRODUCTION_HOST = os.environ.get("MEROVANE_PRODUCTION_ORIGIN", "https://www.merovane.example").split("://", 1)[1]
PREFIX = "usr/lib/merovane-importer"
FAILURE = {"ok": False, "error": "Bundled runtime or Merovane HTTPS verification failed."}
SCREENSHOTS = os.environ.get("MEROVANE_SCREENSHOTS", tempfile.gettempdir())


def contents(deb):
    """{path: (mode text, link target or None)} of the package's files, as dpkg-deb lists them."""
    listing = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True, check=True).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split(None, 5)
        name = fields[5]
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        entries[name.lstrip(".").rstrip("/") or "/"] = (fields[0], fields[1], target)
    return entries


class UnpackedPackage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="merovane-deb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_contents_are_owned_by_root_and_complete(self):
        entries = contents(DEB)
        expected = {
            "/usr/bin/merovane-import": ("lrwxrwxrwx", "../lib/merovane-importer/merovane-import"),
            "/%s/merovane-import" % PREFIX: ("-rwxr-xr-x", None),
            "/%s/runtime/adb" % PREFIX: ("-rwxr-xr-x", None),
            "/%s/runtime/runtime-manifest.json" % PREFIX: ("-rw-r--r--", None),
            "/%s/runtime/ca-bundle.pem" % PREFIX: ("-rw-r--r--", None),
            "/%s/assets/merovane.png" % PREFIX: ("-rw-r--r--", None),
            "/%s/assets/lucide/play.svg" % PREFIX: ("-rw-r--r--", None),
            "/%s/assets/lucide/LICENSE" % PREFIX: ("-rw-r--r--", None),
            "/usr/share/applications/merovane-importer.desktop": ("-rw-r--r--", None),
            "/usr/share/icons/hicolor/256x256/apps/merovane-importer.png": ("-rw-r--r--", None),
            "/usr/share/icons/hicolor/512x512/apps/merovane-importer.png": ("-rw-r--r--", None),
            "/usr/share/doc/merovane-importer/copyright": ("-rw-r--r--", None),
        }
        for path, (mode, target) in expected.items():
            with self.subTest(path):
                self.assertIn(path, entries)
                self.assertEqual((entries[path][0], entries[path][2]), (mode, target))
        self.assertEqual({owner for _, owner, _ in entries.values()}, {"root/root"})
        # Nothing outside the package's own folders and the shared places a desktop program uses.
        allowed = ("/usr/bin", "/usr/lib", "/" + PREFIX, "/usr/share/applications", "/usr/share/icons",
                   "/usr/share/doc/merovane-importer", "/usr/share/lintian", "/usr/share/man")
        self.assertEqual([p for p in entries if p != "/" and not any(
            p == a or p.startswith(a + "/") or a.startswith(p + "/") for a in allowed)], [])
        control = subprocess.run(["dpkg-deb", "--field", DEB, "Depends"], capture_output=True, text=True,
                                 check=True).stdout
        # Computed from the program's and the client's libraries, not written by hand.
        for library_package in ("libqt6widgets6", "libcurl4", "libssl3", "android-libbase"):
            self.assertIn(library_package, control)

    def test_runtime_check_without_network_fails_within_its_time_outs(self):
        root = os.path.join(self.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", DEB, root], check=True)
        with open(os.path.join(root, PREFIX, "runtime", "runtime-manifest.json"), encoding="utf-8") as fh:
            manifest = json.load(fh)
        self.assertRegex(manifest["app_icon_sha256"], "^[0-9a-f]{64}$")
        self.assertTrue(manifest["adb_version"])
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        # A private network namespace: no route to the service, only a loopback that is down.
        unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "LC_ALL": "C.UTF-8",
               # A release build obeys none of these: the check still goes to the production origin.
               "MEROVANE_API_ORIGIN": "http://127.0.0.1:9", "MEROVANE_TEST_CA_BUNDLE": "/dev/null"}
        started = time.monotonic()
        result = subprocess.run(unshare + [os.path.join(root, "usr", "bin", "merovane-import"), "--check-runtime"],
                                capture_output=True, text=True, env=env, timeout=120)
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual([json.loads(l) for l in result.stdout.splitlines()], [FAILURE])
        self.assertLess(elapsed, 10 + 20 + 15)
        self.assertEqual(os.listdir(home), [])


    def test_runtime_check_reaches_the_production_host_through_the_packaged_bundle(self):
        # In a private network and mount namespace the production host name means 127.0.0.1, where the local
        # service answers on 443 with a certificate for that name. The unpacked bundle gets the service's CA
        # added, so the production build's own origin, bundle location and client pass the whole check.
        root = os.path.join(self.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", DEB, root], check=True)
        unshare = ["unshare", "-n", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-n", "-m"]
        result = subprocess.run(unshare + [sys.executable, os.path.abspath(__file__), DEB, "served-inner", root],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        outcome = json.loads(result.stdout.splitlines()[-1])
        with open(os.path.join(root, PREFIX, "runtime", "runtime-manifest.json"), encoding="utf-8") as fh:
            version = json.load(fh)["adb_version"]
        self.assertEqual((outcome["status"], outcome["lines"]), (0, [
            {"ok": True, "bundled_adb": True, "adb_version": version, "app_icon": True, "certificate_bundle": True,
             "merovane_https_status": 401}]), outcome["stderr"])
        self.assertEqual(outcome["requests"], [["GET", "none", 401]])


def served_inner(root):
    """Runs inside the namespaces: loopback up, the host mapped, the service on 443, then the check."""
    from support import Server

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="merovane-served-")
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w", encoding="ascii") as fh:
        fh.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % PRODUCTION_HOST)
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    service = Server("--https-port", "443", "--server-name", PRODUCTION_HOST)
    try:
        with open(service.ready["ca_cert"], "rb") as ca, \
                open(os.path.join(root, PREFIX, "runtime", "ca-bundle.pem"), "ab") as bundle:
            bundle.write(b"\n" + ca.read())
        home = os.path.join(work, "home")
        os.makedirs(home)
        result = subprocess.run([os.path.join(root, "usr", "bin", "merovane-import"), "--check-runtime"],
                                capture_output=True, text=True, timeout=120,
                                env={"PATH": "/usr/bin:/bin", "HOME": home, "LC_ALL": "C.UTF-8"})
        requests = service.ctl("log", {"path": "/api/v1/desktop-auth/session"})["requests"]
        print(json.dumps({"status": result.returncode, "stderr": result.stderr,
                          "lines": [json.loads(l) for l in result.stdout.splitlines()],
                          "requests": [[e["method"], e["auth"], e["status"]] for e in requests]}))
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)


class DisplayLost(Exception):
    """The program found no X server at the display it was given."""


class InstalledPackage(unittest.TestCase):
    """Installs the package with apt-get as a technician would, uses it, removes it."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        self.tmp = tempfile.mkdtemp(prefix="merovane-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", HOME=self.tmp, LC_ALL="C.UTF-8")
        self.env.pop("QT_QPA_PLATFORM", None)

    def apt(self, *args):
        result = subprocess.run(["apt-get", "-y", "-q", *args], capture_output=True, text=True, env=self.env,
                                timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def open_window_and_screenshot(self):
        # Other tests start and stop X servers of their own meanwhile. One that is shutting down can take the
        # socket of the display number ours was just given (its number was freed before its socket went), and
        # the program then finds no display before it does anything. That is the machine's doing, not the
        # program's: only then is a fresh X server tried, at most twice more.
        for attempt in range(3):
            try:
                return self.open_window_once()
            except DisplayLost as lost:
                if attempt == 2:
                    self.fail("the installed program ended: %r" % (lost.args[0],))
                print("no display for the program, a fresh X server:", lost.args[0][1][-200:])

    def open_window_once(self):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten",
                                 "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
        os.close(write_end)
        try:
            with os.fdopen(read_end) as display:
                env = dict(self.env, DISPLAY=":" + display.readline().strip(), TMPDIR=self.tmp)
            window = subprocess.Popen(["merovane-import"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 30
                shown = False
                while time.monotonic() < deadline and not shown:
                    if window.poll() is not None:
                        output = window.communicate()
                        if b"could not connect to display" in output[1]:
                            raise DisplayLost(output)
                        self.fail("the installed program ended: %r" % (output,))
                    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Merovane Importer$"],
                                           capture_output=True, text=True, env=env)
                    shown = found.returncode == 0 and found.stdout.strip() != ""
                    time.sleep(0.3)
                self.assertTrue(shown, "no window titled Merovane Importer")
                time.sleep(1.5)  # the first paint
                shot = os.path.join(SCREENSHOTS, "installed-package-window.png")
                os.makedirs(SCREENSHOTS, exist_ok=True)
                subprocess.run(["import", "-window", "root", shot], env=env, check=True, timeout=30)
                self.assertGreater(os.path.getsize(shot), 10_000)
                print("screenshot:", shot)
            finally:
                window.send_signal(signal.SIGINT)
                try:
                    window.communicate(timeout=20)
                except subprocess.TimeoutExpired:
                    window.kill()
                    window.communicate()
            self.assertEqual(window.returncode, 0)
        finally:
            xvfb.terminate()
            xvfb.wait()

    def test_install_run_and_remove_leave_nothing_behind(self):
        self.apt("install", "--no-install-recommends", os.path.abspath(DEB))
        self.addCleanup(subprocess.run, ["apt-get", "-y", "-q", "purge", "merovane-importer"],
                        capture_output=True, env=self.env)
        files = subprocess.run(["dpkg-query", "-L", "merovane-importer"], capture_output=True, text=True,
                               check=True).stdout.split()
        self.assertEqual(shutil.which("merovane-import"), "/usr/bin/merovane-import")
        for args in (["--cli", "--help"], ["--check-runtime", "--help"]):
            with self.subTest(args=args):
                result = subprocess.run(["merovane-import", *args], capture_output=True, text=True, env=self.env,
                                        timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("merovane-import", result.stdout)
        entry = "/usr/share/applications/merovane-importer.desktop"
        validated = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((validated.returncode, validated.stdout), (0, ""), validated.stderr)
        self.open_window_and_screenshot()

        self.apt("remove", "merovane-importer")
        # Shared folders (/usr/share/man and the like) stay; every file, link and folder of the package's own goes.
        own = ("/usr/lib/merovane-importer", "/usr/share/doc/merovane-importer")
        left = [f for f in files if os.path.lexists(f) and (
            not os.path.isdir(f) or os.path.islink(f) or any(f == o or f.startswith(o + "/") for o in own))]
        self.assertEqual(left, [])


if __name__ == "__main__":
    DEB = sys.argv[1]
    if sys.argv[2] == "served-inner":
        served_inner(sys.argv[3])
        sys.exit(0)
    which = {"unpacked": UnpackedPackage, "installed": InstalledPackage}[sys.argv[2]]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(which)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
