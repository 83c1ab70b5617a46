"""The program against devices as they really turn up: not yet allowed, unreadable files, a restarted server."""

import os

from cli.support import CONNECT_MESSAGE, ROOT, CliTest

COMMUNICATION = "端末と通信できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。"
MIB = 1024 * 1024


class DeviceStates(CliTest):
    def test_glasses_waiting_for_the_debugging_prompt_are_refused_with_the_connect_message(self):
        for state in ("unauthorized", "offline", "no permissions"):
            with self.subTest(state):
                self.call("plug", kind="darida", serial="G1", packages=["io.merovane.darida"], state=state)
                self.recording()
                run = self.run_cli()
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.strip(), CONNECT_MESSAGE)
                self.assertFalse(os.path.exists(self.output))
                # nothing was asked of the device beyond finding it
                self.assertEqual(self.call("history", device="G1")["entries"], [])
                self.call("unplug", device="G1")
                self.call("remove_device", device="G1")

    def test_glasses_with_android_10s_toybox_import_as_the_current_ones(self):
        # Android 10's toybox lacks options that later ones have (mv -T among them);
        # every command the import sends must work with it.
        self.call("plug", kind="darida", serial="G10", packages=["io.merovane.darida"], toybox="0.8.0")
        self.recording(device="G10")
        run = self.run_cli()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.totals(run), "新規 1件 / 取り込み済み 0件 / 未確定 0件 / エラー 0件")
        self.assertEqual(len(self.published()), 1)

    def test_a_folder_named_outside_ascii_beside_the_recordings_is_left_alone(self):
        # toybox lists the name as its UTF-8 bytes (busybox would print "?" for each)
        self.glasses()
        self.recording()
        self.call("run", device="G1", command="mkdir '%s/録画メモ'" % ROOT)
        run = self.run_cli()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.totals(run), "新規 1件 / 取り込み済み 0件 / 未確定 0件 / エラー 0件")
        self.assertTrue(os.path.isdir(self.call("host_path", device="G1", path=ROOT + "/録画メモ")["host_path"]))

    def test_a_file_the_device_user_may_not_read_fails_that_recording_only(self):
        self.glasses()
        locked = self.recording(name="rec-20260910T185832.079Z")
        self.recording(name="rec-20260910T185933.079Z")
        self.call("run", device="G1", command="chmod 000 %s/imu.jsonl" % locked["path"])
        run = self.run_cli()
        self.assertEqual(run.returncode, 1)
        self.assertIn("録画を取り込めませんでした。\n" + COMMUNICATION, run.stdout)
        self.assertEqual(self.totals(run), "新規 1件 / 取り込み済み 0件 / 未確定 0件 / エラー 1件")
        self.assertEqual(len(self.published()), 1)
        self.assertEqual(self.staging_entries(), [])
        pulls = [e["text"] for e in self.call("history", device="G1", kind="pull")["entries"]]
        self.assertIn(locked["path"] + "/imu.jsonl", pulls)

    def test_a_server_restart_mid_import_publishes_nothing_and_the_next_run_imports(self):
        self.glasses()
        rec = self.recording(sizes={"rgb.mp4": 8 * MIB})
        # Another program on the PC runs `adb kill-server` while the video is copied.
        self.call("restart_server", device="G1",
                  defer={"event": "pull", "match": rec["path"] + "/rgb.mp4", "after_bytes": 2 * MIB})
        run = self.run_cli()
        self.assertEqual(run.returncode, 1)
        self.assertIn(COMMUNICATION, run.stdout)
        self.assertEqual(self.published(), [])
        self.assertEqual(self.staging_entries(), [])
        self.assertEqual(self.call("ping")["restarts"], 1)
        again = self.run_cli()
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(len(self.published()), 1)
