#!/usr/bin/env python3
"""The demo behind scripts/run: emulated Darida glasses and an E2 with sample recordings on 127.0.0.1:5037, the
local service over HTTPS as the Merovane service and Google Drive, and the program's window pointed at them.
The browser is a stand-in that completes the sign-in by itself. With a display a person clicks through the
road; without one (DISPLAY unset) the road runs by itself under Xvfb and a screenshot of every step is written
to a folder that is printed. Nothing real is touched: every folder is under a fresh temporary folder."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "adb_emulator"))

from emulator import Emulator  # noqa: E402

GLASSES = "DEMO-GLASSES-01"
E2 = "DEMO-E2-0001"


def start_service(work):
    ready = os.path.join(work, "service.ready")
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fixtures", "local_service", "localsvc.py"),
                                "serve", "--workdir", os.path.join(work, "service"), "--ready-file", ready])
    deadline = time.time() + 60
    while not os.path.exists(ready):
        if process.poll() is not None or time.time() > deadline:
            raise RuntimeError("ローカルサービスを起動できませんでした。")
        time.sleep(0.1)
    with open(ready, encoding="utf-8") as f:
        return process, json.load(f)


def main():
    program, driver = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="merovane-demo-")
    emulator = Emulator(os.path.join(work, "emulated-devices"), port=5037, control_port=0)
    try:
        emulator.start()
    except OSError as error:
        sys.stderr.write("127.0.0.1:5037 を使えません（ADB サーバーが動いていませんか）: %s\n" % error)
        shutil.rmtree(work, ignore_errors=True)
        return 1
    service = None
    try:
        service, ready = start_service(work)
        # The E2 is prepared unplugged: the emulated USB port holds one device at a time, as the program expects.
        emulator.call("plug", kind="e2", serial=E2)
        emulator.call("add_e2_recording", device=E2)
        emulator.call("add_e2_recording", device=E2, variant="missing")
        emulator.call("unplug", device=E2)
        emulator.call("plug", kind="darida", serial=GLASSES, packages=["io.merovane.darida"])
        for _ in range(2):
            emulator.call("add_darida_recording", device=GLASSES)
        env = dict(os.environ, MEROVANE_API_ORIGIN=ready["https_origin"], MEROVANE_TEST_CA_BUNDLE=ready["ca_cert"],
                   MEROVANE_TEST_DRIVE_UPLOAD_HOST=ready["upload_host"], MEROVANE_ADB="/usr/bin/adb",
                   BROWSER=os.path.join(ROOT, "tests", "gui", "browser_standin.py"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_STATE_HOME=os.path.join(work, "state"),
                   TMPDIR=os.path.join(work, "tmp"))
        env.pop("DEFAULT_BROWSER", None)
        env.pop("QT_QPA_PLATFORM", None)
        os.makedirs(env["TMPDIR"])
        print("エミュレートしたDaridaグラスに録画を2件、E2（未接続）に録画を2件（うち1件は破損）用意しました。")
        print("Merovaneサービスの代わり: %s（Google Driveの代わり: %s）" % (ready["https_origin"], ready["drive_dir"]))
        if os.environ.get("DISPLAY"):
            print("画面上部の「SMSでログイン」から始めてください。ブラウザの代わりが自動でログインします。")
            print("グラスの代わりにE2をつなぐには: python3 %s ctl --control-port %d unplug device=%s && "
                  "python3 %s ctl --control-port %d plug device=%s"
                  % (os.path.join(ROOT, "tests", "fixtures", "adb_emulator", "adbemu.py"), emulator.control_port,
                     GLASSES, os.path.join(ROOT, "tests", "fixtures", "adb_emulator", "adbemu.py"),
                     emulator.control_port, E2), flush=True)
            return subprocess.call([program], env=env, stdin=subprocess.DEVNULL)
        shots = os.path.join(work, "screenshots")
        print("画面なしで操作を自動で進め、各段階の画面を保存します:", flush=True)
        # The X server picks its own display number, so a demo never races another display on the machine; a
        # private sound server with a silent output gives the players somewhere to play, instead of a terminal
        # full of the sound system's complaints.
        status = subprocess.call([os.path.join(ROOT, "tests", "gui", "with_pulse.sh"),
                                  os.path.join(ROOT, "tests", "support", "with_xvfb.sh"), "1280x760", driver, shots,
                                  str(emulator.control_port), GLASSES, E2], env=env, stdin=subprocess.DEVNULL)
        print("\n画面の保存先: %s" % shots)
        return status
    finally:
        if service is not None:
            service.terminate()
            service.wait(timeout=20)
        emulator.stop()
        remove_all_but_screenshots(work)


def remove_all_but_screenshots(work):
    """Nothing of a demo stays behind on the PC but the screenshots of a run without a display."""
    for entry in os.listdir(work):
        if entry == "screenshots":
            continue
        path = os.path.join(work, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.remove(path)
    if not os.listdir(work):
        os.rmdir(work)


if __name__ == "__main__":
    sys.exit(main())
