"""The campaign's ledger: segments merge into the figures of one uninterrupted run, gaps and foreign roads are
told, and a segment started again counts the roads already driven instead of driving them again."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ledger  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts", "campaign")
PROTOCOLS = ("a", "b")
OPTIONS = {"faults": 3, "quick": False, "recovery_faults": False, "carry": True, "protocol": None}


def entry(road, faults, seed=7, recovered=True, violations=(), options=None):
    return {"seed": seed, "options": options or OPTIONS, "road": road,
            "protocol": ledger.protocol_of(road, PROTOCOLS), "faults": ["f%d" % i for i in range(faults)],
            "rounds": 3, "recovery_rounds": 1 if recovered else None, "left": [] if recovered else ["x"],
            "violations": list(violations), "replay": "scripts/campaign --seed %d --road %d" % (seed, road),
            "seconds": 2.0}


def uninterrupted(results, cuts):
    """What one run drives: roads in order, a protocol until it has `cuts` faults (results: road -> faults)."""
    counts, driven = {p: 0 for p in PROTOCOLS}, []
    for road in sorted(results):
        protocol = ledger.protocol_of(road, PROTOCOLS)
        if all(c >= cuts for c in counts.values()):
            break
        if counts[protocol] < cuts:
            counts[protocol] += results[road]
            driven.append(road)
    return counts, driven


class MergeTest(unittest.TestCase):
    # road -> faults it injected; protocol a takes the even roads, b the odd ones.
    RESULTS = {0: 2, 1: 0, 2: 3, 3: 1, 4: 1, 5: 4, 6: 2, 7: 1}

    def test_segments_in_any_order_give_the_uninterrupted_figures(self):
        counts, driven = uninterrupted(self.RESULTS, cuts=5)
        for order in ([0, 1, 2, 3, 4, 5, 6, 7], [5, 6, 7, 0, 1, 2, 3, 4], [7, 3, 1, 5, 0, 2, 4, 6]):
            roads = ledger.roads_of([entry(r, self.RESULTS[r]) for r in order])[0]
            stats, coverage = ledger.merge(roads, PROTOCOLS, 5)
            self.assertEqual({p: s["faults"] for p, s in stats.items()}, counts)
            self.assertEqual(coverage["merged"], driven)
            self.assertIsNone(coverage["gap"])
            self.assertTrue(coverage["complete"])
            # Roads 4, 6 and 7 came after their protocol had its 5 faults: driven by a segment, not the run's.
            self.assertEqual(coverage["unused"], [4, 6, 7])

    def test_coverage_cases(self):
        cases = [
            # (roads in the ledger, cuts, first missing road, complete)
            ([0, 1, 2, 3], 100, None, False),      # contiguous, not finished
            ([0, 1, 3, 4], 100, 2, False),         # a gap: road 2 was never driven
            ([1, 2, 3], 100, 0, False),            # a run starts at road 0
            ([0, 1, 2, 3, 5], 3, None, True),      # road 4 is a's, a has its 5 faults: not a gap
        ]
        for present, cuts, gap, complete in cases:
            with self.subTest(present=present, cuts=cuts):
                roads = ledger.roads_of([entry(r, self.RESULTS[r]) for r in present])[0]
                stats, coverage = ledger.merge(roads, PROTOCOLS, cuts)
                self.assertEqual(coverage["gap"], gap)
                self.assertEqual(coverage["complete"], complete)
                if gap is not None:
                    self.assertTrue(all(r < gap for r in coverage["merged"]))

    def test_violations_and_stuck_roads_keep_their_replay(self):
        roads = ledger.roads_of([entry(0, 1, violations=[{"device": {"path": "/p"}}]),
                                 entry(1, 2, recovered=False)])[0]
        stats, _ = ledger.merge(roads, PROTOCOLS, 10)
        self.assertEqual(stats["a"]["violations"][0]["replay"], "scripts/campaign --seed 7 --road 0")
        self.assertEqual(stats["a"]["violations"][0]["device"], {"path": "/p"})
        self.assertEqual(stats["b"]["stuck"][0]["road"], 1)
        self.assertEqual(stats["b"]["done"], 0)


class ExplainedTest(unittest.TestCase):
    def test_only_a_fault_that_destroyed_or_changed_the_copy_explains_a_road_left_unfinished(self):
        removed = "drive_change@3 removed unit_A"
        cases = [
            # (faults, left, explained)
            (["flip@2 flipped rec-1/imu.jsonl at 5"], ["rec-1"], True),
            (["drive_change@1 changed unit_A/rgb.mp4"], ["library/unit_A"], True),
            ([removed], [".e2-delete-20240501_093015-" + "0" * 64], True),
            ([removed], ["drive/unit_A"], True),             # the work was done; then Drive lost its copy
            ([removed], ["drive/unit_B"], False),            # another recording never reached Drive
            ([removed], ["drive/unit_A", "rec-1"], False),   # a device copy is still there: upload it again
            ([removed], ["drive/unit_A", "library/unit_A"], False),
            (["kill@3", "unplug@2"], ["rec-1"], False),
            (["kill@3"], [], False),
        ]
        for faults, left, expected in cases:
            with self.subTest(faults=faults, left=left):
                self.assertEqual(bool(ledger.explained({"faults": faults, "left": left})), expected)


class LedgerFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "run.jsonl")

    def tearDown(self):
        self.dir.cleanup()

    def test_a_last_line_cut_short_is_left_out_and_any_other_bad_line_refused(self):
        ledger.append(self.path, entry(0, 1))
        with open(self.path, "a", encoding="utf-8") as fh:
            fh.write('{"seed": 7, "road": 1, "fau')
        self.assertEqual([e["road"] for e in ledger.read(self.path)], [0])
        ledger.append(self.path, entry(2, 1))  # the cut line is now in the middle
        with self.assertRaises(ledger.LedgerError):
            ledger.read(self.path)

    def test_one_ledger_holds_one_run(self):
        for other in (entry(1, 1, seed=8), entry(1, 1, options=dict(OPTIONS, faults=4))):
            with self.subTest(other=other["seed"]), self.assertRaises(ledger.LedgerError):
                ledger.roads_of([entry(0, 1), other])
        with self.assertRaises(ledger.LedgerError):
            ledger.roads_of([entry(0, 1)], seed=7, options=dict(OPTIONS, carry=False))

    def test_road_ranges(self):
        self.assertEqual(ledger.parse_roads("3-9"), (3, 9))
        self.assertEqual(ledger.parse_roads("4"), (4, 4))
        for bad in ("9-3", "-1", "a-b", "1-2-3"):
            with self.subTest(bad=bad), self.assertRaises(ledger.LedgerError):
                ledger.parse_roads(bad)

    def test_a_finished_run_started_again_drives_nothing_and_reports_it_whole(self):
        # Six roads of one fault each: every protocol of the real campaign has its one fault, so the segment
        # must count them from the ledger; the program named does not exist and is never started.
        real = ("darida_retirement", "darida_discard", "e2_delete", "e2_discard", "e2_problem", "upload_pc_removal")
        for road in range(6):
            line = dict(entry(road, 1), protocol=real[road], options=dict(OPTIONS, faults=3, carry=False))
            ledger.append(self.path, line)
        program = os.path.join(self.dir.name, "program")
        open(program, "w").close()
        resumed = subprocess.run([sys.executable, SCRIPT, "--seed", "7", "--faults", "3", "--cuts", "1", "--ledger",
                                  self.path, "--program", program], capture_output=True, text=True, timeout=120)
        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assertIn("6 faults", resumed.stdout)
        self.assertIn("(0 of its 6 roads driven now)", resumed.stdout)
        report = subprocess.run([sys.executable, SCRIPT, "--report", self.path, "--cuts", "1"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
        self.assertIn("roads 0-5 of seed 7: 6 driven, 0 skipped", report.stdout)
        self.assertIn("one contiguous range", report.stdout)
        with open(self.path, encoding="utf-8") as fh:
            self.assertEqual(len(fh.read().splitlines()), 6)  # nothing driven, nothing appended


if __name__ == "__main__":
    unittest.main()
