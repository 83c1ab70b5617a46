"""A PC where no ADB server runs: the program's own client must start one."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from cli.support import ADB, CONNECT_MESSAGE, PROGRAM

# Runs inside a fresh user and network namespace, so nothing can be listening on 127.0.0.1:5037 beforehand and
# the server the client starts lives and dies with this test, whatever else runs on the machine.
DRIVER = r"""
import json, socket, subprocess, sys, time

def answers():
    try:
        with socket.create_connection(("127.0.0.1", 5037), timeout=5) as sock:
            sock.sendall(b"000chost:version")
            return sock.recv(4) == b"OKAY"
    except OSError:
        return False

adb, program, output = sys.argv[1:4]
report = {"before": answers()}
run = subprocess.run([program, "--cli", "--output", output, "--adb", adb], capture_output=True, text=True,
                     stdin=subprocess.DEVNULL, timeout=120)
report.update(status=run.returncode, stdout=run.stdout, stderr=run.stderr, after=answers())
subprocess.run([adb, "-P", "5037", "kill-server"], capture_output=True, timeout=30)
deadline = time.monotonic() + 10
while answers() and time.monotonic() < deadline:
    time.sleep(0.1)
report["killed"] = not answers()
print(json.dumps(report))
"""


class StartFromNothing(unittest.TestCase):
    def test_the_real_client_starts_a_real_server_and_only_the_missing_device_fails(self):
        tmp = tempfile.mkdtemp(prefix="merovane-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
        output = os.path.join(tmp, "pc", "Darida")
        script = 'ip link set lo up && exec "$@"'
        run = subprocess.run(["unshare", "-r", "-n", "sh", "-c", script, "sh", sys.executable, "-c", DRIVER,
                              ADB, PROGRAM, output], capture_output=True, text=True, env=env, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        report = json.loads(run.stdout)
        self.assertFalse(report["before"])
        self.assertTrue(report["after"], report)  # the program's client left a server listening
        self.assertEqual(report["status"], 1, report)
        self.assertEqual(report["stderr"].strip(), CONNECT_MESSAGE)
        self.assertTrue(report["killed"])
        self.assertFalse(os.path.exists(output))
