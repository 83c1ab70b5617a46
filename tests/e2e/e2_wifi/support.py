"""Shared pieces of the Wi-Fi receiver tests: the receiver host process, E2 recordings, the local service."""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "e2_wifi_sender"))
sys.path.insert(0, os.path.join(FIXTURES, "adb_emulator"))

import sender  # noqa: E402
from emulator import builders  # noqa: E402

TOKEN = "0123456789abcdef" * 4
SERIAL = "E2SN0001"
EXPOSURE_NS = 1714555815250999999  # 2024-05-01T09:30:15.250Z
NAME = "20240501_093015"
UNIT = "unit_site_demo_20240501T093015250Z_FW39XE2Z"

MESSAGES = {
    "unreadable": "Wi-Fi受信の要求を読み込めません。",
    "auth": "Wi-Fi受信の認証に失敗しました。",
    "verb": "Wi-Fi受信の要求を確認できません。",
    "file_header": "Wi-Fi受信のファイル情報を確認できません。",
    "finish_header": "Wi-Fi受信の録画情報を確認できません。",
    "path": "Wi-Fi受信の録画パスを確認できません。",
    "different": "同じ名前のE2録画が以前の受信内容と異なります。",
    "cut": "E2からのWi-Fi受信が途中で切れました。",
    "body_hash": "E2から受信したファイルのSHA-256が一致しません。",
    "incomplete": "Wi-Fiで受信したE2録画が揃っていません。",
    "manifest": "E2録画の一覧とSHA-256が一致しません。",
}


def build_recording(root, name=NAME, serial=SERIAL, exposure_ns=EXPOSURE_NS, sizes=None):
    folder = os.path.join(root, name)
    builders.build_e2(folder, name, serial, exposure_ns, sizes=sizes)
    return folder


class ReceiverHost:
    """The receiver host executable as a child process."""

    def __init__(self, workdir, site="site_demo", io_timeout_ms=60000, max_connections=64, linger_ms=2000,
                 origin=None, session=None, ca=None):
        self.workdir = workdir
        self.output = os.path.join(workdir, "library")
        self.staging = os.path.join(workdir, "data", ".e2-wifi-receiving")
        self.history = os.path.join(workdir, "settings", "e2-wifi-pc-recordings.json")
        args = [os.environ["MEROVANE_WIFI_RECEIVER_HOST"], "--output", self.output, "--staging", self.staging,
                "--site", site, "--token", TOKEN, "--history", self.history,
                "--io-timeout-ms", str(io_timeout_ms), "--max-connections", str(max_connections),
                "--linger-ms", str(linger_ms)]
        if origin:
            args += ["--origin", origin, "--session", session, "--ca", ca]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.process.stdout.readline() or "{}")
        if "port" not in ready:
            raise RuntimeError("receiver host did not start: %r" % ready)
        self.port = ready["port"]

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def status(self):
        return self.command("status")

    def rejection_count(self):
        return self.status()["rejection_count"]

    def rejections_since(self, count):
        """The rejection messages after the first `count` (the host keeps only the most recent ones)."""
        status = self.status()
        new = status["rejection_count"] - count
        return status["rejections"][len(status["rejections"]) - new:] if new else []

    def mark(self, unit):
        return self.command("mark " + unit)

    def sender(self, **kwargs):
        return sender.Sender(self.port, TOKEN, **kwargs)

    def leftovers(self):
        """Temporary files anywhere below the staging folder."""
        found = []
        for dirpath, _, files in os.walk(self.staging):
            found += [os.path.join(dirpath, f) for f in files if f.endswith(".receiving")]
        return found

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class LocalService:
    """tests/fixtures/local_service as a child process on ephemeral ports."""

    def __init__(self, workdir):
        self.ready_file = os.path.join(workdir, "ready.json")
        script = os.path.join(FIXTURES, "local_service", "localsvc.py")
        self.script = script
        self.process = subprocess.Popen([sys.executable, script, "serve", "--workdir", os.path.join(workdir, "svc"),
                                         "--ready-file", self.ready_file])
        deadline = time.monotonic() + 120
        while not os.path.exists(self.ready_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("local service did not start")
            time.sleep(0.1)
        with open(self.ready_file) as fh:
            self.ready = json.load(fh)

    def ctl(self, verb, arguments=None):
        out = subprocess.run([sys.executable, self.script, "ctl", "--ready-file", self.ready_file, verb,
                              json.dumps(arguments or {})], check=True, capture_output=True, text=True).stdout
        return json.loads(out)

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


def temp_dir(test):
    holder = tempfile.TemporaryDirectory(prefix="wifi-")
    test.addCleanup(holder.cleanup)
    return holder.name
