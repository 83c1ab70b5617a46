#!/usr/bin/env python3
"""Responsiveness of the window during the import and the upload of one big Darida recording (default 1 GiB),
with the real adb client against the emulated glasses and the local service over HTTPS, and while an E2 pushes
one big recording over Wi-Fi (default 1.5 GiB in Camera0/video.mp4) that the window's receiver stores, hashes
and publishes. Builds and runs build/bench/bench_desktop_road under Xvfb, which prints the longest UI-thread
stall of each phase against the idle window's. Run it inside a private network namespace when other tests use port 5037:
    unshare -rn bash -c 'ip link set lo up && python3 bench/desktop/road.py [--size-mib 1024] [--wifi-mib 1536]
                         [--trace]'"""
import argparse
import json
import os
import secrets
import socket
import sys

from world import ROOT, build_benchmark, desktop_world, run_under_xvfb
from emulator import builders  # noqa: E402  (on the path through world)

WIFI_NAME = "20240501_093015"


def prepare_wifi_push(work, home, size_mib):
    """The receiver's configuration for the local site and an E2 recording to push; gives the push command."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    token = secrets.token_hex(32)
    settings = os.path.join(home, "settings")
    os.makedirs(settings, mode=0o700, exist_ok=True)
    config = os.path.join(settings, "e2-wifi-receiver.json")
    with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
        json.dump({"schema": "merovane.e2-wifi-receiver.v1", "site_id": "local", "port": port, "token": token}, f)
    folder = os.path.join(work, "e2", WIFI_NAME)
    builders.build_e2(folder, WIFI_NAME, "BENCH-E2", 1714555815250999999,
                      sizes={"Camera0/video.mp4": size_mib << 20})
    return [sys.executable, os.path.join(ROOT, "tests", "fixtures", "e2_wifi_sender", "sender.py"), "push",
            "--port", str(port), "--token", token, "--timeout", "1800", folder, WIFI_NAME]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--wifi-mib", type=int, default=1536, help="size of the pushed E2 video; 0: no Wi-Fi push")
    parser.add_argument("--trace", action="store_true", help="print every stall over 40 ms and every window shown")
    parser.add_argument("--program", help="the benchmark program (default: this checkout's, built first)")
    args = parser.parse_args()
    if args.program is None:
        args.program = build_benchmark("bench_desktop_road")
    with desktop_world("merovane-bench-road-") as (work, emulator, env):
        emulator.call("plug", kind="darida", serial="BENCH-GLASSES", packages=["io.merovane.darida"])
        emulator.call("add_darida_recording", device="BENCH-GLASSES", sizes={"rgb.mp4": args.size_mib << 20})
        home = os.path.join(work, "home")
        if args.wifi_mib > 0:
            env["MEROVANE_BENCH_WIFI_PUSH"] = json.dumps(prepare_wifi_push(work, home, args.wifi_mib))
            print("Wi-Fi push: Camera0/video.mp4 of %d MiB" % args.wifi_mib, flush=True)
        print("recording: rgb.mp4 of %d MiB" % args.size_mib, flush=True)
        return run_under_xvfb("1280x760", [args.program, home] + (["--trace"] if args.trace else []), env)


if __name__ == "__main__":
    sys.exit(main())
