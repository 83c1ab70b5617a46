"""Interruptions and damage: the PC folder is either absent or complete and verified, never partial."""

import os
import signal
import subprocess
import time

from cli.support import ADB, PROGRAM, ROOT, CliTest

MISMATCH_VIDEO = "録画データが元のファイルと一致しません（rgb.mp4）。管理者に確認してください。"
MIB = 1024 * 1024


class Faults(CliTest):
    def test_second_run_on_the_same_output_is_refused_at_once(self):
        self.glasses()
        self.recording(sizes={"rgb.mp4": 4 * MIB})
        self.call("slow_pull", device="G1", bytes_per_second=256 * 1024)
        first = self.start_cli()
        self.addCleanup(first.kill)
        self.wait_for_line(first, "録画データをコピーしています…（1/4）")
        second = self.run_cli(timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stderr.strip(),
                         "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください。")
        self.call("slow_pull", device="G1", bytes_per_second=0)
        out, _ = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0)
        self.assertIn("新規 1件", out)

    def test_file_changing_during_the_copy_publishes_nothing(self):
        self.glasses()
        rec = self.recording(sizes={"rgb.mp4": 2 * MIB})
        self.call("change_during_pull", device="G1", path=rec["path"] + "/rgb.mp4", after_bytes=MIB)
        run = self.run_cli()
        self.assertEqual(run.returncode, 1)
        self.assertIn("録画を取り込めませんでした。\n" + MISMATCH_VIDEO, run.stdout)
        self.assertEqual(self.totals(run), "新規 0件 / 取り込み済み 0件 / 未確定 0件 / エラー 1件")
        self.assertEqual(self.published(), [])
        self.assertEqual(self.staging_entries(), [])

    def test_changed_pc_copy_is_reported_and_left_untouched(self):
        self.glasses()
        self.recording()
        self.assertEqual(self.run_cli().returncode, 0)
        unit = self.published()[0]
        video = os.path.join(self.output, unit, "rgb.mp4")
        with open(video, "r+b") as fh:
            fh.seek(100)
            byte = fh.read(1)
            fh.seek(100)
            fh.write(bytes([byte[0] ^ 0xFF]))
        damaged = open(video, "rb").read()
        run = self.run_cli()
        self.assertEqual(run.returncode, 1)
        self.assertIn(MISMATCH_VIDEO, run.stdout)
        self.assertEqual(open(video, "rb").read(), damaged)

    def test_unplugging_during_a_pull_leaves_no_folder_and_no_staging(self):
        self.glasses()
        rec = self.recording(sizes={"rgb.mp4": 8 * MIB})
        self.call("unplug", device="G1", defer={"event": "pull", "match": rec["path"] + "/rgb.mp4",
                                                "after_bytes": 2 * MIB})
        run = self.run_cli()
        self.assertEqual(run.returncode, 1)
        self.assertIn("端末と通信できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。", run.stdout)
        self.assertEqual(self.published(), [])
        self.assertEqual(self.staging_entries(), [])

    def test_abandoned_staging_folders_are_reclaimed_before_importing(self):
        self.glasses()
        self.recording()
        staging = os.path.join(os.path.dirname(self.output), ".Darida-importing")
        os.makedirs(os.path.join(staging, "rec-20260910T185832.079Z-k3x_9q2a", "partial"))
        os.makedirs(os.path.join(staging, "keep-me"))
        run = self.run_cli()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.staging_entries(), ["keep-me"])

    def test_interrupt_during_a_large_pull_stops_at_once(self):
        self.glasses()
        self.recording(sizes={"rgb.mp4": 64 * MIB})
        self.call("slow_pull", device="G1", bytes_per_second=MIB)
        process = self.start_cli()
        self.addCleanup(process.kill)
        self.wait_for_line(process, "録画データをコピーしています…（1/4）")
        time.sleep(0.5)
        children = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True).stdout.split()
        self.assertEqual(len(children), 1, children)  # the adb client pulling the video
        with open("/proc/%s/cmdline" % children[0], "rb") as fh:
            self.assertIn(b"\0pull\0", fh.read())
        process.send_signal(signal.SIGINT)  # to the program only, as its own process group would not be
        _, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 130)
        self.assertEqual(err, "\n処理を中止しました。\n")
        self.assertEqual(self.published(), [])
        self.assertEqual(self.staging_entries(), [])
        # That very client was stopped with the program (a pid is not reused this fast).
        self.assertFalse(os.path.exists("/proc/%s" % children[0]))


class DeviceRoads(CliTest):
    def test_failure_file_appearing_while_the_device_hashes_publishes_nothing(self):
        self.glasses()
        rec = self.recording()
        # The device hashes its files, tests that the recording is finished and reads its metadata in one
        # command after the copy: the file appears as that command starts, after the copy.
        self.call("write_file", device="G1", path=rec["path"] + "/failure.json", text="{}",
                  defer={"event": "shell", "match": "sha256sum", "when": "before"})
        run = self.run_cli()
        self.assertEqual(run.returncode, 1)
        self.assertIn("録画を取り込めませんでした。\n取り込み中に端末の録画データが変わりました。録画の保存が終わってから、"
                      "もう一度「端末を再確認」を押してください。", run.stdout)
        self.assertEqual(self.published(), [])
        self.assertEqual(self.staging_entries(), [])

    def test_unit_id_that_did_not_reach_the_device_is_refused(self):
        # The rename claims success but never happened: only reading the file back shows it.
        self.glasses()
        rec = self.recording()
        original = self.device_bytes(rec["path"] + "/metadata.json")
        self.call("fail_shell", device="G1", match=" && mv ", action="output", stdout="renamed\n")
        run = self.run_cli()
        self.assertEqual(run.returncode, 1)
        self.assertIn("録画を取り込めませんでした。\n録画識別子を端末へ保存できませんでした。管理者に確認してください。", run.stdout)
        self.assertEqual(self.device_bytes(rec["path"] + "/metadata.json"), original)
        self.assertEqual(self.published(), [])

    def test_adb_variables_of_the_environment_do_not_reach_the_client(self):
        self.glasses()
        self.recording()
        self.env.update(ANDROID_SERIAL="NOBODY", ADB_SERVER_SOCKET="tcp:127.0.0.1:9",
                        ANDROID_ADB_SERVER_ADDRESS="192.0.2.1", ANDROID_ADB_SERVER_PORT="9")
        run = self.run_cli()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.totals(run), "新規 1件 / 取り込み済み 0件 / 未確定 0件 / エラー 0件")

    def test_a_second_device_plugged_during_the_import_is_never_used(self):
        self.glasses()
        self.recording(sizes={"rgb.mp4": 2 * MIB})
        self.call("slow_pull", device="G1", bytes_per_second=MIB)
        process = self.start_cli()
        self.addCleanup(process.kill)
        self.wait_for_line(process, "録画データをコピーしています…（1/4）")
        self.glasses("G2")
        self.recording(device="G2")
        self.call("history", device="G2", clear=True)
        self.call("slow_pull", device="G1", bytes_per_second=0)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, out + err)
        self.assertIn("新規 1件 / 取り込み済み 0件 / 未確定 0件 / エラー 0件", out)
        self.assertEqual(self.call("history", device="G2")["entries"], [])

    def test_runs_without_standard_streams(self):
        # Started with stdout and stderr closed: the next files the program opens must not become its console.
        self.glasses()
        self.recording()
        run = subprocess.run(["sh", "-c", 'exec "$@" >&- 2>&-', "sh"] + self.cli_args(), stdin=subprocess.DEVNULL,
                             env=self.env, timeout=300)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(len(self.published()), 1)
        lock = os.path.join(os.path.dirname(self.output), ".Darida-importing", "import.lock")
        self.assertEqual(os.path.getsize(lock), 0)


class FreeSpace(CliTest):
    """The output lives on a private tmpfs of an exact size, mounted in a user namespace."""

    def run_on_tmpfs(self, size_bytes, fill_when=None):
        """Runs the program with its output on a tmpfs of `size_bytes`; with `fill_when` (a shell glob below the
        disk), something else fills the disk to the last byte once that path appears."""
        mount = os.path.join(self.tmp, "disk")
        os.makedirs(mount, exist_ok=True)
        output = os.path.join(mount, "Darida")
        script = 'mount -t tmpfs -o size=%d tmpfs "$1" && shift && exec "$@"' % size_bytes
        if fill_when:
            script = ('mount -t tmpfs -o size=%d tmpfs "$1" || exit 99; disk=$1; shift; "$@" & program=$!; '
                      'until ls "$disk"/%s >/dev/null 2>&1; do sleep 0.05; done; '
                      'cat /dev/zero > "$disk/filler" 2>/dev/null; wait $program') % (size_bytes, fill_when)
        command = ["unshare", "-r", "-m", "sh", "-c", script, "sh", mount] + self.cli_args(output=output)
        return subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=self.env,
                              timeout=300)

    def test_exactly_size_plus_256_mib_is_enough_and_one_byte_less_is_not(self):
        page = 4096
        created_at = "2026-09-10T18:58:32.079Z"
        growth = len(',\n  "unit_id": "unit_local_20260910T185832079Z_XXXXXXXX",\n  "site_id": "local"')

        def prepared(video_size):
            self.call("remove_device", device="G1") if self.call("devices")["devices"] else None
            self.glasses()
            rec = self.recording(created_at=created_at, sizes={"rgb.mp4": video_size})
            others = sum(len(self.device_bytes(rec["path"] + "/" + n)) for n in ("frames.jsonl", "imu.jsonl",
                                                                                   "metadata.json"))
            return video_size + others + growth

        total = prepared(700 * page)
        video = 700 * page + (-total) % page  # the whole recording, once identified, fills whole pages
        total = prepared(video)
        self.assertEqual(total % page, 0)
        run = self.run_on_tmpfs(total + 256 * MIB)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("新規 1件", run.stdout)

        total = prepared(video + 1)  # one byte more to store than the disk offers
        run = self.run_on_tmpfs(total - 1 + 256 * MIB)
        self.assertEqual(run.returncode, 1)
        self.assertIn("PCの空き容量が足りません。管理者に空き容量を増やしてもらってから、もう一度「端末を再確認」を押してください。"
                      "必要な空き容量：%.2f GB + 256 MB" % (total / 1073741824), run.stdout)

    def test_disk_filling_up_during_the_copy_is_reported_as_missing_space(self):
        self.glasses()
        rec = self.recording(sizes={"rgb.mp4": 8 * MIB})
        self.call("slow_pull", device="G1", bytes_per_second=2 * MIB)
        run = self.run_on_tmpfs(16 * MIB + 256 * MIB, fill_when=".Darida-importing/*/rgb.mp4")
        total = sum(len(self.device_bytes(rec["path"] + "/" + n))
                    for n in ("rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"))
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("録画を取り込めませんでした。\nPCの空き容量が足りません。管理者に空き容量を増やしてもらってから、"
                      "もう一度「端末を再確認」を押してください。必要な空き容量：%.2f GB + 256 MB" % (total / 1073741824),
                      run.stdout)
        self.assertEqual(self.totals(run), "新規 0件 / 取り込み済み 0件 / 未確定 0件 / エラー 1件")
