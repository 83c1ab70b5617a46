#!/usr/bin/env python3
"""Upload benchmark: a recording of about 2 GiB sent to the local service over HTTPS on loopback by the program's
uploader, against curl side by side in the same run. The reference is the strongest honest one: one curl process
sending the same 8 MiB chunks with the same Content-Range headers over one kept connection (`--next` between the
requests, each chunk read from a file). Beside it, the same with the offset query the uploader asks after every
chunk (the protocol's own cost, told apart from the uploader's), and the upper bound: one curl process sending each
file in one PUT.
Every side is timed as a whole process from the moment its upload sessions are issued; the uploader's process from
its start to its exit (it prepares, sends, re-checks and has the service verify). The uploader also reports where
its time went: hashing the files (as the desktop's upload worker does: once, matched against the approved files
digest, the hashes then handed to the uploader), preparation, sending (of which connection set-up), the local
re-check after the last file, and the service's own verification, which curl does not do and is printed apart.

The CPU seconds of the uploader's process and of the chunked curl are printed too: unlike the times, they hardly
move with other work on a shared machine. With --before BUILD_DIR, the uploader of another build (an earlier commit's) runs in the same run too, on a fresh
service state, and its figures are printed beside this build's.

Goals: sending at least 0.95x the chunked curl's speed; the whole upload no longer than sending plus one local hashing pass
plus the service's verification; peak memory below 64 MiB. With --runs N the pair is run N times (a fresh service
each time) and the spread of every figure is printed.

usage: bench/upload/run.py [BUILD_DIR] [--size-mib N] [--runs N] [--before BUILD_DIR]
Without BUILD_DIR, this checkout's build/ with bench_upload built first; another build folder (BUILD_DIR or the
--before one) must hold it already (`scripts/build bench_upload` in that checkout).
"""

import argparse
import hashlib
import json
import os
import resource
import shutil
import signal
import statistics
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

    def cpu(self):
        """CPU seconds (user + system) the service process has used so far: the receiving end's work, which
        on loopback is what bounds every side's speed."""
        with open("/proc/%d/stat" % self.process.pid) as fh:
            fields = fh.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def approve(service, token, folder):
    """Approval by hand, as the desktop does it before an upload: the event id and the service's file list."""
    files = {name: {"size": os.path.getsize(os.path.join(folder, name)), "sha256": sha256(os.path.join(folder, name))}
             for name in FILES}
    listing = [{"path": p, "bytes": files[p]["size"], "sha256": files[p]["sha256"]} for p in sorted(files)]
    digest = hashlib.sha256(json.dumps({"unit_id": UNIT, "files": listing}, sort_keys=True, separators=(",", ":"),
                                       ensure_ascii=False).encode()).hexdigest()
    approval = service.api(token, "/api/v1/approval-requests", {"unitId": UNIT, "filesSha256": digest, "files": listing})
    event = service.api(token, "/api/v1/approval-requests/%s/desktop-complete" % approval["approvalId"], {})
    return event["approvalEventId"], listing, digest


def prepare_by_hand(service, folder):
    """Approval and preparation by hand, as the desktop does them before an upload: the issued sessions."""
    token = service.control("issue-token")["token"]
    event, listing, digest = approve(service, token, folder)
    return service.api(token, "/api/v1/drive-uploads", {"unitId": UNIT, "filesSha256": digest,
                                                        "approvalEventId": event, "files": listing})["files"]


def child_cpu():
    """CPU seconds (user + system) of the waited-for child processes so far: unlike wall time, hardly moved by
    other work on the machine."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_curl(service, requests):
    """One curl process sending every request over one kept connection (`--next` between them), each body read by
    curl from a file. Returns the process's seconds, the seconds curl reports for connection set-up and its CPU
    seconds."""
    command = ["curl"]
    for number, (url, path, content_range) in enumerate(requests):
        if number:
            command.append("--next")
        command += ["-sS", "--fail", "-o", "/dev/null", "-w", "%{time_appconnect}\\n", "--cacert",
                    service.ready["ca_cert"], "-X", "PUT", "-H", "Expect:", "-T", path]
        if content_range:
            command += ["-H", "Content-Range: " + content_range]
        command.append(url)
    cpu = child_cpu()
    start = time.monotonic()
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    seconds = time.monotonic() - start
    return seconds, sum(float(line or 0) for line in done.stdout.split()), child_cpu() - cpu


def reference_upload(service, folder, chunks_dir, queries=False):
    """The strongest honest reference: one curl process sending the same 8 MiB chunks with the same Content-Range
    headers over one kept connection. curl has no way to send a byte range of a file, so the chunks are cut into
    files of their own before the clock starts (they stay in the page cache, as the recording does). With
    `queries`, each chunk but a file's last is followed by the offset query the uploader asks after every 308
    answer (an empty PUT with "bytes */size"): the same protocol, to tell its cost from the uploader's own."""
    empty = os.path.join(chunks_dir, "empty")
    open(empty, "wb").close()
    requests = []
    for entry in prepare_by_hand(service, folder):
        path = os.path.join(folder, entry["path"])
        size = os.path.getsize(path)
        with open(path, "rb") as fh:
            offset = 0
            while offset < size:
                data = fh.read(CHUNK)
                chunk = os.path.join(chunks_dir, "%s.%d" % (entry["path"], offset))
                with open(chunk, "wb") as out:
                    out.write(data)
                requests.append((entry["uploadUrl"], chunk, "bytes %d-%d/%d" % (offset, offset + len(data) - 1, size)))
                offset += len(data)
                if queries and offset < size:
                    requests.append((entry["uploadUrl"], empty, "bytes */%d" % size))
    try:
        return run_curl(service, requests)
    finally:
        shutil.rmtree(chunks_dir, ignore_errors=True)
        os.makedirs(chunks_dir)


def whole_file_bound(service, folder):
    """The upper bound: each file in one PUT, all over one kept connection, no chunking at all."""
    requests = [(entry["uploadUrl"], os.path.join(folder, entry["path"]), None)
                for entry in prepare_by_hand(service, folder)]
    return run_curl(service, requests)


def our_upload(service, folder, build, journals):
    """The uploader's whole process, after the same approval by hand (it prepares its sessions itself)."""
    token = service.control("issue-token")["token"]
    event, _, digest = approve(service, token, folder)
    # The approved files digest, as the desktop keeps it with the queued approval: the uploader hashes the
    # recording once and matches it against the digest before sending (an earlier build ignores it).
    env = dict(os.environ, MEROVANE_TEST_DRIVE_UPLOAD_HOST=service.ready["upload_host"],
               MEROVANE_BENCH_FILES_SHA256=digest)
    cpu = child_cpu()
    start = time.monotonic()
    out = subprocess.run([os.path.join(build, "bench", "bench_upload"), service.ready["https_origin"],
                          service.ready["ca_cert"], token, folder, journals, event],
                         capture_output=True, text=True, env=env, check=True).stdout
    figures = json.loads(out)
    figures["process"] = time.monotonic() - start
    figures["cpu"] = child_cpu() - cpu
    return figures


def one_run(args, work, folder, run):
    service_cpu = {}
    place = os.path.join(work, "run%d" % run)
    os.makedirs(place)
    service = Service(place)
    chunks = os.path.join(place, "chunks")
    os.makedirs(chunks)
    try:
        # Every side takes its turn first and last: the order is reversed in every other run, so that neither
        # the uploader nor curl always meets the same page cache and the same moment of the machine's load.
        # The service is reset before each side, so each starts from the same empty Drive.
        results = {}

        def chunked():
            results["chunked"] = reference_upload(service, folder, chunks)

        def queries():
            results["queries"] = reference_upload(service, folder, chunks, queries=True)

        def bound():
            results["bound"] = whole_file_bound(service, folder)

        def uploader(name, build):
            return lambda: results.__setitem__(
                name, our_upload(service, folder, build, os.path.join(place, "journals-" + name)))

        # A fresh service is slow on its first upload, whichever side sends it (on the loaded 2-core machine,
        # half again as long and with half again as much of the service's CPU): one untimed pass of the
        # chunked curl first, so that no side meets a cold service. Without it, the side that goes first in a
        # run (the chunked curl in every other run, never the uploader) is handicapped.
        service.control("reset")
        reference_upload(service, folder, chunks)
        sides = [("chunked", chunked), ("queries", queries), ("bound", bound), ("ours", uploader("ours", args.build))]
        if args.before:
            sides.append(("before", uploader("before", args.before)))
        for name, side in sides if run % 2 == 0 else reversed(sides):
            service.control("reset")
            cpu = service.cpu()
            side()
            service_cpu[name] = service.cpu() - cpu
        reference, curl_connecting, curl_cpu = results["chunked"]
        with_queries, bound = results["queries"][0], results["bound"][0]
        ours, before = results["ours"], results.get("before")
    finally:
        service.stop()
        shutil.rmtree(place, ignore_errors=True)
    size = sum(os.path.getsize(os.path.join(folder, n)) for n in FILES)
    ours = figures(ours, reference, curl_connecting, curl_cpu, with_queries, bound, size)
    ours["service_cpu"], ours["curl_service_cpu"] = service_cpu["ours"], service_cpu["chunked"]
    if before:
        before["service_cpu"], before["curl_service_cpu"] = service_cpu["before"], service_cpu["chunked"]
    return ours, figures(before, reference, curl_connecting, curl_cpu, with_queries, bound, size) if before else None


def figures(ours, reference, curl_connecting, curl_cpu, with_queries, bound, size):
    ours.update(curl=reference, curl_connecting=curl_connecting, curl_cpu=curl_cpu, curl_queries=with_queries,
                whole_put=bound, size=size)
    # Speeds relative to curl (above 1: faster than curl): against the chunked kept-connection reference, and
    # against the bound of one PUT per file.
    ours["sending_ratio"] = reference / ours["sending"]
    ours["process_ratio"] = reference / ours["process"]
    ours["sending_ratio_queries"] = with_queries / ours["sending"]
    ours["sending_ratio_bound"] = bound / ours["sending"]
    ours["process_ratio_bound"] = bound / ours["process"]
    # The whole upload against its budget: sending + one hashing pass + the service's verification.
    ours["budget"] = ours["sending"] + ours["hashing"] + ours["service_verification"]
    # What no phase covers: reading the folder, and the journal forced to disk after each file.
    ours["other"] = ours["upload"] - ours["budget"] - ours["preparation"] - ours["local_check"]
    return ours


def spread(values):
    values = sorted(values)
    return "%.2f (min %.2f, max %.2f)" % (statistics.median(values), values[0], values[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--before", help="another build folder whose uploader runs beside this one")
    args = parser.parse_args()
    if args.build == os.path.join(ROOT, "build"):
        subprocess.run([os.path.join(ROOT, "scripts", "build"), "bench_upload"], check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="merovane-bench-upload-")
    try:
        folder = os.path.join(work, "library", UNIT)
        make_recording(folder, args.size_mib * 1024 * 1024)
        runs, befores = [], []
        for run in range(args.runs):
            r, before = one_run(args, work, folder, run)
            runs.append(r)
            print_run("run %d" % (run + 1), r)
            if before:
                befores.append(before)
                print_run("run %d, before" % (run + 1), before)
        print_spread(runs, "")
        print_spread(befores, ", before")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def print_run(label, r):
    print("%s: %.2f GiB; curl chunks on one connection %.2f s (of which TLS set-up %.2f s), the same with an "
          "offset query after each chunk %.2f s, curl one PUT per file %.2f s | uploader process %.2f s: "
          "hashing %.2f, preparation %.2f, sending %.2f (of which set-up %.2f), local re-check %.2f, service "
          "verification %.2f, other %.2f | against the chunked curl: sending ratio %.3f (goal >= 0.95), process "
          "ratio %.3f; against the chunked curl with queries: sending ratio %.3f; against one PUT per file: "
          "sending ratio %.3f, process ratio %.3f | upload %.2f s vs budget %.2f s (sending + hashing + "
          "service verification), peak RSS %.1f MiB | CPU s: uploader %.2f (the check's hashing pass and the digest of the sent bytes included), "
          "chunked curl %.2f; service during the uploader %.2f, during the chunked curl %.2f"
          % (label, r["size"] / 2**30, r["curl"], r["curl_connecting"], r["curl_queries"], r["whole_put"],
             r["process"], r["hashing"], r["preparation"], r["sending"], r["connecting"], r["local_check"],
             r["service_verification"], r["other"], r["sending_ratio"], r["process_ratio"],
             r["sending_ratio_queries"], r["sending_ratio_bound"], r["process_ratio_bound"], r["upload"],
             r["budget"], r["max_rss_kib"] / 1024, r["cpu"], r["curl_cpu"],
             r["service_cpu"], r["curl_service_cpu"]),
          flush=True)


def print_spread(runs, which):
    if len(runs) < 2:
        return
    print("over %d runs%s, median (min, max):" % (len(runs), which))
    for key, label in (("curl", "curl chunks s"), ("curl_queries", "curl chunks + queries s"),
                       ("whole_put", "curl one PUT per file s"),
                       ("sending", "uploader sending s"), ("sending_ratio", "sending ratio"),
                       ("sending_ratio_queries", "sending ratio, queries"),
                       ("sending_ratio_bound", "sending ratio, bound"), ("process", "uploader process s"),
                       ("process_ratio", "process ratio"), ("process_ratio_bound", "process ratio, bound"),
                       ("hashing", "hashing s"), ("local_check", "local re-check s"),
                       ("cpu", "uploader CPU s"), ("curl_cpu", "chunked curl CPU s"),
                       ("service_cpu", "service CPU s, uploader"), ("curl_service_cpu", "service CPU s, curl"),
                       ("service_verification", "service verification s")):
        print("  %-24s %s" % (label, spread([r[key] for r in runs])))
    print("  %-24s %s" % ("upload minus budget s", spread([r["upload"] - r["budget"] for r in runs])))


if __name__ == "__main__":
    main()
