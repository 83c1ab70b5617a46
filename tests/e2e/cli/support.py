"""Runs the built merovane-import against the emulated ADB server on 127.0.0.1:5037."""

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
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "adb_emulator"))

from emulator import Emulator  # noqa: E402

PROGRAM = os.environ.get("MEROVANE_IMPORT", os.path.join(REPO, "build", "src", "app", "merovane-import"))
ADB = shutil.which("adb") or "/usr/bin/adb"
PACKAGE = "io.merovane.darida"
ROOT = "/sdcard/Android/data/%s/files/recordings" % PACKAGE
# With MEROVANE_E2E_LEGACY_SHELL set, every device is plugged as an adbd without shell_v2 whose shell runs on a
# terminal: exit statuses are lost, stderr is merged into stdout and lines end in CR LF.
LEGACY_SHELL = bool(os.environ.get("MEROVANE_E2E_LEGACY_SHELL"))
CONNECT_MESSAGE = ("端末の電源を入れ、データ通信に対応したUSB-Cケーブルで1台だけつないでください。\n"
                   "つなぎ直したら、もう一度「端末を再確認」を押してください。")


class CliTest(unittest.TestCase):
    """One emulator per test on the real port, a private temp folder as HOME, and the program."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="merovane-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.emu = Emulator(os.path.join(self.tmp, "emulator"), port=5037)
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.output = os.path.join(self.tmp, "pc", "Darida")
        self.env = dict(os.environ, HOME=self.home, LC_ALL="C.UTF-8")
        for name in ("ANDROID_SERIAL", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS", "ANDROID_ADB_SERVER_PORT"):
            self.env.pop(name, None)

    # -------------------------------------------------------------- emulator

    def call(self, verb, **args):
        return self.emu.call(verb, **args)

    def glasses(self, serial="G1", packages=(PACKAGE,)):
        shell = {"features": [], "legacy_pty": True} if LEGACY_SHELL else {}
        self.call("plug", kind="darida", serial=serial, packages=list(packages), **shell)
        return serial

    def recording(self, device="G1", **args):
        return self.call("add_darida_recording", device=device, **args)

    def device_bytes(self, path, device="G1"):
        root = self.call("device_root", device=device)["root"]
        with open(root + path, "rb") as fh:
            return fh.read()

    # --------------------------------------------------------------- program

    def cli_args(self, *args, output=None):
        return [PROGRAM, "--cli", "--output", output or self.output, "--adb", ADB] + list(args)

    def run_cli(self, *args, output=None, timeout=300):
        return subprocess.run(self.cli_args(*args, output=output), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, env=self.env, timeout=timeout)

    def start_cli(self, *args, output=None):
        return subprocess.Popen(self.cli_args(*args, output=output), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, stdin=subprocess.DEVNULL, env=self.env)

    def wait_for_line(self, process, text, timeout=60):
        """Reads the program's output until a line containing `text`; returns the lines read."""
        lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(line)
            if text in line:
                return lines
        self.fail("no line with %r: %r" % (text, lines))

    def published(self, output=None):
        folder = output or self.output
        return sorted(n for n in os.listdir(folder)) if os.path.isdir(folder) else []

    def staging_entries(self, output=None):
        folder = output or self.output
        staging = os.path.join(os.path.dirname(folder), "." + os.path.basename(folder) + "-importing")
        return sorted(n for n in os.listdir(staging) if n != "import.lock") if os.path.isdir(staging) else []

    def totals(self, result):
        lines = [l for l in result.stdout.splitlines() if l.startswith("新規 ")]
        self.assertEqual(len(lines), 1, result.stdout + result.stderr)
        return lines[0]
