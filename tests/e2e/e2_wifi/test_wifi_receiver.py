"""The E2 Wi-Fi receiver end to end: the program's Receiver in a host process, the E2 played by the sender."""

import hashlib
import json
import os
import shutil
import stat
import unittest

from e2_wifi import support
from e2_wifi.support import MESSAGES, NAME, TOKEN, UNIT, sender

FILE = "Sensors/mag.csv"


def header(*lines):
    return "".join(line + "\n" for line in lines).encode("latin-1")


class WifiReceiverTest(unittest.TestCase):
    def start(self, **kwargs):
        self.dir = support.temp_dir(self)
        host = support.ReceiverHost(self.dir, **kwargs)
        self.addCleanup(host.stop)
        return host

    def test_a_pushed_recording_is_published_recorded_and_finished_again(self):
        host = self.start()
        folder = support.build_recording(os.path.join(self.dir, "e2"))
        manifest = sender.manifest(folder)
        log = host.sender().push(folder, NAME)
        self.assertEqual([answer for request, answer in log if request.startswith("check")], ["FILE_MISSING"] * 14)
        self.assertTrue(all(answer.startswith("PC_FILE_VERIFIED ") for request, answer in log[1:-1:2]))
        self.assertEqual(log[-1][1], "PC_RECORDING_VERIFIED " + manifest)

        published = os.path.join(host.output, UNIT)
        files = sorted(os.path.relpath(os.path.join(d, f), published).replace(os.sep, "/")
                       for d, _, fs in os.walk(published) for f in fs)
        self.assertEqual(files, sorted(list(sender.NATIVE_FILES) + ["metadata.json"]))
        for rel in sender.NATIVE_FILES:
            self.assertEqual(sender.sha256_file(os.path.join(published, rel)),
                             sender.sha256_file(os.path.join(folder, rel)), rel)
        with open(os.path.join(published, "metadata.json"), encoding="utf-8") as fh:
            metadata = json.load(fh)
        self.assertEqual(metadata["unit_id"], UNIT)
        self.assertEqual(metadata["source"]["transport"], "wifi")
        self.assertFalse(os.path.exists(os.path.join(host.staging, NAME)))

        with open(host.history, "rb") as fh:
            raw = fh.read()
        self.assertEqual(stat.S_IMODE(os.stat(host.history).st_mode), 0o600)
        self.assertTrue(raw.endswith(b"}\n") and b'\n  "site_id": "site_demo",\n' in raw)
        history = json.loads(raw)
        self.assertEqual(list(history), ["schema", "site_id", "recordings"])
        self.assertEqual(history["schema"], "merovane.e2-wifi-pc-recordings.v4")
        record = history["recordings"][NAME]
        self.assertEqual(list(record), ["unit_id", "manifest", "google_drive_upload_completed", "files"])
        self.assertEqual((record["unit_id"], record["manifest"], record["google_drive_upload_completed"]),
                         (UNIT, manifest, False))
        self.assertEqual(list(record["files"]), list(sender.NATIVE_FILES))

        # Finished again (staging gone): verified in place from the published folder, kept, answered the same.
        self.assertEqual(host.sender().finish(NAME, manifest), "PC_RECORDING_VERIFIED " + manifest)
        self.assertTrue(os.path.isdir(published))
        self.assertEqual(host.status()["new_pc_recordings"], 2)
        # Check requests are answered from the published folder.
        size, digest = os.path.getsize(os.path.join(folder, FILE)), sender.sha256_file(os.path.join(folder, FILE))
        self.assertEqual(host.sender().check_file(NAME, FILE, size, digest), "PC_FILE_VERIFIED " + digest)

    def test_edge_cases(self):
        host = self.start(io_timeout_ms=1500, linger_ms=300)
        folder = support.build_recording(os.path.join(self.dir, "e2"))
        path = os.path.join(folder, FILE)
        with open(path, "rb") as fh:
            content = fh.read()
        digest = hashlib.sha256(content).hexdigest()
        other = content[:-1] + bytes([content[-1] ^ 1])
        other_digest = hashlib.sha256(other).hexdigest()
        target = os.path.join(host.staging, NAME, FILE)
        fsend = sender.FILE_VERB
        s = host.sender()

        def file_header(size, rel=FILE, sha=digest, token=TOKEN):
            return header(fsend, token, NAME, rel, size, sha, "")

        # (case, request bytes, body pieces, knobs, expected answer, expected reason or None)
        cases = [
            ("token off by one, nothing read beyond line 2",
             header(fsend, sender.wrong_token(TOKEN)), [], {"hold_open": True}, "REQUEST_REJECTED", "auth"),
            ("token with CR LF line ends", header(fsend + "\r", TOKEN + "\r"), [], {"hold_open": True},
             "REQUEST_REJECTED", "auth"),
            ("unknown verb", header("MEROVANE-E2-DELETE 1", TOKEN, ""), [], {}, "REQUEST_REJECTED", "verb"),
            ("size 0", file_header("0"), [], {}, "REQUEST_REJECTED", "file_header"),
            ("size -5", file_header("-5"), [], {}, "REQUEST_REJECTED", "file_header"),
            ("size 1e3", file_header("1e3"), [], {}, "REQUEST_REJECTED", "file_header"),
            ("empty size", file_header(""), [], {}, "REQUEST_REJECTED", "file_header"),
            ("size 274877906945", file_header("274877906945"), [b"x" * 100], {}, "REQUEST_REJECTED",
             "file_header"),
            # The largest size is accepted: the body is read (and then cut).
            ("size 274877906944", file_header("274877906944"), [b"x" * 100], {}, "REQUEST_REJECTED", "cut"),
            ("1023-character line accepted", file_header(str(len(content)), rel="a" * 1023), [], {},
             "REQUEST_REJECTED", "path"),
            ("1024-character line refused", file_header(str(len(content)), rel="a" * 1024), [], {},
             "REQUEST_REJECTED", "unreadable"),
            ("../x", file_header(str(len(content)), rel="../x"), [content], {}, "REQUEST_REJECTED", "path"),
            ("Camera2/video.mp4", file_header(str(len(content)), rel="Camera2/video.mp4"), [content], {},
             "REQUEST_REJECTED", "path"),
            ("metadata.json", file_header(str(len(content)), rel="metadata.json"), [content], {},
             "REQUEST_REJECTED", "path"),
            ("non-ASCII line", file_header(str(len(content)), rel="Camera0/vidéo.mp4".encode().decode("latin-1")),
             [], {}, "REQUEST_REJECTED", "unreadable"),
            ("finish header without empty line", header(sender.FINISH_VERB, TOKEN, NAME, "0" * 64, "x"), [], {},
             "REQUEST_REJECTED", "finish_header"),
            ("body cut short", file_header(str(len(content))), [content], {"cut_after": len(content) // 2},
             "REQUEST_REJECTED", "cut"),
            ("body stalls past the time limit", file_header(str(len(content))), [content],
             {"stall_after": len(content) // 2, "stall_seconds": 3.0}, "REQUEST_REJECTED", "cut"),
            ("body changed after its SHA-256 was announced", file_header(str(len(other))), [other], {},
             "REQUEST_REJECTED", "body_hash"),
            ("the file", file_header(str(len(content))), [content], {}, "PC_FILE_VERIFIED " + digest, None),
            # Already held: answered from the header alone, the sender keeps its body.
            ("the same file again", file_header(str(len(content))), [], {"hold_open": True},
             "PC_FILE_VERIFIED " + digest, None),
            ("the same name with another SHA-256", file_header(str(len(other)), sha=other_digest), [other], {},
             "REQUEST_REJECTED", "different"),
            ("finish with missing files", header(sender.FINISH_VERB, TOKEN, NAME, "0" * 64, ""), [], {},
             "REQUEST_REJECTED", "incomplete"),
        ]
        for case, data, body, knobs, answer, reason in cases:
            with self.subTest(case):
                before = host.rejection_count()
                self.assertEqual(s.exchange(data, body, **knobs), answer)
                rejections = host.rejections_since(before)
                self.assertEqual(rejections, [MESSAGES[reason]] if reason else [])
                self.assertEqual(host.leftovers(), [])
                if reason in ("cut", "body_hash") or case.startswith("size"):
                    self.assertFalse(os.path.exists(target))
        with open(target, "rb") as fh:
            self.assertEqual(fh.read(), content)  # the earlier file stays
        self.assertEqual(host.status()["active"], 0)

    def test_sender_knobs_against_a_whole_recording(self):
        host = self.start(io_timeout_ms=1500, linger_ms=300)
        cases = [
            ("wrong token", {"token": sender.wrong_token(TOKEN)}, {}, "auth"),
            ("CR LF lines", {}, {"crlf": True}, "auth"),
            ("short body", {"short_body": "Camera0/video.mp4"}, {}, "cut"),
            ("stall mid-body", {"stall": "Camera1/video.mp4", "stall_seconds": 3.0}, {}, "cut"),
            ("changed file", {"change": "Audio/audio.mp4"}, {}, "body_hash"),
            ("wrong manifest", {"wrong_manifest": True}, {}, "manifest"),
        ]
        for index, (case, push_knobs, sender_knobs, reason) in enumerate(cases):
            with self.subTest(case):
                exposure = support.EXPOSURE_NS + index * 60 * 10**9
                name = support.builders.e2_name(exposure)
                folder = support.build_recording(os.path.join(self.dir, "e2"), name, exposure_ns=exposure)
                before = host.rejection_count()
                log = host.sender(**sender_knobs).push(folder, name, **push_knobs)
                self.assertEqual(log[-1][1], "REQUEST_REJECTED")
                self.assertIn(MESSAGES[reason], host.rejections_since(before))
                self.assertEqual(host.leftovers(), [])
                self.assertEqual(os.listdir(host.output), [])
        # The last recording's files all arrived: an honest push sends none again and publishes it.
        log = host.sender().push(folder, name)
        self.assertEqual(log[-1][1], "PC_RECORDING_VERIFIED " + sender.manifest(folder))
        self.assertEqual([request for request, _ in log if request.startswith("file")], [])

    def test_a_unit_brought_over_usb_is_not_overwritten(self):
        host = self.start()
        folder = support.build_recording(os.path.join(self.dir, "e2"))
        usb = os.path.join(host.output, UNIT)
        shutil.copytree(folder, usb)
        with open(os.path.join(usb, "metadata.json"), "w") as fh:
            fh.write("{}\n")  # not the Wi-Fi description: the folder does not verify
        log = host.sender().push(folder, NAME)
        self.assertEqual(log[-1][1], "REQUEST_REJECTED")
        self.assertTrue(os.path.isdir(os.path.join(host.staging, NAME)))
        with open(os.path.join(usb, "metadata.json")) as fh:
            self.assertEqual(fh.read(), "{}\n")


class WifiReceiverDriveTest(unittest.TestCase):
    """Finish answers after a recorded upload, against the local service's Drive."""

    @classmethod
    def setUpClass(cls):
        cls.holder = support.tempfile.TemporaryDirectory(prefix="wifi-svc-")
        cls.service = support.LocalService(cls.holder.name)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.holder.cleanup()

    def test_drive_verified_only_while_drive_holds_identical_files(self):
        self.service.ctl("reset")
        session = self.service.ctl("issue-token")["token"]
        work = support.temp_dir(self)
        host = support.ReceiverHost(work, site="local", origin=self.service.ready["https_origin"], session=session,
                                    ca=self.service.ready["ca_cert"])
        self.addCleanup(host.stop)
        folder = support.build_recording(os.path.join(work, "e2"))
        manifest = sender.manifest(folder)
        unit = UNIT.replace("site_demo", "local")
        self.assertEqual(host.sender().push(folder, NAME)[-1][1], "PC_RECORDING_VERIFIED " + manifest)
        self.assertEqual(host.mark("unit_local_20240501T093015250Z_AAAAAAAA"), {"result": False})
        self.assertEqual(host.mark(unit), {"result": True})
        with open(host.history) as fh:
            self.assertTrue(json.load(fh)["recordings"][NAME]["google_drive_upload_completed"])

        # Recorded complete but Drive holds nothing yet.
        self.assertEqual(host.sender().finish(NAME, manifest), "PC_RECORDING_VERIFIED " + manifest)
        published = os.path.join(host.output, unit)
        self.service.ctl("drive-put", {"siteId": "local", "unitId": unit, "from": published})
        self.assertEqual(host.sender().finish(NAME, manifest), "GOOGLE_DRIVE_UPLOAD_VERIFIED " + manifest)

        # The PC copy may go after the upload: check requests still find the recorded files.
        shutil.rmtree(published)
        size, digest = os.path.getsize(os.path.join(folder, FILE)), sender.sha256_file(os.path.join(folder, FILE))
        self.assertEqual(host.sender().check_file(NAME, FILE, size, digest), "PC_FILE_VERIFIED " + digest)
        self.assertEqual(host.sender().finish(NAME, manifest), "GOOGLE_DRIVE_UPLOAD_VERIFIED " + manifest)

        self.service.ctl("drive-corrupt", {"siteId": "local", "unitId": unit, "path": "Camera1/video.mp4"})
        self.assertEqual(host.sender().finish(NAME, manifest), "PC_RECORDING_VERIFIED " + manifest)


if __name__ == "__main__":
    unittest.main()
