"""A USB cable pulled in the middle of each guarded scenario, once: the run ends as it must (the report when it
was the last scenario, otherwise status 2 with one sentence), nothing is left on the PC, and the next run shows
what the cut left, cleans up the debugger's own data first and leaves the card exactly as it was."""

from e2_debug.support import CARD, EXERCISES, SERIAL, DebugRun

# Scenario, the name its test recording gets, and the device request after which the cable is pulled.
CUTS = [
    ("missing", "20990101_000000",
     {"event": "pull", "match": "20990101_000000/Camera0/video.mp4"}),
    ("empty", "20990101_000001",
     {"event": "shell", "match": "then rm %s/.e2-reject-20990101_000001" % CARD, "nth": 2, "when": "after"}),
    ("unknown", "20990101_000002",
     {"event": "pull", "match": "20990101_000002/Camera0/video.mp4"}),
    ("interrupted-import", "20990101_000003",
     {"event": "pull", "match": "20990101_000003/Camera1/video.mp4"}),
    ("interrupted-delete", "20990101_000004",
     {"event": "shell", "match": "then rm %s/.e2-discard-20990101_000004" % CARD, "nth": 4, "when": "after"}),
]


class CableCuts(DebugRun):
    """One test per scenario, so that each runs as its own CTest test."""

    def cut_then_rerun(self, index, scenario, name, cut):
        self.e2()
        self.emu.call("add_e2_recording", device=SERIAL)
        before = self.card()
        self.emu.call("unplug", device=SERIAL, defer=cut)

        first = self.debug("--exercise")
        if index == len(CUTS) - 1:
            self.assertEqual(first.returncode, 1, first.stdout + first.stderr)
            statuses = dict(self.statuses(self.report_of(first)))
            self.assertEqual(statuses[scenario], "failed")
            self.assertEqual(statuses[scenario + "-cleanup"], "failed")
        else:
            # The next scenario cannot choose a name on an unplugged device: the run stops before a report.
            self.assertEqual(first.returncode, 2, first.stdout + first.stderr)
            self.assertEqual(len(first.stdout.splitlines()), 1, first.stdout)
            self.assertIn("終了: %s（録画 %s） → failed" % (scenario, name), first.stderr)
        self.assert_nothing_left_on_pc()
        self.assertTrue(any(entry.startswith(name) or name in entry for entry in self.card_names()),
                        self.card_names())  # what the cut left is on the card

        self.emu.call("plug", device=SERIAL)
        second = self.debug("--exercise")
        report = self.report_of(second)
        checks = self.checks(report)
        # The inspection shows the leftover as a test recording or as a pending deletion ...
        listed = [r["name"] for r in checks["recordings"]["details"]["recordings"]]
        pending = checks["pending-deletions"]["details"]["paths"]
        self.assertTrue(name in listed or any(name in path for path in pending), (listed, pending))
        # ... and the exercises clean it up before they run, then all pass.
        self.assertEqual(checks["leftover-test-data"]["status"], "passed", checks["leftover-test-data"])
        self.assertEqual([checks[check]["status"] for check in EXERCISES], ["passed"] * len(EXERCISES))
        self.assertEqual(self.card(), before)
        self.assert_no_debugger_data_on_card()
        self.assert_nothing_left_on_pc()


def _row(index):
    def test(self):
        self.cut_then_rerun(index, *CUTS[index])
    return test


for _index, (_scenario, _name, _cut) in enumerate(CUTS):
    setattr(CableCuts, "test_cut_in_" + _scenario.replace("-", "_"), _row(_index))
