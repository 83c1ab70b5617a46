#!/usr/bin/env python3
"""Upload benchmark: a recording of about 2 GiB sent to the local service over HTTPS on loopback by the program's
uploader, against curl sending the same file in the same 8 MiB chunks to the same resumable endpoint in the same
run. Prints both times, the throughput ratio (goal >= 0.9) and the uploader's peak memory (goal < 64 MiB).

usage: bench/upload/run.py [BUILD_DIR] [--size-mib N]
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHUNK = 8 * 1024 * 1024
UNIT = "unit_local_20260910T185832079Z_BENCHAAA"
FILES = ("rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json")


def make_recording(folder, size):
    os.makedirs(folder)
    block = os.urandom(CHUNK)
    with open(os.path.join(folder, "rgb.mp4"), "wb") as fh:
        left = size
        while left > 0:
            fh.write(block[:min(left, CHUNK)])
            left -= CHUNK
    for name, data in (("frames.jsonl", b'{"f":1}\n' * 1000), ("imu.jsonl", b'{"i":1}\n' * 1000)):
        with open(os.path.join(folder, name), "wb") as fh:
            fh.write(data)
    meta = {"schema": "merovane.darida.raw.v1", "created_at": "2026-09-10T18:58:32.079Z", "files": list(FILES),
            "unit_id": UNIT, "site_id": "local"}
    with open(os.path.join(folder, "metadata.json"), "w", encoding="utf-8") as fh:
        fh.write(json.dumps(meta, indent=2, ensure_ascii=False) + "\n")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 22), b""):
            digest.update(block)
    return digest.hexdigest()


class Service:
    def __init__(self, work):
        self.ready_file = os.path.join(work, "ready.json")
        self.process = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/fixtures/local_service/localsvc.py"),
                                         "serve", "--workdir", os.path.join(work, "svc"), "--ready-file",
                                         self.ready_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not os.path.exists(self.ready_file):
            time.sleep(0.1)
        with open(self.ready_file) as fh:
            self.ready = json.load(fh)
        self.tls = ssl.create_default_context(cafile=self.ready["ca_cert"])

    def control(self, verb, body=None):
        request = urllib.request.Request(self.ready["control_url"] + verb, data=json.dumps(body or {}).encode(),
                                         method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request) as answer:
            return json.load(answer)

    def api(self, token, path, body):
        request = urllib.request.Request(self.ready["https_origin"] + path, data=json.dumps(body).encode(),
                                         method="POST", headers={"Content-Type": "application/json",
                                                                 "Authorization": "Bearer " + token,
                                                                 "X-Merovane-Site-Id": "local"})
        with urllib.request.urlopen(request, context=self.tls) as answer:
            return json.load(answer)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def reference_upload(service, folder):
    """Approval and preparation by hand, then one curl per 8 MiB chunk with the matching Content-Range."""
    token = service.control("issue-token")["token"]
    files = {name: {"size": os.path.getsize(os.path.join(folder, name)), "sha256": sha256(os.path.join(folder, name))}
             for name in FILES}
    listing = [{"path": p, "bytes": files[p]["size"], "sha256": files[p]["sha256"]} for p in sorted(files)]
    digest = hashlib.sha256(json.dumps({"unit_id": UNIT, "files": listing}, sort_keys=True, separators=(",", ":"),
                                       ensure_ascii=False).encode()).hexdigest()
    approval = service.api(token, "/api/v1/approval-requests", {"unitId": UNIT, "filesSha256": digest, "files": listing})
    event = service.api(token, "/api/v1/approval-requests/%s/desktop-complete" % approval["approvalId"], {})
    prepared = service.api(token, "/api/v1/drive-uploads", {"unitId": UNIT, "filesSha256": digest,
                                                            "approvalEventId": event["approvalEventId"],
                                                            "files": listing})
    start = time.monotonic()
    for entry in prepared["files"]:
        path = os.path.join(folder, entry["path"])
        size = os.path.getsize(path)
        with open(path, "rb") as fh:
            offset = 0
            while offset < size:
                data = fh.read(CHUNK)
                subprocess.run(["curl", "-sS", "-o", "/dev/null", "--cacert", service.ready["ca_cert"], "-X", "PUT",
                                "-H", "Content-Range: bytes %d-%d/%d" % (offset, offset + len(data) - 1, size),
                                "-H", "Expect:", "--data-binary", "@-", entry["uploadUrl"]], input=data, check=True)
                offset += len(data)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--size-mib", type=int, default=2048)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="merovane-bench-upload-")
    service = None
    try:
        folder = os.path.join(work, "library", UNIT)
        make_recording(folder, args.size_mib * 1024 * 1024)
        service = Service(work)
        reference = reference_upload(service, folder)
        service.control("reset")
        token = service.control("issue-token")["token"]
        env = dict(os.environ, MEROVANE_TEST_DRIVE_UPLOAD_HOST=service.ready["upload_host"])
        out = subprocess.run([os.path.join(args.build, "bench", "bench_upload"), service.ready["https_origin"],
                              service.ready["ca_cert"], token, folder, os.path.join(work, "journals")],
                             capture_output=True, text=True, env=env, check=True).stdout.split()
        ours, rss_kib = float(out[0]), int(out[1])
        size = sum(os.path.getsize(os.path.join(folder, n)) for n in FILES)
        print("upload of %.2f GiB to the local service: curl chunks %.2f s, uploader %.2f s, throughput ratio %.3f "
              "(goal >= 0.9)" % (size / 2**30, reference, ours, reference / ours))
        print("uploader peak RSS: %.1f MiB (goal < 64 MiB)" % (rss_kib / 1024))
    finally:
        if service:
            service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
