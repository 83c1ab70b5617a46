#!/usr/bin/env python3
"""The E2's Wi-Fi side for the desktop tests: builds one E2 recording with the emulator's builder and pushes it
to the receiver with the sender stand-in, as the E2 does after a recording ends.
Usage: wifi_push.py PORT TOKEN WORKDIR NAME SERIAL EXPOSURE_NS"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "adb_emulator"))
from emulator import builders  # noqa: E402

port, token, workdir, name, serial, exposure_ns = sys.argv[1:7]
folder = os.path.join(workdir, name)
builders.build_e2(folder, name, serial, int(exposure_ns))
sys.exit(subprocess.call([sys.executable, os.path.join(FIXTURES, "e2_wifi_sender", "sender.py"), "push",
                          "--port", port, "--token", token, folder, name]))
