#!/usr/bin/env python3
"""Throughput of `adb pull` of a 1 GiB file from the emulated ADB server.

Starts the emulator in this process on a free port, makes a 1 GiB file on a virtual
E2, and times the real adb client pulling it (best and median of --runs). As a
reference measured in the same run, the same bytes are copied from the device tree
to the same destination folder with a plain buffered copy; the ratio shows what
the ADB road costs on top of the disk. The import benchmark is measured against
the adb figure printed here.

    python3 bench/adb_pull/adb_pull_bench.py [--size BYTES] [--runs N] [--tmp DIR]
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fixtures", "adb_emulator"))

from emulator import Emulator  # noqa: E402

MIB = 1024 * 1024


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def plain_copy(src, dst):
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        shutil.copyfileobj(fin, fout, 64 * 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024 * MIB)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tmp", default=None, help="folder for the device tree and the copies")
    parser.add_argument("--adb", default=shutil.which("adb") or "/usr/bin/adb")
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="adb-pull-bench-", dir=args.tmp)
    try:
        with Emulator(os.path.join(tmp, "emu"), port=0) as emu:
            tid = emu.plug(kind="e2", serial="BENCH0001")["transport_id"]
            emu.make_file(device="BENCH0001", path="/customer/sd/bench.bin", size=args.size)
            src = emu.host_path(device="BENCH0001", path="/customer/sd/bench.bin")["host_path"]
            dst = os.path.join(tmp, "pulled.bin")
            command = [args.adb, "-H", "127.0.0.1", "-P", str(emu.adb_port), "-t", str(tid), "pull",
                       "/customer/sd/bench.bin", dst]
            env = {k: v for k, v in os.environ.items() if k not in ("ANDROID_SERIAL", "ADB_SERVER_SOCKET")}

            def pull():
                subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env)

            pulls, copies = [], []
            for _ in range(args.runs):
                for seconds_list, action in ((pulls, pull), (copies, lambda: plain_copy(src, dst))):
                    if os.path.exists(dst):
                        os.unlink(dst)
                    seconds_list.append(timed(action))
                    if os.path.getsize(dst) != args.size:
                        raise SystemExit("copy has the wrong size")
            os.unlink(dst)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    mb = args.size / 1e6
    best_pull, best_copy = min(pulls), min(copies)
    print("adb pull of %d bytes, %d runs" % (args.size, args.runs))
    print("adb pull      : best %8.1f MB/s  median %8.1f MB/s" % (mb / best_pull, mb / statistics.median(pulls)))
    print("plain copy    : best %8.1f MB/s  median %8.1f MB/s" % (mb / best_copy, mb / statistics.median(copies)))
    print("ratio (adb pull time / plain copy time, best): %.2f" % (best_pull / best_copy))
    print("emulator peak RSS: %.1f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))


if __name__ == "__main__":
    main()
