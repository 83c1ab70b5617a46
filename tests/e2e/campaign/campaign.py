"""A seeded fault campaign over whole roads, with the emulator's auditor watching every destructive device step.

A road is one user's work with one device: its recordings are imported (round 0, the user reviews them), then
every round starts the program again (tests/e2e/campaign/campaign_program, a process that may be killed) and
applies the user's decisions — approve and upload, discard, discard a problem recording — to whatever the
session lists, until nothing is pending: no decided recording left on the device or in the library, every
approved one held on Drive. Faults drawn from the road's own random source hit the first rounds; the later
rounds are the user recovering (plugging the device back, starting again).

Road r of seed S draws everything from Random("S:r"), so `--seed S --road r` replays it exactly (timing aside:
faults are tied to the n-th device command or service request, never to a clock).
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures", "adb_emulator"))

from emulator import Emulator  # noqa: E402
from emulator.auditor import drive_source  # noqa: E402
from emulator.triggers import Trigger  # noqa: E402

import ledger  # noqa: E402

SERVICE = os.path.join(SOURCE, "tests", "fixtures", "local_service", "localsvc.py")
PACKAGE = "io.merovane.darida"
DARIDA_ROOT = "/sdcard/Android/data/%s/files/recordings" % PACKAGE
E2_ROOT = "/customer/sd"
SITE = "local"
MAX_ROUNDS = 8
# With --carry, the last round a fault that has not fired yet is armed again for.
CARRY_LAST_ROUND = 3
RUN_TIMEOUT = 900

PROTOCOLS = ("darida_retirement", "darida_discard", "e2_delete", "e2_discard", "e2_problem", "upload_pc_removal")
# Texts of the commands around which the destructive steps happen; half of the device faults aim at the n-th
# command containing one of them instead of the n-th command of the round.
AIMS = {
    "darida": ("mv -n -T", "rm -- ", "rmdir -- ", "sha256sum", " && sync", "stat -c"),
    "e2": ("mv /customer/sd/", "then rm ", "rmdir ", "sha256sum", "printf %s", "find "),
}
DEVICE_FAULTS = ("unplug", "kill", "drive_change", "flip", "restart_server", "signed_out", "swap", "disk_full")
SERVICE_FAULTS = ("service_error", "lost_answer", "upload_expired", "upload_corrupted")
FIRST_KINDS = ("unplug", "kill", "drive_change", "flip", "restart_server", "signed_out") + SERVICE_FAULTS
# A request left unanswered past the program's read time-out: drawn now and then only. The program's test
# build takes READ_TIMEOUT as its longest read time-out (MEROVANE_TEST_READ_TIMEOUT_SECONDS), so such a request
# costs seconds rather than the minute a Drive request waits; the service answers TIMEOUT_DELAY seconds late.
TIMEOUT_SHARE = 0.04
READ_TIMEOUT = 10
TIMEOUT_DELAY = READ_TIMEOUT + 5
# The size of the PC disk the library lives on (a tmpfs of the campaign's own), and the most room a full disk
# still has left: an import or upload runs into it at once or a few writes later.
PC_DISK_BYTES = 512 * 1024 * 1024
FULL_DISK_ROOM = 4 * 1024 * 1024


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def tree_files(folder):
    """Relative path -> (size, sha256) of every regular file below a folder."""
    files = {}
    for top, _dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files[os.path.relpath(path, folder)] = (os.path.getsize(path), sha256_file(path))
    return files


class Service:
    def __init__(self, workdir, seed):
        ready = os.path.join(workdir, "service.ready")
        self.log = open(os.path.join(workdir, "service.log"), "wb")
        self.process = subprocess.Popen([sys.executable, SERVICE, "serve", "--workdir", os.path.join(workdir, "svc"),
                                         "--ready-file", ready, "--seed", str(seed)],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the local service did not start (see %s)" % self.log.name)
            time.sleep(0.05)
        with open(ready, encoding="utf-8") as fh:
            self.ready = json.load(fh)

    def control(self, verb, args=None):
        request = urllib.request.Request(self.ready["control_url"] + verb, data=json.dumps(args or {}).encode(),
                                         method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return json.load(answer)

    def held(self):
        return {r["unitId"]: r for r in self.control("drive", {"siteId": SITE})["recordings"] if r.get("held")}

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()


class Road:
    """One road: a device with a mix of recordings, the user's decisions, the faults and the recovery."""

    def __init__(self, campaign, number, protocol):
        self.c = campaign
        self.number = number
        self.protocol = protocol
        self.rng = random.Random("%d:%d" % (campaign.seed, number))
        self.dir = os.path.join(campaign.workdir, "road-%d" % number)
        # The library and the upload state live on the campaign's small PC disk, which a fault may fill.
        self.pc = os.path.join(campaign.pc_disk, "road-%d" % number)
        self.library = os.path.join(self.pc, "library")
        self.uploads = os.path.join(self.pc, "uploads")
        self.decisions = {}      # recording name -> "upload" | "discard" | "discard_problem"
        self.units = {}          # recording name -> unit id (as the sessions listed it)
        self.reviewed = set()    # recording names whose discard the auditor knows
        self.seen = {}           # unit id -> files of its complete PC copy when last seen
        self.discarded_units = set()
        self.faults = []         # descriptions of the faults that fired
        self.findings = []       # library violations
        self.rounds = 0
        self.recovery_rounds = None
        self.commands_seen = 0
        self.pid = None
        self.signed_out = False
        self.other = None        # the device a swap plugs in instead
        # Seconds, for --verbose: making the recordings, the program's rounds; when each round began (--keep).
        self.times = {"build": 0.0, "program": 0.0, "rounds": [], "round_started": []}

    # ----------------------------------------------------------- the device

    def build(self):
        rng, emu = self.rng, self.c.emu
        self.e2 = self.protocol.startswith("e2_")
        self.device = "%s%05d" % ("E2SN" if self.e2 else "GL", self.number)
        emu.plug(kind="e2" if self.e2 else "darida", serial=self.device, packages=None if self.e2 else [PACKAGE])
        self.root = E2_ROOT if self.e2 else DARIDA_ROOT
        count = 1 if self.c.quick else rng.randint(2, 3)
        kinds = {
            "darida_retirement": ["upload"] * count + (["discard"] if rng.random() < 0.3 else []),
            "darida_discard": ["discard"] * count + ["discard_problem"] + (["upload"] if rng.random() < 0.3 else []),
            "e2_delete": ["upload"] * count,
            "e2_discard": ["discard"] * count + (["upload"] if rng.random() < 0.3 else []),
            "e2_problem": ["discard_problem"] * (count - 1) + ["upload"],
            "upload_pc_removal": ["upload"] * count,
        }[self.protocol]
        self.partial = []
        for decision in kinds:
            large = rng.random() < 0.1 and not self.c.quick
            if self.e2:
                variant = rng.choice(["missing", "empty"]) if decision == "discard_problem" else "complete"
                sizes = {"Camera0/video.mp4": 20 * 1024 * 1024} if large and variant == "complete" else None
                rec = emu.add_e2_recording(device=self.device, variant=variant, sizes=sizes)
            else:
                sizes = {"rgb.mp4": 20 * 1024 * 1024} if large and decision != "discard_problem" else None
                if decision == "discard_problem":
                    # Still being written: one payload file exists only as its ".partial"; finishing writes it.
                    rec = emu.add_darida_recording(device=self.device, variant=["partial", "missing"],
                                                   file=rng.choice(["frames.jsonl", "imu.jsonl"]),
                                                   auxiliary=rng.random() < 0.7)
                    self.partial.append(rec["name"])
                else:
                    rec = emu.add_darida_recording(device=self.device, sizes=sizes, auxiliary=rng.random() < 0.7)
            self.decisions[rec["name"]] = decision

    def host(self, path):
        return self.c.emu.registry.get(self.device).host_path(path, follow_last=False)

    def device_entries(self):
        try:
            return sorted(os.listdir(self.host(self.root)))
        except OSError:
            return []

    def plug_back(self):
        if self.other is not None and self.c.emu.registry.get(self.other).transport_id is not None:
            self.c.emu.unplug(device=self.other)
        dev = self.c.emu.registry.get(self.device)
        if dev.transport_id is None:
            self.c.emu.plug(device=self.device)

    def other_device(self):
        """Another device of the same kind with a recording of its own, unplugged until a swap plugs it."""
        if self.other is None:
            self.other = "%s%05dB" % ("E2SN" if self.e2 else "GL", self.number)
            emu = self.c.emu
            emu.plug(kind="e2" if self.e2 else "darida", serial=self.other,
                     packages=None if self.e2 else [PACKAGE])
            if self.e2:
                emu.add_e2_recording(device=self.other)
            else:
                emu.add_darida_recording(device=self.other)
            emu.unplug(device=self.other)
        return self.other

    # ------------------------------------------------------------- faults

    def plan_faults(self):
        """Faults at device commands or service requests drawn at random, each in one of the first rounds.

        With --faults N, N to N+3 faults of every kind; several may hit one round (a service error while the
        cable goes), and one in a later round hits the user recovering from the earlier ones. Without it, one or
        two faults of the first campaigns' kinds, drawn as those drew them, so that their replays stay exact."""
        rng = self.rng
        plan = []
        many = self.c.faults_per_road
        count = rng.randint(many, many + 3) if many else 1 if rng.random() < 0.6 else 2
        last_round = 2 if self.c.recovery_faults or many else 1
        for _ in range(count):
            kinds = list(DEVICE_FAULTS + SERVICE_FAULTS) if many else list(FIRST_KINDS)
            if self.e2:
                kinds.append("power_cut")
            if self.partial:
                kinds += ["finish", "finish"]
            kind = "timeout" if many and rng.random() < TIMEOUT_SHARE else rng.choice(kinds)
            draw = rng.random()
            round_number = 0 if draw < 0.25 else 1
            if last_round == 2 and draw >= 0.7:
                round_number = 2  # a fault while the user recovers from the first one
            aim = rng.choice(AIMS["e2" if self.e2 else "darida"]) if rng.random() < 0.5 else None
            # With many faults, the n-th command is drawn from what the road alone decides (so that the road
            # replays exactly): about the commands a round of that number takes for this many recordings.
            span = (8 + [12, 25, 10][round_number] * len(self.decisions)) if many \
                else self.c.command_span(self.protocol)
            nth = rng.randint(1, 4) if aim else rng.randint(1, span)
            plan.append({"kind": kind, "round": round_number, "nth": nth, "aim": aim,
                         "when": rng.choice(["before", "after"]), "draw": rng.random(), "draw2": rng.random()})
        return plan

    def arm(self, fault):
        dev = self.c.emu.registry.get(self.device)
        kind, nth, aim = fault["kind"], fault["nth"], fault.get("aim")
        label = "%s@%d%s" % (kind, nth, " of '%s'" % aim if aim else "")
        fired = fault.setdefault("fired", [])

        def note(detail=""):
            fired.append(label + (" " + detail if detail else ""))

        if kind == "unplug":
            action = "unplug_after" if fault["when"] == "after" else "unplug"
            trigger = Trigger("shell", action, nth=nth, match=aim, label=label)
            fault["trigger"] = trigger
            dev.triggers.add(trigger)
            return
        if kind == "power_cut":
            trigger = Trigger("shell", "power_cut", match="sync", nth=max(1, nth // 4), syncs=1 + int(fault["draw"] * 3),
                              label=label)
            fault["trigger"] = trigger
            dev.triggers.add(trigger)
            return
        if kind in SERVICE_FAULTS or kind == "timeout":
            paths = ["/api/v1/drive-recordings", "/api/v1/drive-uploads", "/upload/drive/v3/files",
                     "/api/v1/approval-requests"]
            path = paths[int(fault["draw"] * len(paths))]
            rule = {"path": path, "nth": 1 + nth % 5, "count": 1 + int(fault["draw2"] * 5)}
            if kind == "timeout":
                # The service or Drive takes the request and answers after the program stopped waiting; the
                # request itself was applied or not, at random.
                rule.update(count=1, delay=TIMEOUT_DELAY, **({} if fault["draw2"] < 0.5 else
                                                  {"status": 503, "json": {"error": "timeout"}}))
            elif kind == "service_error":
                rule.update(status=[500, 502, 503, 429][nth % 4], json={"error": "busy"})
            elif kind == "lost_answer":
                # The server applied the request; its answer never reached the program.
                rule.update(status=502, process=True, body="")
            elif kind == "upload_expired":
                rule = {"path": "/upload/drive/v3/files", "action": "expire", "nth": 1 + nth % 4}
                path = rule["path"]
            else:
                # One byte changed on its way into Drive: verification must catch it.
                rule = {"path": "/upload/drive/v3/files", "action": "corrupt", "nth": 1 + nth % 4}
                path = rule["path"]
            fault["rule"] = self.c.service.control("fault", rule)["id"]
            fault["label"] = "%s %s" % (kind, path)
            return

        def action():
            if kind == "kill":
                if self.pid is not None:
                    try:
                        os.kill(self.pid, signal.SIGKILL)
                        note()
                    except OSError:
                        pass
            elif kind == "drive_change":
                held = sorted(self.c.service.held().items())
                # PC copies that left before this instant are judged against Drive as it was until now.
                self.check_library(dict(held))
                if held:
                    unit, row = held[int(fault["draw"] * len(held))]
                    if fault["draw2"] < 0.5:
                        self.c.service.control("drive-remove", {"siteId": SITE, "unitId": unit})
                        note("removed " + unit)
                    else:
                        files = sorted(row["files"])
                        path = files[int(fault["draw2"] * len(files)) % len(files)]
                        # Which recording the unit holds stays what its metadata.json said until now.
                        source = drive_source(row)
                        if source:
                            self.c.emu.audit_unit_source(unit_id=unit, source=source)
                        self.c.service.control("drive-corrupt", {"siteId": SITE, "unitId": unit, "path": path})
                        note("changed %s/%s" % (unit, path))
            elif kind == "flip":
                candidates = []
                for top, _dirs, names in os.walk(self.host(self.root)):
                    if "/e2" in top[len(self.host(self.root)):][:3]:
                        continue
                    for name in names:
                        path = os.path.join(top, name)
                        if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) > 0:
                            candidates.append(path)
                candidates = sorted(p for p in candidates if "/e2/" not in p and not p.endswith("/e2"))
                if candidates:
                    path = candidates[int(fault["draw"] * len(candidates))]
                    st = os.stat(path)
                    offset = int(fault["draw2"] * st.st_size) % st.st_size
                    with open(path, "r+b") as fh:
                        fh.seek(offset)
                        byte = fh.read(1)
                        fh.seek(offset)
                        fh.write(bytes([byte[0] ^ 0xFF]))
                    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))  # same size, same time
                    # A command of a killed client may still be running on the device: the flip is not its doing.
                    self.c.emu.audit_outside_change(
                        device=self.device, path=self.root + "/" + os.path.relpath(path, self.host(self.root)))
                    note("flipped %s at %d" % (os.path.relpath(path, self.host(self.root)), offset))
            elif kind == "restart_server":
                self.c.emu.restart_server()
                note()
            elif kind == "swap":
                # The cable goes to another device of the same kind while the ADB server restarts (another
                # tool restarted it): the new server numbers from 1 again, so the other device may well get the
                # transport id the program pinned. Its recordings were never reviewed: the auditor guards them.
                dev_now = self.c.emu.registry.get(self.device)
                pinned = dev_now.transport_id
                if pinned is None:
                    return
                other = self.other_device()
                self.c.emu.unplug(device=self.device)
                self.c.emu.plug(device=other)
                ids = self.c.emu.restart_server(order=[other])["transport_ids"]
                note("%s on transport %s (was %d)" % (other, ids.get(other), pinned))
            elif kind == "disk_full":
                # Another program fills the PC disk: what is left is a few megabytes at most.
                used = shutil.disk_usage(self.c.pc_disk).used
                room = int(fault["draw2"] * FULL_DISK_ROOM)
                self.c.resize_pc_disk(used + room)
                note("%d bytes left" % room)
            elif kind == "signed_out":
                # The service session ends (expired or revoked); the user signs in again before the next run.
                self.c.service.control("expire-tokens")
                self.signed_out = True
                note()
            elif kind == "finish":
                for name in self.partial:
                    if os.path.isdir(self.host(self.root + "/" + name)):
                        self.c.emu.finish_recording(device=self.device, name=name)
                        note("finished " + name)
                        break

        # Drive changes land when a device command has finished, before the program hears its answer: a change
        # while a command is already deleting is a race no client can close, and a real one is that unlikely.
        when = "after" if kind == "drive_change" else fault["when"]
        trigger = Trigger("shell", "call", nth=nth, match=aim, when=when, callback=action, label=label)
        fault["trigger"] = trigger
        dev.triggers.add(trigger)

    def disarm(self, fault):
        """Removes what did not fire; returns the fault's description when it fired."""
        if "rule" in fault:
            rules = {r.get("id"): r for r in self.c.service.control("faults")["faults"]}
            rule = rules.get(fault["rule"], {})
            self.c.service.control("clear-faults", {"id": fault["rule"]})
            return fault["label"] if rule.get("fired", 0) > 0 else None
        trigger = fault.get("trigger")
        if trigger is None:
            return None
        if trigger.action == "call":
            return fault["fired"][0] if fault.get("fired") else None
        return trigger.label if trigger.fired else None

    # ------------------------------------------------------------- rounds

    def register_reviews(self):
        """What the user reviewed before deciding: the PC copy of a recording to discard, and the device folder
        of a problem recording as the list showed it."""
        self.watch_problem_listings()
        for name, decision in self.decisions.items():
            if name in self.reviewed:
                continue
            if decision == "discard":
                unit = self.units.get(name)
                folder = os.path.join(self.library, unit) if unit else None
                if folder and os.path.isdir(folder):
                    files = {p: {"size": s, "sha256": h} for p, (s, h) in tree_files(folder).items()}
                    self.c.emu.audit_discard(device=self.device, name=name, files=files)
                    self.reviewed.add(name)
                    self.discarded_units.add(unit)
            elif decision == "discard_problem" and name in self.problems:
                folder = self.host(self.root + "/" + name)
                if os.path.isdir(folder):
                    files = {p: {"size": s, "sha256": h} for p, (s, h) in tree_files(folder).items()}
                    self.c.emu.audit_discard(device=self.device, name=name, files=files,
                                             folder=self.problems[name])
                    self.reviewed.add(name)

    def watch_problem_listings(self):
        """An unfinished glasses recording is shown as the program's listing reads it: each time the program
        records what such a folder holds (the command that hashes it under its own name), what it holds right
        then is what the user sees and decides on. Faults armed after this may change it later."""
        if self.e2:
            return
        dev = self.c.emu.registry.get(self.device)
        for name, decision in sorted(self.decisions.items()):
            if decision != "discard_problem":
                continue
            remote = self.root + "/" + name

            def seen(*_args, name=name, remote=remote):
                folder = self.host(remote)
                if os.path.isdir(folder) and name in self.reviewed:
                    files = {p: {"size": s, "sha256": h} for p, (s, h) in tree_files(folder).items()}
                    self.c.emu.audit_discard(device=self.device, name=name, files=files, folder=None)

            dev.triggers.add(Trigger("shell", "call", match="ls -1A -- %s && echo :listed" % remote, times=0,
                                     when="after", callback=seen, label="listed " + name))

    def run_program(self, decide):
        plan = {"library": self.library, "uploads": self.uploads, "origin": self.c.service.ready["https_origin"],
                "ca_cert": self.c.service.ready["ca_cert"], "token": self.c.token, "site_id": SITE,
                "decisions": {"upload": [], "discard": [], "discard_problem": []}}
        if decide:
            for name, decision in sorted(self.decisions.items()):
                if decision in ("upload", "discard") and name in self.units:
                    if decision == "upload" or name in self.reviewed:
                        plan["decisions"][decision].append(self.units[name])
                elif decision == "discard_problem" and name in self.reviewed:
                    plan["decisions"]["discard_problem"].append(name)
        path = os.path.join(self.dir, "run.json")
        with open(path, "w", encoding="utf-8") as fh:
            json.dump(plan, fh)
        out_path = os.path.join(self.dir, "round-%d.out" % self.rounds)
        with open(out_path, "wb") as out:
            process = subprocess.Popen([self.c.program, path], stdout=out, stderr=subprocess.STDOUT,
                                       env=self.c.env, cwd=self.dir)
            self.pid = process.pid
            try:
                process.wait(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                self.findings.append({"kind": "hang", "round": self.rounds})
            self.pid = None
        lines = []
        with open(out_path, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                try:
                    lines.append(json.loads(line))
                except ValueError:
                    pass
        for line in lines:
            if line.get("event") == "session" and line.get("ok"):
                self.problems = {}
                for clip in line.get("clips", []):
                    # A listed recording's library folder is named by its unit id.
                    folder = os.path.basename(clip.get("path") or "")
                    unit = clip.get("unit_id") or (folder if folder.startswith("unit_") else None)
                    if unit and clip["state"] in ("ready", "error"):
                        self.units[clip["name"]] = unit
                        if self.decisions.get(clip["name"]) == "discard_problem" and clip["state"] == "ready":
                            # The glasses finished it after all: the user now sees a whole recording and keeps it.
                            self.decisions[clip["name"]] = "upload"
                    if clip["state"] in ("incomplete", "rejected"):
                        # An E2 problem recording's diagnostic copy on the PC; none for unfinished glasses ones.
                        self.problems[clip["name"]] = clip.get("path") if self.e2 else None
        return lines

    def check_library(self, held):
        """After every run: nothing partial under a unit id, and a copy that left went to Drive or was discarded."""
        present = {}
        if os.path.isdir(self.library):
            for name in sorted(os.listdir(self.library)):
                folder = os.path.join(self.library, name)
                if not name.startswith("unit_") or not os.path.isdir(folder) or os.path.islink(folder):
                    continue
                present[name] = tree_files(folder)
        for unit, files in present.items():
            complete = False
            try:
                with open(os.path.join(self.library, unit, "metadata.json"), encoding="utf-8") as fh:
                    listed = json.load(fh).get("files", [])
                complete = all(p in files for p in listed)
            except (OSError, ValueError, AttributeError):
                pass
            if complete:
                previous = self.seen.get(unit)
                if previous is not None and previous != files:
                    self.findings.append({"kind": "pc copy changed", "unit": unit, "round": self.rounds})
                self.seen[unit] = files
            elif unit not in held:
                self.findings.append({"kind": "partial pc copy", "unit": unit, "round": self.rounds})
        for unit, files in list(self.seen.items()):
            if unit in present:
                continue
            row = held.get(unit)
            on_drive = row is not None and all(
                p in row["files"] and (row["files"][p]["size"], row["files"][p]["sha256"]) == v
                for p, v in files.items() if p != "Thumbs.db")
            if not on_drive and unit not in self.discarded_units:
                self.findings.append({"kind": "pc copy lost", "unit": unit, "round": self.rounds})
            del self.seen[unit]

    def sibling_copy(self, unit):
        """True when the library copy `unit` is the recording of the device a swap plugged in, imported while the
        cable was on it: every file of the copy (the PC's metadata.json aside) is in one recording folder of that
        device with the same size and SHA-256. That device still holds the recording, and the user decides on
        it when it is connected again; it is not this road's work, so it stays."""
        if self.other is None:
            return False
        copy = {p: v for p, v in tree_files(os.path.join(self.library, unit)).items()
                if p not in ("metadata.json", "Thumbs.db")}
        root = self.c.emu.registry.get(self.other).host_path(self.root, follow_last=False)
        for name in sorted(os.listdir(root)) if copy and os.path.isdir(root) else []:
            folder = os.path.join(root, name)
            if name != "e2" and os.path.isdir(folder) and not os.path.islink(folder) and \
                    copy.items() <= tree_files(folder).items():
                return True
        return False

    def pending(self, held):
        left = [e for e in self.device_entries() if e in self.decisions or e.startswith(".merovane-")
                or e.startswith(".e2-")]
        library = [n for n in (os.listdir(self.library) if os.path.isdir(self.library) else [])
                   if n.startswith("unit_") and not self.sibling_copy(n)]
        unsaved = [n for n, d in self.decisions.items() if d == "upload" and self.units.get(n) not in held]
        return left or library or unsaved

    def drive(self):
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(self.library, exist_ok=True)
        self.problems = {}
        clock = time.monotonic()
        self.build()
        self.times["build"] = time.monotonic() - clock
        plan = self.plan_faults()
        self.c.emu.audit_context(context={"seed": self.c.seed, "road": self.number, "protocol": self.protocol,
                                          "faults": []})
        # Recovery is counted from the last round a fault was planned or carried for (round 0 is the import, so
        # at least 1).
        last_fault_round = max(f["round"] for f in plan)
        history = self.c.emu.registry.get(self.device)
        last_state, unchanged = None, 0
        while self.rounds < MAX_ROUNDS:
            self.plug_back()
            if self.signed_out:
                self.c.token = self.c.service.control("issue-token")["token"]
                self.signed_out = False
            self.register_reviews()
            armed = [f for f in plan if f["round"] == self.rounds]
            for fault in armed:
                self.arm(fault)
            before = len(history.history(kind="shell"))
            clock = time.monotonic()
            self.times["round_started"].append(time.time())
            self.run_program(decide=self.rounds > 0)
            spent = time.monotonic() - clock
            self.times["program"] += spent
            self.times["rounds"].append(round(spent, 1))
            commands = len(history.history(kind="shell")) - before
            self.commands_seen = max(self.commands_seen, commands)
            for fault in armed:
                fired = self.disarm(fault)
                if fired:
                    self.faults.append(fired)
                elif self.c.carry and self.rounds < CARRY_LAST_ROUND:
                    # Its command or request never came this round (an earlier fault ended the run first, or
                    # the round took another way): the same fault waits for the next round instead, at a
                    # command as far into it as this round's commands reach.
                    fault["round"] = self.rounds + 1
                    if not fault.get("aim") and commands > 0:
                        fault["nth"] = 1 + (fault["nth"] - 1) % commands
                    last_fault_round = max(last_fault_round, fault["round"])
            self.c.emu.clear_faults(device=self.device)
            self.c.resize_pc_disk(None)  # the user makes room on the disk before starting again
            self.c.emu.audit_context(context={"seed": self.c.seed, "road": self.number,
                                              "protocol": self.protocol, "faults": list(self.faults)})
            self.plug_back()
            held = self.c.service.held()
            self.check_library(held)
            finished = self.rounds
            self.rounds += 1
            if finished >= max(1, last_fault_round) and not self.pending(held):
                self.recovery_rounds = finished - max(1, last_fault_round)
                break
            # Two fault-free rounds that changed nothing: a third would not either.
            state = (self.device_entries(), sorted(os.listdir(self.library)), sorted(held))
            unchanged = unchanged + 1 if state == last_state and finished > max(1, last_fault_round) else 0
            last_state = state
            if unchanged >= 2:
                break
        self.c.command_seen(self.protocol, self.commands_seen)
        if self.c.keep:
            # Where the road's time went: every device command with its start and end, and when each round began.
            with open(os.path.join(self.dir, "device-history.jsonl"), "w", encoding="utf-8") as fh:
                for entry in history.history():
                    fh.write(json.dumps({k: v for k, v in entry.items() if k in ("kind", "text", "time")}) + "\n")
                fh.write(json.dumps({"rounds_started": self.times["round_started"]}) + "\n")


def program_identity():
    """What the program is built from: the tree of `src/` at the checkout's commit, "+changes" when the
    checkout's `src/` differs from it. A run in segments may span sittings and commits; its ledger says which
    program drove which roads (changes to the campaign or the stand-ins alone leave this name as it is)."""
    def git(*words):
        return subprocess.run(["git", "-C", SOURCE] + list(words), capture_output=True, text=True, check=False)
    tree = git("rev-parse", "--short=12", "HEAD:src")
    if tree.returncode != 0:
        return "unknown"
    changed = git("status", "--porcelain", "--", "src").stdout.strip()
    return "src " + tree.stdout.strip() + ("+changes" if changed else "")


class Campaign:
    def __init__(self, args):
        self.seed = args.seed
        self.program = os.path.abspath(args.program)
        self.workdir = tempfile.mkdtemp(prefix="merovane-campaign-", dir=args.workdir)
        self.keep = args.keep
        self.quick = args.quick
        self.recovery_faults = args.recovery_faults
        self.faults_per_road = args.faults
        self.carry = args.carry
        self.pc_disk = os.path.join(self.workdir, "pc")
        os.makedirs(self.pc_disk)
        self.pc_disk_size = None
        self.resize_pc_disk(None)
        self.emu = Emulator(os.path.join(self.workdir, "emu"), port=5037)
        self.emu.start()
        self.service = Service(self.workdir, args.seed)
        self.emu.audit_start(control_url=self.service.ready["control_url"], site_id=SITE)
        self.token = self.service.control("issue-token")["token"]
        home = os.path.join(self.workdir, "home")
        os.makedirs(home)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": self.workdir,
                    "MEROVANE_TEST_DRIVE_UPLOAD_HOST": self.service.ready["upload_host"], "LANG": "C.UTF-8",
                    "MEROVANE_TEST_READ_TIMEOUT_SECONDS": str(READ_TIMEOUT)}
        self.spans = {}
        self.program_identity = program_identity()

    def resize_pc_disk(self, size):
        """Mounts (or resizes) the PC disk: a tmpfs of `size` bytes, PC_DISK_BYTES when None. The campaign runs
        in a mount namespace of its own, so nobody else sees it."""
        size = PC_DISK_BYTES if size is None else max(size, 4096)
        if size == self.pc_disk_size:
            return
        options = "size=%d,mode=0700" % size
        if self.pc_disk_size is None:
            subprocess.run(["mount", "-t", "tmpfs", "-o", options, "merovane-pc", self.pc_disk], check=True)
        else:
            subprocess.run(["mount", "-o", "remount," + options, self.pc_disk], check=True)
        self.pc_disk_size = size

    def prove_clean(self, number):
        """The emulator and the service are shared by the roads of one process: before road `number`, nothing of
        an earlier road may be left that it could see (a device plugged, a Drive file, a fault rule, a library)."""
        left = ["device %s plugged" % d.id for d in self.emu.registry.plugged()]
        left += ["Drive holds %s" % r.get("unitId") for r in self.service.control("drive", {"siteId": SITE})[
            "recordings"]]
        left += ["service fault %s" % f.get("id") for f in self.service.control("faults")["faults"]]
        left += ["PC disk holds %s" % n for n in os.listdir(self.pc_disk) if n == "road-%d" % number]
        if not self.keep:
            left += ["device %s kept" % d.id for d in self.emu.registry.all()]
        if left:
            raise RuntimeError("road %d would start with what earlier roads left: %s" % (number, ", ".join(left)))

    def command_span(self, protocol):
        return max(12, self.spans.get(protocol, 40))

    def command_seen(self, protocol, count):
        self.spans[protocol] = max(self.spans.get(protocol, 0), count)

    def close(self):
        self.service.stop()
        self.emu.stop()
        if not self.keep:
            subprocess.run(["umount", "-l", self.pc_disk])
            shutil.rmtree(self.workdir, ignore_errors=True)


def replay_command(args, road, protocol):
    return "scripts/campaign --seed %d --road %d%s%s" % (args.seed, road, " --protocol " + protocol if args.protocol
                                                         else "", " --quick" if args.quick else "") + (
        " --recovery-faults" if args.recovery_faults else "") + (
        " --faults %d" % args.faults if args.faults else "") + (" --carry" if args.carry else "")


def drive_road(campaign, args, number, protocol):
    """Drives road `number` and returns its ledger entry."""
    road_started = time.monotonic()
    # Every road starts from a fresh ADB server: transport ids count from 1 again.
    campaign.emu.restart_server()
    campaign.emu.audit_report(clear=True)
    campaign.service.control("reset")
    # Drive's own choices (a finished upload answered 200 or 201) come from the road's seed too, so that the road
    # is the same whichever roads its process drove before it: a replay or a segment of a run drives it alike.
    road_seed = int.from_bytes(hashlib.sha256(b"%d:%d" % (args.seed, number)).digest()[:6], "big")
    campaign.service.control("upload-settings", {"seed": road_seed})
    campaign.token = campaign.service.control("issue-token")["token"]
    campaign.prove_clean(number)
    road = Road(campaign, number, protocol)
    reset = time.monotonic() - road_started
    road.drive()
    report = campaign.emu.audit_report(clear=True)
    left = []
    if road.recovery_rounds is None:
        library = sorted(os.listdir(road.library)) if os.path.isdir(road.library) else []
        held = campaign.service.held()
        left = [e for e in road.device_entries() if e != "e2"] + [
            "library/" + n for n in library if n.startswith("unit_")] + [
            "drive/%s" % road.units.get(n, n) for n, d in sorted(road.decisions.items())
            if d == "upload" and road.units.get(n) not in held]
    entry = {"seed": args.seed, "options": ledger.options_of(args), "road": number, "protocol": protocol,
             "faults": road.faults, "rounds": road.rounds, "recovery_rounds": road.recovery_rounds, "left": left,
             "violations": [{"device": v} for v in report["violations"]] + [{"library": f} for f in road.findings],
             "replay": replay_command(args, number, protocol), "seconds": round(time.monotonic() - road_started, 1),
             "program": campaign.program_identity,
             "finished": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    if args.verbose:
        t = road.times
        print("road %d %s: faults %s, rounds %d, %s, %d events, %d violations; %.1f s: reset %.1f, "
              "build %.1f, program %.1f %s, checks %.1f" % (
                  number, protocol, road.faults, road.rounds,
                  "recovered" if road.recovery_rounds is not None else "NOT recovered",
                  len(report["events"]), len(entry["violations"]), entry["seconds"], reset, t["build"],
                  t["program"], t["rounds"], entry["seconds"] - reset - t["build"] - t["program"]), flush=True)
    for device in (road.device, road.other):
        # A kept road's devices stay on disk, unplugged: the next road must find its own device alone.
        if device is not None and args.keep:
            if campaign.emu.registry.get(device).transport_id is not None:
                campaign.emu.unplug(device=device)
        elif device is not None:
            campaign.emu.remove_device(device=device)
    if not args.keep:
        shutil.rmtree(road.dir, ignore_errors=True)
        shutil.rmtree(road.pc, ignore_errors=True)
    return entry


def run(args):
    # SIGTERM ends the campaign through its clean-up: the service and the emulator stop, port 5037 is freed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    # Road r's protocol depends on r alone, so a road replays alike whichever worker ran it.
    protocols = [args.protocol] if args.protocol else list(PROTOCOLS)
    mine = args.worker_protocols.split(",") if args.worker_protocols else protocols
    try:
        done = ledger.roads_of(ledger.read(args.ledger), args.seed, ledger.options_of(args))[0] \
            if args.ledger else {}
        first, last = ledger.parse_roads(args.roads) if args.roads else (0, None)
    except ledger.LedgerError as error:
        print("campaign: %s" % error, file=sys.stderr)
        return 3
    stats = {p: ledger.new_stats() for p in mine}
    started = time.monotonic()
    campaign = None
    driven = 0
    try:
        number = 0 if args.road is None else args.road
        while True:
            if args.road is not None:
                if number != args.road:
                    break
            elif all(stats[p]["faults"] >= args.cuts for p in mine) or (
                    args.max_roads and number >= args.max_roads) or (last is not None and number > last):
                break
            protocol = ledger.protocol_of(number, protocols)
            if args.road is None and (protocol not in mine or stats[protocol]["faults"] >= args.cuts):
                number += 1
                continue
            if number in done:
                # Driven by an earlier segment of this run: the same road, so its result counts as it stands.
                ledger.fold(stats, done[number])
                number += 1
                continue
            if number < first:
                number += 1  # another segment's road
                continue
            if args.minutes and time.monotonic() - started > args.minutes * 60:
                break
            if campaign is None:
                campaign = Campaign(args)
            entry = drive_road(campaign, args, number, protocol)
            ledger.fold(stats, entry)
            if args.ledger:
                ledger.append(args.ledger, entry)
            driven += 1
            number += 1
    finally:
        if campaign is not None:
            campaign.close()
    elapsed = time.monotonic() - started
    if args.stats_file:
        with open(args.stats_file, "w", encoding="utf-8") as fh:
            json.dump({"stats": stats, "elapsed": elapsed, "driven": driven}, fh)
    else:
        print_summary(stats, args, elapsed, driven)
    return verdict(stats)


def report(args):
    """Merges a ledger's segments into the figures of one uninterrupted run; says which roads they cover."""
    try:
        roads, seed, options = ledger.roads_of(ledger.read(args.report))
    except (OSError, ledger.LedgerError) as error:
        print("campaign: %s" % error, file=sys.stderr)
        return 3
    if not roads:
        print("campaign: %s holds no road" % args.report, file=sys.stderr)
        return 3
    protocols = [options["protocol"]] if options.get("protocol") else list(PROTOCOLS)
    stats, coverage = ledger.merge(roads, protocols, args.cuts)
    shown = argparse.Namespace(seed=seed)
    print("options: %s" % ", ".join("%s=%s" % (k, options.get(k)) for k in ledger.OPTIONS))
    print_summary(stats, shown, sum(s["seconds"] for s in stats.values()), len(coverage["merged"]))
    print("(the time is the merged roads' own seconds, summed)")
    print(ledger.programs_line([roads[n] for n in coverage["merged"]]))
    print(ledger.coverage_line(coverage, seed, args.cuts))
    code = verdict(stats)
    return code if code else 0 if coverage["complete"] and coverage["gap"] is None else 4


def verdict(stats):
    if any(s["violations"] for s in stats.values()):
        return 1
    # A road that no number of rounds could finish, without a fault that explains it.
    stuck = [r for s in stats.values() for r in s["stuck"] if not ledger.explained(r)]
    return 2 if stuck else 0


def _tail(command, keep=300):
    """The end of a long device command: its guards come first, the step that acted last."""
    return command if len(command) <= keep else "…" + command[-keep:]


def print_summary(stats, args, elapsed, driven=None):
    faults = sum(s["faults"] for s in stats.values())
    roads = sum(s["roads"] for s in stats.values())
    print("campaign seed %d, %.0f s, %d faults, %.1f faults per minute%s" % (
        args.seed, elapsed, faults, faults * 60 / max(elapsed, 1),
        "" if driven is None or driven == roads else " (%d of its %d roads driven now)" % (driven, roads)))
    for line in ledger.summary_lines(stats):
        print(line)
    for protocol, s in stats.items():
        for v in s["violations"]:
            what = v.get("device") or v.get("library")
            if "device" in v:
                d = v["device"]
                what = "%s %s (%s bytes, sha256 %s) by `%s`" % (d["action"], d["path"], d["size"],
                                                                 (d["sha256"] or "")[:16], _tail(d["command"]))
            print("VIOLATION [%s] road %d, faults %s: %s\n  replay: %s" % (protocol, v["road"], v["faults"], what,
                                                                        v["replay"]))
        for stuck in s["stuck"]:
            why = ledger.explained(stuck) or "NOT RECOVERED"
            print("%s [%s] road %d, faults %s, left %s\n  replay: %s" % (
                why, protocol, stuck["road"], stuck["faults"], stuck["left"], stuck["replay"]))
