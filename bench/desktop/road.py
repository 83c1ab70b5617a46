#!/usr/bin/env python3
"""Responsiveness of the window during the import and the upload of one big Darida recording (default 1 GiB),
with the real adb client against the emulated glasses and the local service over HTTPS. Runs
build/bench/bench_desktop_road under Xvfb, which prints the longest UI-thread stall of each phase against the
idle window's. Run it inside a private network namespace when other tests use port 5037:
    unshare -rn bash -c 'ip link set lo up && python3 bench/desktop/road.py [--size-mib 1024] [--trace]'"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "adb_emulator"))
from emulator import Emulator  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--trace", action="store_true", help="print every stall over 40 ms and every window shown")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "bench", "bench_desktop_road"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="merovane-bench-road-")
    ready = os.path.join(work, "service.ready")
    service = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fixtures", "local_service", "localsvc.py"),
                                "serve", "--workdir", os.path.join(work, "service"), "--ready-file", ready])
    emulator = Emulator(os.path.join(work, "emulator"), port=5037)
    emulator.start()
    try:
        while not os.path.exists(ready):
            time.sleep(0.1)
        with open(ready, encoding="utf-8") as f:
            info = json.load(f)
        emulator.call("plug", kind="darida", serial="BENCH-GLASSES", packages=["io.merovane.darida"])
        emulator.call("add_darida_recording", device="BENCH-GLASSES", sizes={"rgb.mp4": args.size_mib << 20})
        env = dict(os.environ, MEROVANE_API_ORIGIN=info["https_origin"], MEROVANE_TEST_CA_BUNDLE=info["ca_cert"],
                   MEROVANE_TEST_DRIVE_UPLOAD_HOST=info["upload_host"], MEROVANE_ADB="/usr/bin/adb",
                   BROWSER=os.path.join(ROOT, "tests", "gui", "browser_standin.py"))
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("DEFAULT_BROWSER", None)
        print("recording: rgb.mp4 of %d MiB" % args.size_mib, flush=True)
        # The X server picks its own display number, so the bench never races another display on the machine.
        return subprocess.call([os.path.join(ROOT, "tests", "support", "with_xvfb.sh"), "1280x760", args.program,
                                os.path.join(work, "home")] + (["--trace"] if args.trace else []), env=env)
    finally:
        service.terminate()
        service.wait(timeout=20)
        emulator.stop()


if __name__ == "__main__":
    sys.exit(main())
