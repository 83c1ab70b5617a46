"""The receiver under load: 64 clients at once, half stalling mid-body, half pushing whole recordings."""

import os
import socket
import threading
import time
import unittest

from e2_wifi import support
from e2_wifi.support import TOKEN, sender

GOOD = 32
STALLED = 32
IO_TIMEOUT_MS = 2000


class RetryingSender(sender.Sender):
    """An E2 tries again when the PC closed a connection without answering (it was at its connection cap)."""

    def exchange(self, data, body=(), **knobs):
        body = list(body)
        for attempt in range(20):
            answer = super().exchange(data, body, **knobs)
            if answer:
                return answer
            time.sleep(0.05 * (attempt + 1))
        return ""


def stall(port, name, results, index):
    """Announces a large file, sends part of its body and then stops sending, keeping the connection open.

    Like an E2, it connects again when the PC closed the connection without a word (it was at one of its
    connection limits)."""
    for attempt in range(20):
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        try:
            sock.sendall(("%s\n%s\n%s\nCamera0/video.mp4\n%d\n%s\n\n" % (
                sender.FILE_VERB, TOKEN, name, 64 << 20, "a" * 64)).encode() + b"x" * 65536)
            data = b""
            while not data.endswith(b"\n"):
                piece = sock.recv(100)
                if not piece:
                    break
                data += piece
            results[index] = data.decode().strip()
        except OSError as error:
            results[index] = "error: %s" % error
        finally:
            sock.close()
        if results[index] and not results[index].startswith("error"):
            return
        time.sleep(0.05 * (attempt + 1))


def slow_flood(port, stop, opened, connections=64):
    """Keeps `connections` connections open from another address of this PC (127.0.0.2), each sending one
    byte a second and never a whole line, and opens new ones as the PC closes them; counts them in `opened`."""
    held = []
    while not stop.is_set():
        while len(held) < connections and not stop.is_set():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                sock.bind(("127.0.0.2", 0))
                sock.connect(("127.0.0.1", port))
            except OSError:
                sock.close()
                break
            held.append(sock)
            opened.append(1)
        for sock in list(held):
            try:
                sock.send(b"M")
            except OSError:
                held.remove(sock)
                sock.close()
        stop.wait(1.0)
    for sock in held:
        sock.close()


class WifiReceiverLoadTest(unittest.TestCase):
    def test_stalled_clients_are_dropped_while_good_ones_finish(self):
        work = support.temp_dir(self)
        host = support.ReceiverHost(work, io_timeout_ms=IO_TIMEOUT_MS, linger_ms=200)
        self.addCleanup(host.stop)
        recordings = []
        for i in range(GOOD):
            exposure = support.EXPOSURE_NS + i * 60 * 10**9
            name = support.builders.e2_name(exposure)
            recordings.append((name, support.build_recording(os.path.join(work, "e2"), name, exposure_ns=exposure)))
        baseline = host.status()

        good_results = [None] * GOOD
        stalled_results = [None] * STALLED

        def push(index):
            name, folder = recordings[index]
            good_results[index] = RetryingSender(host.port, TOKEN).push(folder, name)[-1][1]

        # Stalled transfers of other recordings (one of the same file would hold its staging path's lock).
        stalled_names = [support.builders.e2_name(support.EXPOSURE_NS + (1000 + i) * 60 * 10**9)
                         for i in range(STALLED)]
        threads = [threading.Thread(target=stall, args=(host.port, stalled_names[i], stalled_results, i))
                   for i in range(STALLED)]
        threads += [threading.Thread(target=push, args=(i,)) for i in range(GOOD)]
        for thread in threads:
            thread.start()
        samples = []
        while any(thread.is_alive() for thread in threads):
            samples.append(host.status())
            time.sleep(0.05)
        for thread in threads:
            thread.join()

        for i, (name, folder) in enumerate(recordings):
            self.assertEqual(good_results[i], "PC_RECORDING_VERIFIED " + sender.manifest(folder), name)
        self.assertEqual(stalled_results, ["REQUEST_REJECTED"] * STALLED)
        self.assertEqual(len(os.listdir(host.output)), GOOD)
        self.assertEqual(host.leftovers(), [])
        # The stalled transfers left their (empty) recording folders and nothing else.
        self.assertEqual(sorted(os.listdir(host.staging)), sorted(stalled_names))

        # Bounded: one thread per connection at most (the cap), and memory that does not grow with the load.
        peak_threads = max(s["threads"] for s in samples)
        self.assertLessEqual(peak_threads, baseline["threads"] + 64)
        peak_rss = host.status()["peak_rss_kib"]
        print("threads: baseline %d, peak %d; peak RSS %.1f MiB" % (
            baseline["threads"], peak_threads, peak_rss / 1024))
        self.assertLess(peak_rss, 256 * 1024)
        deadline = time.monotonic() + 10
        while host.status()["active"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(host.status()["active"], 0)
        self.assertLessEqual(host.status()["threads"], baseline["threads"])

    def test_a_slow_sender_flood_does_not_keep_a_real_push_out(self):
        # The receiver as deployed: 60-second I/O limit, 64 connections.
        work = support.temp_dir(self)
        host = support.ReceiverHost(work)
        self.addCleanup(host.stop)
        folder = support.build_recording(os.path.join(work, "e2"))
        stop = threading.Event()
        opened = []
        flood = threading.Thread(target=slow_flood, args=(host.port, stop, opened))
        flood.start()
        try:
            time.sleep(2)  # the flood has taken what it can
            log = host.sender().push(folder, support.NAME)
        finally:
            stop.set()
            flood.join()
        self.assertEqual([request for request, answer in log if not answer], [])  # every request answered
        self.assertEqual(log[-1][1], "PC_RECORDING_VERIFIED " + sender.manifest(folder))
        self.assertGreaterEqual(len(opened), 64)  # the flood did connect, and kept connecting

    def test_a_connection_over_the_cap_is_closed_at_once(self):
        work = support.temp_dir(self)
        host = support.ReceiverHost(work, io_timeout_ms=5000, max_connections=2, linger_ms=200)
        self.addCleanup(host.stop)
        held = [socket.create_connection(("127.0.0.1", host.port)) for _ in range(2)]
        for sock in held:
            sock.sendall((sender.FILE_VERB + "\n").encode())  # mid-header
        deadline = time.monotonic() + 5
        while host.status()["active"] < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        threads = host.status()["threads"]
        extra = socket.create_connection(("127.0.0.1", host.port), timeout=5)
        try:
            answer = extra.recv(100)
        except ConnectionResetError:
            answer = b""
        self.assertEqual(answer, b"")  # closed without an answer, long before the held ones time out
        self.assertEqual(host.status()["threads"], threads)
        extra.close()
        for sock in held:
            sock.close()


if __name__ == "__main__":
    unittest.main()
