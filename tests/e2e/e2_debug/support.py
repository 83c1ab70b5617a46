"""Runs `merovane-import --e2-debug` against a fresh emulated ADB server on 127.0.0.1:5037, as a technician would:
a private HOME and temporary folder (so anything the program leaves on the PC shows), the real adb client."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "adb_emulator"))

from emulator import Emulator  # noqa: E402

PROGRAM = os.environ.get("MEROVANE_IMPORT", os.path.join(REPO, "build", "src", "app", "merovane-import"))
ADB = shutil.which("adb") or "/usr/bin/adb"
SERIAL = "E2SN0001"
CARD = "/customer/sd"
INSPECTION = ["sd-storage", "device-identity", "processes", "startup-files", "recordings", "calibration",
              "pending-deletions"]
SCENARIOS = ["missing", "empty", "unknown", "interrupted-import", "interrupted-delete"]
EXERCISES = ["real-recording-transfer"] + SCENARIOS
# Shell words that change a card; none may reach a card the debugger must not write to.
WRITING_WORDS = ("mkdir", "mv ", "rm ", "rmdir", "> ", "date -u -s", "hwclock -w", "touch ")


class DebugRun(unittest.TestCase):
    """One fresh emulator per test, a private HOME and TMPDIR, and the program."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="merovane-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.emu = Emulator(os.path.join(self.tmp, "emulator"), port=5037)
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.home = os.path.join(self.tmp, "home")
        self.pc_tmp = os.path.join(self.tmp, "pc-tmp")
        os.makedirs(self.home)
        os.makedirs(self.pc_tmp)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.pc_tmp, LC_ALL="C.UTF-8")
        for name in ("ANDROID_SERIAL", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS", "ANDROID_ADB_SERVER_PORT",
                     "XDG_STATE_HOME", "MEROVANE_ADB"):
            self.env.pop(name, None)

    # -------------------------------------------------------------- emulator

    def e2(self, serial=SERIAL):
        self.emu.call("plug", kind="e2", serial=serial)
        return serial

    def recording(self, **args):
        return self.emu.call("add_e2_recording", device=SERIAL, **args)

    def card(self, device=SERIAL):
        """Every entry below the card with its bytes' SHA-256 (files) and modification time, the card's own
        folder excepted (its time changes whenever an entry comes or goes)."""
        root = self.emu.call("device_root", device=device)["root"] + CARD
        entries = {}
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(folder, name)
                stat = os.lstat(path)
                digest = None
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as fh:
                        digest = hashlib.sha256(fh.read()).hexdigest()
                entries[os.path.relpath(path, root)] = (digest, stat.st_mtime_ns, stat.st_mode)
        return entries

    def card_names(self):
        return sorted(name for name in self.card() if "/" not in name)

    def shell_history(self):
        return [entry["text"] for entry in self.emu.call("history", device=SERIAL)["entries"]
                if entry["kind"] == "shell"]

    def pushes(self):
        return [entry for entry in self.emu.call("history", device=SERIAL)["entries"] if entry["kind"] == "push"]

    # --------------------------------------------------------------- program

    def debug(self, *args, timeout=900):
        return subprocess.run([PROGRAM, "--e2-debug", "--adb", ADB] + list(args), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, env=self.env, timeout=timeout)

    def report_of(self, run):
        self.assertTrue(run.stdout.endswith("}\n"), run.stdout + run.stderr)
        return json.loads(run.stdout)

    def checks(self, report):
        return {check["name"]: check for check in report["checks"]}

    def statuses(self, report):
        return [(check["name"], check["status"]) for check in report["checks"]]

    def assert_nothing_left_on_pc(self):
        self.assertEqual(os.listdir(self.pc_tmp), [])
        # The adb client keeps its own key folder in HOME; nothing else may appear.
        self.assertEqual([name for name in os.listdir(self.home) if name != ".android"], [])

    def assert_no_debugger_data_on_card(self):
        left = [name for name in self.card_names()
                if name.startswith(("20990101_", ".merovane-debugger-", ".e2-"))]
        self.assertEqual(left, [])
