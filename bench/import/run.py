#!/usr/bin/env python3
"""Import benchmark: one Darida recording of about 2 GiB through the emulated ADB server, imported by the real
program (`--cli`), against two references of the same run, every side timed as whole processes: the floor of a
verified copy, `adb pull` of the same four files plus the device's own hash of them (`adb shell sha256sum` on the
emulated device), which the program needs anyway to know what it copied; and the plain PC-side reference, the
same pull followed by `sha256sum` of the copies on the PC. Prints every time, the ratios (goal: within 1.25x of
the floor) and the program's peak memory. The three sides take turns, three rounds; every round, the best and the
median of each side are printed.

usage: bench/import/run.py [PROGRAM] [--size-mib N]
"""

import argparse
import os
import resource
import shutil
import statistics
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

        def adb(*words):
            return [ADB, "-H", "127.0.0.1", "-P", "5037", "-t", tid, *words]

        def run(command):
            start = time.monotonic()
            subprocess.run(command, check=True, capture_output=True, env=env)
            return time.monotonic() - start

        def pull():
            return sum(run(adb("pull", rec["path"] + "/" + name, os.path.join(reference_dir, name)))
                       for name in FILES)

        def pc_hash():
            seconds = run(["sha256sum"] + [os.path.join(reference_dir, n) for n in FILES])
            for name in FILES:
                os.unlink(os.path.join(reference_dir, name))
            return seconds

        def device_hash():
            return run(adb("shell", "sha256sum " + " ".join(rec["path"] + "/" + n for n in FILES)))

        def program(number):
            output = os.path.join(work, "out-%d" % number, "Darida")
            elapsed, rss = timed([args.program, "--cli", "--output", output, "--adb", ADB], env)
            shutil.rmtree(os.path.dirname(output))
            return elapsed, rss

        # The sides take turns so page-cache and machine load affect them alike; the best of three each.
        pulls, pc_hashes, device_hashes, prog_times, peak = [], [], [], [], 0
        for number in range(3):
            pulls.append(pull())
            pc_hashes.append(pc_hash())
            device_hashes.append(device_hash())
            elapsed, rss = program(number)
            prog_times.append(elapsed)
            peak = max(peak, rss)
            # The program wrote the unit id into the device metadata on its first run; later runs import anew
            # because each uses a fresh output folder.
        size = os.path.getsize(emulator.call("device_root", device="BENCH1")["root"] + rec["path"] + "/rgb.mp4")
        floors = [p + h for p, h in zip(pulls, device_hashes)]
        print("rounds (seconds): " + "; ".join(
            "pull %.2f + device hash %.2f = floor %.2f, PC hash %.2f, merovane-import %.2f"
            % (p, d, p + d, h, o) for p, d, h, o in zip(pulls, device_hashes, pc_hashes, prog_times)))
        print("median: floor %.2f s, merovane-import %.2f s, ratio %.3f"
              % (statistics.median(floors), statistics.median(prog_times),
                 statistics.median(prog_times) / statistics.median(floors)))
        ours = min(prog_times)
        floor = min(pulls) + min(device_hashes)
        pc_reference = min(p + h for p, h in zip(pulls, pc_hashes))
        print("import of a %.2f GiB recording: adb pull %.2f s, the device's sha256sum %.2f s, the PC's sha256sum "
              "%.2f s; merovane-import %.2f s"
              % (size / 2**30, min(pulls), min(device_hashes), min(pc_hashes), ours))
        print("against the floor (pull + the device's own hash, %.2f s): ratio %.3f (goal <= 1.25)"
              % (floor, ours / floor))
        print("against pull + the PC's sha256sum (%.2f s): ratio %.3f" % (pc_reference, ours / pc_reference))
        print("peak RSS of merovane-import (with its adb children): %.1f MiB" % (peak / 1024))
    finally:
        emulator.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
