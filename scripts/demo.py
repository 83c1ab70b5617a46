#!/usr/bin/env python3
"""The demo behind scripts/run: emulated glasses on 127.0.0.1:5037 holding sample recordings, and the real
program importing them with the real adb client into a folder it prints. Nothing real is touched."""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "adb_emulator"))

from emulator import Emulator  # noqa: E402


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="merovane-demo-")
    output = os.path.join(work, "Darida")
    emulator = Emulator(os.path.join(work, "emulated-devices"), port=5037)
    try:
        emulator.start()
    except OSError as error:
        sys.stderr.write("127.0.0.1:5037 を使えません（ADB サーバーが動いていませんか）: %s\n" % error)
        return 1
    try:
        emulator.call("plug", kind="darida", serial="DEMO-GLASSES-01", packages=["io.merovane.darida"])
        for _ in range(2):
            emulator.call("add_darida_recording", device="DEMO-GLASSES-01")
        emulator.call("add_darida_recording", device="DEMO-GLASSES-01", variant="partial")
        print("エミュレートした端末に録画を3件用意しました（うち1件は保存途中）。", flush=True)
        print("$ merovane-import --cli --output %s" % output, flush=True)
        status = subprocess.call([program, "--cli", "--output", output], stdin=subprocess.DEVNULL)
        print("\n取り込み先: %s" % output)
        return status
    finally:
        emulator.stop()


if __name__ == "__main__":
    sys.exit(main())
