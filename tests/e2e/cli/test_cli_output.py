"""Output folders the program cannot use are refused before anything is copied, in the user's language."""

import os
import subprocess

from cli.support import CliTest

OUTPUT_MESSAGE = "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。"
CROSS_DEVICE_MESSAGE = ("保存先と同じドライブに作業用フォルダを作れません。保存先にはドライブの直下ではなく、"
                        "その中のフォルダを指定してください。")


class OutputFolder(CliTest):
    def setUp(self):
        super().setUp()
        self.glasses()
        self.recording(created_at="2026-09-10T18:58:32.079Z")

    def assert_refused(self, run, message):
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr.strip(), message)
        self.assertNotIn("filesystem error", run.stdout + run.stderr)

    def test_unusable_outputs_are_refused_with_a_sentence(self):
        pc = os.path.join(self.tmp, "pc")
        os.makedirs(pc)
        with open(os.path.join(pc, "a-file"), "w") as fh:
            fh.write("x")
        with open(os.path.join(pc, ".staging-file-importing"), "w") as fh:
            fh.write("x")
        cases = [
            ("output is a file", os.path.join(pc, "a-file")),
            ("output below a file", os.path.join(pc, "a-file", "Darida")),
            ("staging place is a file", os.path.join(pc, "staging-file")),
        ]
        for name, output in cases:
            with self.subTest(name):
                self.assert_refused(self.run_cli(output=output), OUTPUT_MESSAGE)

    def test_output_at_the_root_of_another_file_system_is_refused_before_copying(self):
        # The output is the root of a private tmpfs, as a USB disk's root would be: its staging sibling would
        # lie on another file system, so the publishing rename could never succeed.
        disk = os.path.join(self.tmp, "disk")
        os.makedirs(disk)
        script = 'mount -t tmpfs -o size=64m tmpfs "$1" && shift && "$@"; status=$?; echo DISK:; ls -A "$0"; exit $status'
        command = ["unshare", "-r", "-m", "sh", "-c", script, disk, disk] + self.cli_args(output=disk)
        run = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=self.env,
                             timeout=300)
        self.assert_refused(run, CROSS_DEVICE_MESSAGE)
        self.assertEqual(run.stdout.split("DISK:")[-1].strip(), "")  # nothing was written to the disk
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(["disk", "emulator", "home"]))
