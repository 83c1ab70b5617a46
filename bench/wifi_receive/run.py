#!/usr/bin/env python3
"""The E2 Wi-Fi receiver over loopback against a plain socket-to-file copy that also hashes.

    bench/wifi_receive/run.py [--size-mib 4096] [--parallel 8] [--parallel-mib 256]

Builds nothing: run scripts/build first (the receiver host is build/tests/e2e/e2_wifi/e2_wifi_receiver_host).
Reference: socat from a listening socket into `tee FILE | sha256sum`, then the file forced to disk with sync —
the same work the receiver does (write, hash, flush), without its protocol. Prints throughput of both, their
ratio (goal ≥ 0.9), the receiver's peak RSS (goal < 32 MiB while receiving the large file), and the throughput of
files received in parallel. Figures only; nothing is asserted.
"""

import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from e2_wifi import support  # noqa: E402

PIECE = 1 << 20
BLOCK = os.urandom(PIECE)
PATHS = ["Audio/audio.mp4", "Camera0/video.mp4", "Camera1/video.mp4", "Sensors/accel.csv", "Sensors/gyro.csv",
         "Sensors/mag.csv", "Audio/metainfo.csv", "Camera0/metainfo.csv"]


def body_digest(size):
    digest = hashlib.sha256()
    for _ in range(size // PIECE):
        digest.update(BLOCK)
    return digest.hexdigest()


def stream(sock, size):
    view = memoryview(BLOCK)
    for _ in range(size // PIECE):
        sock.sendall(view)


def reference(size, workdir):
    port = free_port()
    target = os.path.join(workdir, "reference.bin")
    sink = subprocess.Popen(["socat", "-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                             "SYSTEM:tee %s | sha256sum && sync %s" % (target, target)],
                            stdout=subprocess.PIPE, text=True)
    for _ in range(100):
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            break
        except ConnectionRefusedError:
            time.sleep(0.05)
    start = time.monotonic()
    stream(sock, size)
    sock.close()
    out = sink.communicate()[0]
    elapsed = time.monotonic() - start
    os.unlink(target)
    return elapsed, out.split()[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def receive(port, name, rel, size, digest):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(("MEROVANE-E2-FILE 1\n%s\n%s\n%s\n%d\n%s\n\n" % (support.TOKEN, name, rel, size, digest)).encode())
    stream(sock, size)
    sock.shutdown(socket.SHUT_WR)
    answer = sock.makefile("rb").readline().decode().strip()
    sock.close()
    return answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=4096)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--parallel-mib", type=int, default=256)
    args = parser.parse_args()
    os.environ.setdefault("MEROVANE_WIFI_RECEIVER_HOST",
                          os.path.join(ROOT, "build", "tests", "e2e", "e2_wifi", "e2_wifi_receiver_host"))
    size = args.size_mib * PIECE
    digest = body_digest(size)
    with tempfile.TemporaryDirectory(prefix="wifi-bench-", dir=os.environ.get("BENCH_DIR")) as workdir:
        ref_time, ref_digest = reference(size, workdir)
        assert ref_digest == digest, "reference sink hashed other bytes"

        host = support.ReceiverHost(workdir)
        try:
            before = host.status()
            start = time.monotonic()
            answer = receive(host.port, "20240501_093015", "Camera0/video.mp4", size, digest)
            rx_time = time.monotonic() - start
            after = host.status()
            assert answer == "PC_FILE_VERIFIED " + digest, answer
            shutil.rmtree(os.path.join(host.staging, "20240501_093015"))

            small = args.parallel_mib * PIECE
            small_digest = body_digest(small)
            answers = [None] * args.parallel

            def one(i):
                answers[i] = receive(host.port, "20240502_093015", PATHS[i % len(PATHS)], small, small_digest)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(args.parallel)]
            start = time.monotonic()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            par_time = time.monotonic() - start
            assert all(a == "PC_FILE_VERIFIED " + small_digest for a in answers), answers
            final = host.status()
        finally:
            host.stop()

    mib = size / PIECE
    print("one %d MiB file over loopback" % mib)
    print("  reference (socat | tee | sha256sum, sync): %7.1f MiB/s" % (mib / ref_time))
    print("  receiver:                                   %7.1f MiB/s" % (mib / rx_time))
    print("  ratio receiver / reference:                 %7.2f  (goal >= 0.9)" % (ref_time / rx_time))
    print("  receiver RSS before %.1f MiB, peak while receiving %.1f MiB  (goal < 32 MiB)" % (
        before["rss_kib"] / 1024, after["peak_rss_kib"] / 1024))
    print("%d files of %d MiB in parallel: %.1f MiB/s in all; peak RSS %.1f MiB" % (
        args.parallel, args.parallel_mib, args.parallel * args.parallel_mib / par_time, final["peak_rss_kib"] / 1024))


if __name__ == "__main__":
    main()
