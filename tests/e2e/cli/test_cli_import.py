"""The main road of the command-line importer and its refusals before any copy."""

import json
import os
import subprocess

from cli.support import CONNECT_MESSAGE, PACKAGE, PROGRAM, ROOT, CliTest


class MainRoad(CliTest):
    def test_two_runs_import_then_verify_again(self):
        self.glasses()
        # Members the importer does not know travel unchanged, integers beyond 64 bits digit for digit.
        first = self.recording(extra_metadata={"sensor_serial": 123456789012345678901234567890,
                                               "calibration": {"epoch_ns": -98765432109876543210, "gain": 0.25}})
        second = self.recording()
        self.recording(variant="partial")
        originals = {r["name"]: json.loads(self.device_bytes(r["path"] + "/metadata.json")) for r in (first, second)}

        run = self.run_cli()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.totals(run), "新規 2件 / 取り込み済み 0件 / 未確定 1件 / エラー 0件")
        self.assertIn("保存先: " + os.path.realpath(self.output), run.stdout)
        self.assertIn("端末の録画は保持しています。\n録画フォルダを Google Drive のアップロード先へドラッグ＆ドロップしてください。",
                      run.stdout)

        folders = self.published()
        self.assertEqual(len(folders), 2)
        for rec in (first, second):
            device_meta_bytes = self.device_bytes(rec["path"] + "/metadata.json")
            device_meta = json.loads(device_meta_bytes)
            unit = device_meta["unit_id"]
            self.assertIn(unit, folders)
            self.assertTrue(unit.startswith("unit_local_"))
            # The identity is appended as the last two members; everything else keeps its order and bytes.
            self.assertEqual(list(device_meta)[-2:], ["unit_id", "site_id"])
            expected = dict(originals[rec["name"]], unit_id=unit, site_id="local")
            self.assertEqual(device_meta_bytes,
                             (json.dumps(expected, indent=2, ensure_ascii=False) + "\n").encode("utf-8"))
            for name in ("rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"):
                with open(os.path.join(self.output, unit, name), "rb") as fh:
                    self.assertEqual(fh.read(), self.device_bytes(rec["path"] + "/" + name), name)
            self.assertEqual(sorted(os.listdir(os.path.join(self.output, unit))),
                             ["frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"])
        self.assertEqual(self.staging_entries(), [])

        pulls_before = len(self.call("history", device="G1", kind="pull")["entries"])
        again = self.run_cli()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.totals(again), "新規 0件 / 取り込み済み 2件 / 未確定 1件 / エラー 0件")
        self.assertEqual(len(self.call("history", device="G1", kind="pull")["entries"]), pulls_before)
        self.assertEqual(self.published(), folders)

    def test_clip_limits_the_run_and_diagnostic_output_takes_every_line(self):
        self.glasses()
        wanted = self.recording()
        self.recording()
        diag = os.path.join(self.tmp, "diag.txt")
        run = subprocess.run([PROGRAM, "--diagnostic-output", diag] + self.cli_args("--clip", wanted["name"])[1:],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL, env=self.env, timeout=300)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout + run.stderr, "")
        with open(diag, encoding="utf-8") as fh:
            text = fh.read()
        self.assertIn("新規 1件 / 取り込み済み 0件 / 未確定 0件 / エラー 0件", text)
        self.assertEqual(oct(os.stat(diag).st_mode & 0o777), "0o600")
        self.assertEqual(len(self.published()), 1)

    def test_site_id_and_existing_identity(self):
        self.glasses()
        foreign = self.recording(unit_id="unit_local_20260910T185832079Z_ABCDEFGH", site_id="local")
        run = self.run_cli("--site-id", "acme")
        self.assertEqual(run.returncode, 1)
        self.assertIn("録画識別子と事業所の設定が一致しません。管理者に確認してください。", run.stdout)
        self.assertEqual(self.totals(run), "新規 0件 / 取り込み済み 0件 / 未確定 0件 / エラー 1件")
        meta = json.loads(self.device_bytes(foreign["path"] + "/metadata.json"))
        self.assertEqual(meta["site_id"], "local")  # nothing written

    def test_same_site_unit_without_site_id_gets_site_added(self):
        self.glasses()
        rec = self.recording(unit_id="unit_acme_20260910T185832079Z_ABCDEFGH")
        run = self.run_cli("--site-id", "acme")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        meta = json.loads(self.device_bytes(rec["path"] + "/metadata.json"))
        self.assertEqual((meta["unit_id"], meta["site_id"]), ("unit_acme_20260910T185832079Z_ABCDEFGH", "acme"))
        self.assertEqual(self.published(), ["unit_acme_20260910T185832079Z_ABCDEFGH"])


class Refusals(CliTest):
    def test_devices_that_cannot_be_pinned(self):
        cases = {
            "none": ([], CONNECT_MESSAGE),
            "two": ([("G1", "darida"), ("G2", "darida")], CONNECT_MESSAGE),
            "unknown_serial": ([("unknown", "darida")],
                               "端末を確認できません。USBケーブルをつなぎ直し、もう一度「端末を再確認」を押してください。"),
        }
        for name, (devices, message) in cases.items():
            with self.subTest(name):
                for serial, _ in devices:
                    self.glasses(serial)
                run = self.run_cli()
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.strip(), message)
                self.assertFalse(os.path.exists(self.output))
                for serial, _ in devices:
                    self.call("unplug", device=serial)

    def test_both_recording_apps_need_a_package_choice(self):
        self.glasses(packages=(PACKAGE, PACKAGE + ".debug"))
        self.recording(package=PACKAGE)
        run = self.run_cli()
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.strip(),
                         "端末の撮影アプリを確認できません。管理者に端末の設定を確認してもらってください。")
        chosen = self.run_cli("--package", PACKAGE)
        self.assertEqual(chosen.returncode, 0, chosen.stderr)
        self.assertEqual(self.totals(chosen), "新規 1件 / 取り込み済み 0件 / 未確定 0件 / エラー 0件")

    def test_clip_names(self):
        self.glasses()
        self.recording()
        bad = self.run_cli("--clip", "rec-20260910T185832Z")
        self.assertEqual(bad.returncode, 1)
        self.assertEqual(bad.stderr.strip(), "録画フォルダの名前を確認できません。管理者に確認してください。")
        self.assertFalse(os.path.exists(os.path.dirname(self.output)))
        absent = self.run_cli("--clip", "rec-20200101T000000.000Z")
        self.assertEqual(absent.returncode, 1)
        self.assertEqual(absent.stderr.strip(),
                         "指定した録画が端末に見つかりません（rec-20200101T000000.000Z）。端末を確認してください。")

    def test_output_below_a_link_is_refused_and_nothing_created(self):
        self.glasses()
        self.recording()
        real = os.path.join(self.tmp, "real")
        os.makedirs(real)
        os.symlink(real, os.path.join(self.tmp, "linked"))
        run = self.run_cli(output=os.path.join(self.tmp, "linked", "sub", "Darida"))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.strip(),
                         "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。")
        self.assertEqual(os.listdir(real), [])

    def test_options_and_help(self):
        cases = [(["--help"], 0), (["--bogus"], 2), (["--output"], 2), (["--package", "other.app"], 2)]
        for args, status in cases:
            with self.subTest(args=args):
                run = subprocess.run([PROGRAM, "--cli"] + args, capture_output=True, text=True,
                                     stdin=subprocess.DEVNULL, env=self.env, timeout=60)
                self.assertEqual(run.returncode, status, run.stderr)
        help_text = subprocess.run([PROGRAM, "--cli", "-h"], capture_output=True, text=True, env=self.env).stdout
        for text in ("端末の録画をUSBでPCに取り込みます。", "保存先フォルダ", "ADB の実行ファイル", "撮影アプリのパッケージ",
                     "取り込むクリップ名を1つに限定（例: rec-20260910T185832.079Z）", "匿名の事業所ID",
                     "完了後に保存先を開く"):
            self.assertIn(text, help_text)
