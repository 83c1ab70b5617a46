"""The field debugger's runs, each from a fresh emulated server: what it reports, what it exits with, what it
leaves (nothing) and what it never changes (the real recordings, to the byte and the modification time)."""

import os
import re
import time

from e2_debug.support import (CARD, EXERCISES, INSPECTION, SCENARIOS, SERIAL, WRITING_WORDS, DebugRun)

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "empty_card_report.json")
NOT_E2 = "USB接続された端末はTobi E2として確認できません。"
CONNECT_MESSAGE = ("端末の電源を入れ、データ通信に対応したUSB-Cケーブルで1台だけつないでください。\n"
                   "つなぎ直したら、もう一度「端末を再確認」を押してください。")


class Runs(DebugRun):
    def two_recordings(self):
        """The first by name is the larger one, so choosing by size is not choosing by name."""
        big = self.recording(sizes={"Camera1/video.mp4": 3 * 1024 * 1024})["name"]
        small = self.recording()["name"]
        return big, small

    def test_healthy_card_with_exercise_passes_and_changes_nothing(self):
        self.e2()
        big, small = self.two_recordings()
        before = self.card()
        run = self.debug("--exercise")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        report = self.report_of(run)
        self.assertEqual([name for name, _ in self.statuses(report)], INSPECTION + EXERCISES)
        self.assertTrue(all(status in ("passed", "observed") for _, status in self.statuses(report)), report)
        self.assertTrue(report["passed"])
        self.assertEqual(report["device_serial"], SERIAL)
        self.assertRegex(report["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        transfer = self.checks(report)["real-recording-transfer"]["details"]
        self.assertEqual(transfer["recording_name"], small)
        self.assertEqual(transfer["files"], 14)
        self.assertEqual(self.card(), before)  # real recordings to the byte and the time; nothing of ours left
        self.assert_nothing_left_on_pc()
        # One line as each check starts and ends, with the test recording's name where there is one.
        for index, scenario in enumerate(SCENARIOS):
            self.assertIn("開始: %s（録画 20990101_00000%d）" % (scenario, index), run.stderr)
        self.assertIn("開始: real-recording-transfer（録画 %s）" % small, run.stderr)
        self.assertEqual(len(re.findall(r"^終了: .* → (passed|observed)（\d+\.\d秒）$", run.stderr, re.M)),
                         len(report["checks"]))
        del big

    def test_report_file_in_new_nested_folders(self):
        self.e2()
        self.two_recordings()
        run = self.debug("--output", "~/reports/site-a/e2.json")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        target = os.path.join(self.home, "reports", "site-a", "e2.json")
        self.assertEqual(run.stdout, target + "\n")
        with open(target, encoding="utf-8") as fh:
            text = fh.read()
        self.assertTrue(text.endswith("}\n"))
        self.assertIn("録画2件中2件が14ファイル揃っています。", text)  # Japanese as itself, not escaped

    def test_card_with_io_errors_blocks_the_exercises_without_writing(self):
        self.e2()
        self.two_recordings()
        self.emu.call("set_dmesg", device=SERIAL,
                      text="[   40.2] Buffer I/O error on dev mmcblk0p1, logical block 8192, async page read")
        before = self.card()
        run = self.debug("--exercise")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        checks = self.checks(self.report_of(run))
        self.assertEqual(checks["sd-storage"]["status"], "failed")
        self.assertEqual(checks["sd-storage"]["details"]["code"], "io-error")
        self.assertEqual(checks["guarded-fault-exercises"]["status"], "blocked")
        self.assertEqual(checks["guarded-fault-exercises"]["details"], {"code": "io-error"})
        self.assertEqual(checks["real-recording-transfer"]["status"], "passed")  # reading is still allowed
        writes = [command for command in self.shell_history() if any(word in command for word in WRITING_WORDS)]
        self.assertEqual(writes, [])
        self.assertEqual(self.pushes(), [])
        self.assertEqual(self.card(), before)
        self.assert_nothing_left_on_pc()

    def test_unclean_card_still_runs_the_exercises(self):
        self.e2()
        self.two_recordings()
        self.emu.call("set_shutdown_marker", device=SERIAL, text="unclean")
        before = self.card()
        run = self.debug("--exercise")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)  # sd-storage is not "ok"
        report = self.report_of(run)
        self.assertEqual(self.checks(report)["sd-storage"]["details"]["code"], "unclean")
        self.assertEqual([name for name, _ in self.statuses(report)], INSPECTION + EXERCISES)
        self.assertEqual([status for name, status in self.statuses(report) if name in EXERCISES],
                         ["passed"] * len(EXERCISES))
        self.assertEqual(self.card(), before)
        self.assert_nothing_left_on_pc()

    def test_pending_deletion_blocks_the_exercises(self):
        self.e2()
        big, _ = self.two_recordings()
        manifest = "%s/.e2-manifest-discard-%s-%s" % (CARD, big, "0" * 64)
        self.emu.call("write_file", device=SERIAL, path=manifest, text="{}")
        before = self.card()
        run = self.debug("--exercise")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        checks = self.checks(self.report_of(run))
        self.assertEqual(checks["pending-deletions"]["status"], "failed")
        self.assertEqual(checks["pending-deletions"]["details"], {"paths": [manifest]})
        self.assertEqual(checks["guarded-fault-exercises"]["status"], "blocked")
        self.assertEqual(checks["guarded-fault-exercises"]["message"],
                         "既存の削除再開処理があるため、試験データを追加しません。")
        self.assertEqual(self.card(), before)  # another PC's deletion is not ours to finish or remove

    def test_calibration_differing_between_complete_recordings(self):
        self.e2()
        first = self.recording()["name"]
        second = self.recording(calibration={"Camera1": {"fx": 150.0}})["name"]
        self.recording(variant="missing")  # incomplete recordings are not compared
        run = self.debug()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        checks = self.checks(self.report_of(run))
        calibration = checks["calibration"]
        self.assertEqual(calibration["status"], "failed")
        self.assertEqual(calibration["message"], "完成録画間でカメラまたはIMU校正値が変わっています。")
        hashes = calibration["details"]["recording_hashes"]
        self.assertEqual(sorted(hashes), [first, second])
        self.assertEqual(hashes[first]["Camera0/camera_params.json"], hashes[second]["Camera0/camera_params.json"])
        self.assertNotEqual(hashes[first]["Camera1/camera_params.json"],
                            hashes[second]["Camera1/camera_params.json"])
        self.assertEqual(checks["recordings"]["message"], "録画3件中2件が14ファイル揃っています。")

    def test_glasses_instead_of_an_e2(self):
        self.emu.call("plug", kind="darida", serial="G1", packages=["io.merovane.darida"])
        run = self.debug()
        self.assertEqual((run.returncode, run.stdout), (2, NOT_E2 + "\n"), run.stderr)

    def test_nothing_plugged_is_retried_until_the_wait_ends(self):
        self.emu.call("host_requests", clear=True)
        started = time.monotonic()
        run = self.debug("--wait", "2")
        elapsed = time.monotonic() - started
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertEqual(run.stdout, CONNECT_MESSAGE + "\n")  # the bridge's own message, nothing else
        self.assertGreaterEqual(elapsed, 2.0)
        asked = [r for r in self.emu.call("host_requests")["requests"] if "tport:usb" in r or "host-usb" in r]
        self.assertGreaterEqual(len(asked), 2, asked)  # asked again, not once

    def test_bad_arguments_give_the_usage_and_status_2(self):
        for args in (["--wait", "soon"], ["--colour"], ["--output"]):
            run = self.debug(*args)
            self.assertEqual(run.returncode, 2, args)
            self.assertTrue(run.stderr.startswith("usage: merovane-import --e2-debug"), run.stderr)
            self.assertEqual(run.stdout, "")

    def test_report_bytes_of_an_empty_card(self):
        self.e2()
        run = self.debug()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        created = re.search(r'"created_at": "([^"]+)"', run.stdout).group(1)
        with open(GOLDEN, encoding="utf-8") as fh:
            expected = fh.read().replace("@CREATED_AT@", created)
        self.assertEqual(run.stdout, expected)

    def test_a_foreign_folder_with_a_test_name_is_skipped_and_kept(self):
        self.e2()
        foreign = self.recording(name="20990101_000000", exposure_ns=1700000000000000000)["name"]
        before = self.card()
        run = self.debug("--exercise")
        report = self.report_of(run)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("開始: missing（録画 20990101_000001）", run.stderr)
        self.assertNotIn("leftover-test-data", self.checks(report))  # not ours: not cleaned, not reported
        self.assertEqual(self.card(), before)
        self.assertIn(foreign, self.card_names())
        self.assert_nothing_left_on_pc()
