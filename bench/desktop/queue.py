#!/usr/bin/env python3
"""Approvals that queue: 2×N recordings of S MiB (default 20 of 64 MiB each side) on emulated glasses, the
local service over HTTPS as the service and Drive. Builds and runs build/bench/bench_desktop_queue under Xvfb,
which approves the first N one at a time (the reference: the sum of those single uploads, each until the recording is
on Drive and retired) and the other N as fast as a person clicks, and prints the time until all of those are on
Drive and retired against the sum. Run it inside a private network namespace when other tests use port 5037:
    unshare -rn bash -c 'ip link set lo up && python3 bench/desktop/queue.py [--count 20] [--size-mib 64]'"""
import argparse
import os
import sys

from world import build_benchmark, desktop_world, run_under_xvfb


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=20, help="recordings on each side")
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--click-ms", type=int, default=500, help="pause between one confirmed approval and the next click")
    parser.add_argument("--program", help="the benchmark program (default: this checkout's, built first)")
    args = parser.parse_args()
    if args.program is None:
        args.program = build_benchmark("bench_desktop_queue")
    with desktop_world("merovane-bench-queue-") as (work, emulator, env):
        emulator.call("plug", kind="darida", serial="BENCH-GLASSES", packages=["io.merovane.darida"])
        for i in range(2 * args.count):
            created = "2026-09-10T%02d:%02d:00.000Z" % (i // 60, i % 60)
            emulator.call("add_darida_recording", device="BENCH-GLASSES", created_at=created,
                          sizes={"rgb.mp4": args.size_mib << 20})
        print("recordings: %d + %d with rgb.mp4 of %d MiB, %d ms between clicks"
              % (args.count, args.count, args.size_mib, args.click_ms), flush=True)
        return run_under_xvfb("1280x760", [args.program, os.path.join(work, "home"), str(args.count),
                                           str(args.click_ms)], env)


if __name__ == "__main__":
    sys.exit(main())
