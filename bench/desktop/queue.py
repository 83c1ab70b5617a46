#!/usr/bin/env python3
"""Approvals that queue: 2×N recordings of S MiB (default 20 of 64 MiB each side) on emulated glasses, the
local service over HTTPS as the service and Drive. Runs build/bench/bench_desktop_queue under Xvfb, which
approves the first N one at a time (the reference: the sum of those single uploads, each until the recording is
on Drive and retired) and the other N as fast as a person clicks, and prints the time until all of those are on
Drive and retired against the sum. Run it inside a private network namespace when other tests use port 5037:
    unshare -rn bash -c 'ip link set lo up && python3 bench/desktop/queue.py [--count 20] [--size-mib 64]'"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "adb_emulator"))
from emulator import Emulator  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=20, help="recordings on each side")
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--click-ms", type=int, default=500, help="pause between one confirmed approval and the next click")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "bench", "bench_desktop_queue"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="merovane-bench-queue-")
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
        for i in range(2 * args.count):
            created = "2026-09-10T%02d:%02d:00.000Z" % (i // 60, i % 60)
            emulator.call("add_darida_recording", device="BENCH-GLASSES", created_at=created,
                          sizes={"rgb.mp4": args.size_mib << 20})
        env = dict(os.environ, MEROVANE_API_ORIGIN=info["https_origin"], MEROVANE_TEST_CA_BUNDLE=info["ca_cert"],
                   MEROVANE_TEST_DRIVE_UPLOAD_HOST=info["upload_host"], MEROVANE_ADB="/usr/bin/adb",
                   BROWSER=os.path.join(ROOT, "tests", "gui", "browser_standin.py"))
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("DEFAULT_BROWSER", None)
        print("recordings: %d + %d with rgb.mp4 of %d MiB, %d ms between clicks"
              % (args.count, args.count, args.size_mib, args.click_ms), flush=True)
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1280x760x24", args.program,
                                os.path.join(work, "home"), str(args.count), str(args.click_ms)], env=env)
    finally:
        service.terminate()
        service.wait(timeout=20)
        emulator.stop()
        shutil.rmtree(work, ignore_errors=True)  # gigabytes of recordings on the device, the PC and Drive


if __name__ == "__main__":
    sys.exit(main())
