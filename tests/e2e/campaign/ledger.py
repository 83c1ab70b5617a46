"""The campaign's ledger: one JSON line per finished road, so that a run too long for one sitting is done in
segments (`--ledger PATH`, with `--roads A-B` or `--minutes M`) and merged afterwards (`--report PATH`).

A road depends on its seed and number alone (Random("S:r"), with --faults N its commands drawn from the road
itself), so a road in the ledger is the road an uninterrupted run would have driven. Which roads such a run
drives depends on the roads before them: a protocol that has its faults takes no more roads. Merging therefore
walks the road numbers from 0 in order and skips, as that run would, every road of a protocol already done; a
road it needs that no segment drove is a gap, and the report says so.

One ledger holds one run: one seed and one set of the options that change what a road does. Lines are
appended with one write each (O_APPEND), so several worker processes may share a ledger.
"""

import json
import os
import statistics

# The options that change what a road draws or does; a ledger never mixes two sets of them.
OPTIONS = ("faults", "quick", "recovery_faults", "carry", "protocol")


class LedgerError(Exception):
    pass


def options_of(args):
    return {"faults": args.faults, "quick": bool(args.quick), "recovery_faults": bool(args.recovery_faults),
            "carry": bool(args.carry), "protocol": args.protocol or None}


def parse_roads(text):
    """"A-B" or "A" -> (first, last), both included."""
    first, _, last = text.partition("-")
    try:
        first, last = int(first), int(last or first)
    except ValueError:
        raise LedgerError("--roads takes A-B (road numbers, both included), not %r" % text) from None
    if first < 0 or last < first:
        raise LedgerError("--roads %s: the first road must be 0 or more and not after the last" % text)
    return first, last


def read(path):
    """Every entry of the ledger, in file order; an absent ledger is empty. Only the last line may be cut
    short (the writer was stopped mid-line): it is left out. Any other unreadable line is an error."""
    try:
        with open(path, encoding="utf-8") as fh:
            lines = fh.read().split("\n")
    except FileNotFoundError:
        return []
    entries = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            entry = json.loads(line)
            if not isinstance(entry, dict) or not isinstance(entry.get("road"), int):
                raise ValueError("not a road")
        except ValueError:
            if number == len(lines):
                continue  # a last line without its newline: the writer was stopped while writing it
            raise LedgerError("%s, line %d: not a road of the campaign" % (path, number)) from None
        entries.append(entry)
    return entries


def roads_of(entries, seed=None, options=None):
    """Road number -> entry, after checking that every entry belongs to one run (the given seed and options,
    or the first entry's). A road driven twice must have ended alike; the first entry is kept."""
    roads = {}
    for entry in entries:
        if seed is None:
            seed, options = entry.get("seed"), entry.get("options")
        if entry.get("seed") != seed or entry.get("options") != options:
            raise LedgerError("the ledger holds roads of another run (seed %s, options %s), not of seed %s with "
                              "options %s: give each run a ledger of its own" % (
                                  entry.get("seed"), entry.get("options"), seed, options))
        roads.setdefault(entry["road"], entry)
    return roads, seed, options


def append(path, entry):
    data = (json.dumps(entry, sort_keys=True, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


def new_stats():
    return {"faults": 0, "roads": 0, "done": 0, "rounds": [], "stuck": [], "violations": [], "seconds": 0.0}


def fold(stats, entry):
    """Adds one road's result to its protocol's figures."""
    s = stats.setdefault(entry["protocol"], new_stats())
    s["roads"] += 1
    s["faults"] += len(entry["faults"])
    s["seconds"] += entry.get("seconds", 0.0)
    if entry["recovery_rounds"] is not None:
        s["done"] += 1
        s["rounds"].append(entry["recovery_rounds"])
    else:
        s["stuck"].append({"road": entry["road"], "faults": entry["faults"], "replay": entry["replay"],
                           "left": entry["left"]})
    for v in entry["violations"]:
        s["violations"].append(dict(v, road=entry["road"], faults=entry["faults"], replay=entry["replay"]))


def explained(stuck):
    """Why a road that did not finish could not, when one of its faults explains it (else None).

    - A device file changed after the user's review or the upload, or Drive's copy changed: nothing proves the
      device or PC copy elsewhere any more, so the program keeps it.
    - Drive's copy removed while the device deletion was under way: the files left on the device stay under
      the pending deletion until Drive holds them again.
    - Drive's copy removed after the work was done: every recording still missing from Drive ("drive/UNIT",
      nothing else left) is one the fault removed. Device and PC copies were destroyed while Drive held them
      (the auditor and the library checks judged each at that instant), so the fault destroyed the last copy."""
    faults, left = stuck["faults"], stuck["left"]
    if any(f.startswith("flip") or (f.startswith("drive_change") and " changed " in f) for f in faults):
        return "KEPT (a copy changed)"
    removed = {f.split(" removed ", 1)[1] for f in faults if f.startswith("drive_change") and " removed " in f}
    if not removed:
        return None
    if any(e.startswith((".e2-delete-", ".merovane-cleanup-")) for e in left):
        return "KEPT (Drive's copy removed during the deletion)"
    if left and all(e.startswith("drive/") and e[len("drive/"):] in removed for e in left):
        return "GONE (Drive's copy removed by the fault after the work)"
    return None


def protocol_of(number, protocols):
    return protocols[number % len(protocols)]


def merge(roads, protocols, cuts):
    """The figures of the uninterrupted run the ledger's roads make up: roads from 0 upwards, each protocol
    until it has `cuts` faults. Returns (stats, coverage), coverage telling the roads merged, the roads skipped
    as that run skips them, the first road that run needs and no segment drove (None when none is missing
    before the ledger's last road), and whether every protocol has its faults."""
    stats = {p: new_stats() for p in protocols}
    coverage = {"merged": [], "skipped": 0, "gap": None, "complete": False, "unused": []}
    last = max(roads) if roads else -1
    for number in range(last + 1):
        protocol = protocol_of(number, protocols)
        if stats[protocol]["faults"] >= cuts:
            coverage["skipped"] += 1
            if number in roads:
                coverage["unused"].append(number)
            continue
        if number not in roads:
            coverage["gap"] = number
            break
        fold(stats, roads[number])
        coverage["merged"].append(number)
    coverage["complete"] = all(s["faults"] >= cuts for s in stats.values())
    return stats, coverage


def programs_line(roads):
    """Which builds of the program drove the roads: a run in segments may span sittings, and a segment names
    the commit its program was built from (with "+changes" when the checkout had uncommitted changes)."""
    counts = {}
    for entry in roads:
        program = entry.get("program") or "unrecorded"
        counts[program] = counts.get(program, 0) + 1
    return "programs: " + ", ".join("%s (%d roads)" % (p, n) for p, n in counts.items())


def summary_lines(stats):
    """The per-protocol table: roads done, roads a fault explains not finishing (explained), the others
    (stuck)."""
    lines = ["%-20s %7s %6s %6s %14s %9s %6s %11s %8s" % (
        "protocol", "faults", "roads", "done", "rounds med/max", "explained", "stuck", "violations", "s/fault")]
    for protocol, s in stats.items():
        rounds = s["rounds"]
        summary = "%g/%d" % (statistics.median(rounds), max(rounds)) if rounds else "-"
        per_fault = "%.1f" % (s["seconds"] / s["faults"]) if s["faults"] else "-"
        kept = sum(1 for r in s["stuck"] if explained(r))
        lines.append("%-20s %7d %6d %6d %14s %9d %6d %11d %8s" % (
            protocol, s["faults"], s["roads"], s["done"], summary, kept, len(s["stuck"]) - kept,
            len(s["violations"]), per_fault))
    return lines


def coverage_line(coverage, seed, cuts):
    merged = coverage["merged"]
    if not merged:
        return "the ledger holds no road of seed %s from road 0 on" % seed
    text = "roads 0-%d of seed %s: %d driven, %d skipped (their protocol had %d faults)" % (
        merged[-1], seed, len(merged), coverage["skipped"], cuts)
    if coverage["gap"] is not None:
        text += "; road %d is missing, so the roads after it are left out of the figures" % coverage["gap"]
    else:
        text += "; one contiguous range"
    if coverage["unused"]:
        text += "; %d roads driven past their protocol's faults are not counted" % len(coverage["unused"])
    text += ("; every protocol has its %d faults" % cuts) if coverage["complete"] else "; the run is not finished"
    return text
