#!/usr/bin/env python3
"""Import benchmark: one Darida recording of about 2 GiB through the emulated ADB server, imported by the real
program (`--cli`), against the plain reference of the same run: `adb pull` of the same four files followed by
`sha256sum` of them. Prints both times, the ratio (goal: within 1.15x) and the program's peak memory.

usage: bench/import/run.py [PROGRAM] [--size-mib N]
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "adb_emulator"))

from emulator import Emulator  # noqa: E402

ADB = shutil.which("adb") or "/usr/bin/adb"
FILES = ("rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json")


def timed(command, env):
    start = time.monotonic()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)
    try:
        pid = os.spawnvpe(os.P_NOWAIT, command[0], command, env)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed" % command[0])
    return elapsed, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?", default=os.path.join(ROOT, "build", "src", "app", "merovane-import"))
    parser.add_argument("--size-mib", type=int, default=2048)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="merovane-bench-import-")
    env = dict(os.environ, HOME=work)
    emulator = Emulator(os.path.join(work, "emulator"), port=5037)
    emulator.start()
    try:
        emulator.call("plug", kind="darida", serial="BENCH1", packages=["io.merovane.darida"])
        rec = emulator.call("add_darida_recording", device="BENCH1",
                            sizes={"rgb.mp4": args.size_mib * 1024 * 1024})
        tid = str(emulator.call("devices")["devices"][0]["transport_id"])

        reference_dir = os.path.join(work, "reference")
        os.makedirs(reference_dir)

        def reference():
            start = time.monotonic()
            for name in FILES:
                subprocess.run([ADB, "-H", "127.0.0.1", "-P", "5037", "-t", tid, "pull", rec["path"] + "/" + name,
                                os.path.join(reference_dir, name)], check=True, capture_output=True, env=env)
            subprocess.run(["sha256sum"] + [os.path.join(reference_dir, n) for n in FILES], check=True,
                           capture_output=True)
            return time.monotonic() - start

        def program(run):
            output = os.path.join(work, "out-%d" % run, "Darida")
            elapsed, rss = timed([args.program, "--cli", "--output", output, "--adb", ADB], env)
            shutil.rmtree(os.path.dirname(output))
            return elapsed, rss

        # Alternate the two so page-cache and machine load affect both alike; keep the best of three each.
        ref_times, prog_times, peak = [], [], 0
        for run in range(3):
            ref_times.append(reference())
            for name in FILES:
                os.unlink(os.path.join(reference_dir, name))
            elapsed, rss = program(run)
            prog_times.append(elapsed)
            peak = max(peak, rss)
            # The program wrote the unit id into the device metadata on its first run; later runs import anew
            # because each uses a fresh output folder.
        start = time.monotonic()
        subprocess.run([ADB, "-H", "127.0.0.1", "-P", "5037", "-t", tid, "shell",
                        "sha256sum " + " ".join(rec["path"] + "/" + n for n in FILES)], check=True,
                       capture_output=True, env=env)
        device_hash = time.monotonic() - start
        size = os.path.getsize(emulator.call("device_root", device="BENCH1")["root"] + rec["path"] + "/rgb.mp4")
        print("import of a %.2f GiB recording: adb pull + sha256sum %.2f s, merovane-import %.2f s, ratio %.3f "
              "(goal <= 1.15)" % (size / 2**30, min(ref_times), min(prog_times), min(prog_times) / min(ref_times)))
        print("of which the emulated device's own sha256sum (work the reference does not do): %.2f s; "
              "ratio against pull + sha256sum + device hash: %.3f"
              % (device_hash, min(prog_times) / (min(ref_times) + device_hash)))
        print("peak RSS of merovane-import (with its adb children): %.1f MiB" % (peak / 1024))
    finally:
        emulator.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
