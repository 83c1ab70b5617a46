#!/usr/bin/env python3
"""The demo with a display, as a person meets it: scripts/demo.py (what scripts/run starts without arguments)
runs the real program against the emulated devices and the local service on the X display this test runs on,
and the test clicks through the window with real X input (xdotool), the way a person does: sign in, read the
glasses, approve and upload one recording, then swap the glasses for an E2 through the emulator's control port
and let the window find it. After every step it checks what the person's work left on the PC, the device and
Drive, and saves a screenshot of the screen for a person to look at.

Run under xvfb-run (DISPLAY set), with nothing listening on 127.0.0.1:5037.
Usage: demo_display_test.py REPO_ROOT PROGRAM DEMO_ROAD_DRIVER SCREENSHOT_DIR"""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

DARIDA_ROOT = "/sdcard/Android/data/io.merovane.darida/files/recordings"
GLASSES = "DEMO-GLASSES-01"
E2 = "DEMO-E2-0001"
# Points of the window's default 1180x680 layout a person clicks: the sign-in / site label at the top, the
# re-check button at the top right, and the approve button under the preview.
SIGN_IN = (705, 34)
RECHECK = (1085, 33)
APPROVE = (1040, 544)


class Failure(Exception):
    pass


def wait_for(what, predicate, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise Failure("timed out waiting for " + what)


class Demo:
    def __init__(self, root, program, driver, shots):
        self.root, self.shots, self.shot_number = root, shots, 0
        self.tmp = tempfile.mkdtemp(prefix="merovane-demo-display-")
        self.output = []
        env = dict(os.environ, TMPDIR=self.tmp, BROWSER_STANDIN_LOG=os.path.join(self.tmp, "browser.log"))
        self.process = subprocess.Popen([sys.executable, os.path.join(root, "scripts", "demo.py"), program, driver],
                                        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line)
            sys.stdout.write("demo: " + line)
            sys.stdout.flush()

    def printed(self, pattern):
        for line in list(self.output):
            found = re.search(pattern, line)
            if found:
                return found
        return None

    def work(self):
        folders = glob.glob(os.path.join(self.tmp, "merovane-demo-*"))
        return folders[0] if len(folders) == 1 else None

    def ctl(self, verb, **members):
        port = self.printed(r"--control-port (\d+)").group(1)
        args = [sys.executable, os.path.join(self.root, "tests", "fixtures", "adb_emulator", "adbemu.py"), "ctl",
                "--control-port", port, verb] + ["%s=%s" % item for item in members.items()]
        answer = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if answer.returncode != 0:
            raise Failure("emulator %s failed: %s %s" % (verb, answer.stdout, answer.stderr))
        return json.loads(answer.stdout)

    def library(self):
        # The window's work area lives in the demo's temporary folder; each imported recording is one folder.
        return sorted(glob.glob(os.path.join(self.work(), "tmp", "**", "recordings", "unit_*"), recursive=True))

    def drive_files(self):
        drive = self.printed(r"Google Driveの代わり: (.+)）").group(1)
        return [p for p in glob.glob(os.path.join(drive, "**"), recursive=True) if os.path.isfile(p)]

    def glasses(self):
        folder = self.ctl("host_path", device=GLASSES, path=DARIDA_ROOT)["host_path"]
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def shot(self, step):
        time.sleep(0.5)
        self.shot_number += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.shot_number, step))
        subprocess.run(["import", "-window", "root", path], check=True, timeout=60)
        print("  screenshot", path, flush=True)


def xdotool(*args, timeout=60):
    answer = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=timeout)
    if answer.returncode != 0:
        raise Failure("xdotool %s: %s" % (" ".join(args), answer.stderr.strip()))
    return answer.stdout.strip()


def click(window, point):
    xdotool("mousemove", "--window", window, str(point[0]), str(point[1]))
    xdotool("click", "1")


def find_window(name, timeout=60):
    return wait_for("the window " + name, lambda: _visible(name), timeout)


def _visible(name):
    answer = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                            capture_output=True, text=True, timeout=30)
    windows = answer.stdout.split()
    return windows[0] if windows else None


def road(demo):
    wait_for("the demo to start its stand-ins", lambda: demo.printed(r"--control-port \d+"))
    window = find_window("Merovane Importer")
    recordings_on_glasses = demo.glasses()
    if len(recordings_on_glasses) != 2:
        raise Failure("the glasses should hold 2 recordings: %s" % recordings_on_glasses)
    demo.shot("signed-out")

    click(window, SIGN_IN)
    token = wait_for("the session token",
                     lambda: glob.glob(os.path.join(demo.work(), "config", "merovane-import", "session.token")))
    with open(os.path.join(demo.tmp, "browser.log"), encoding="utf-8") as f:
        opened = f.read().split()
    if len(opened) != 1 or "/desktop-auth/" not in opened[0]:
        raise Failure("the browser was given %s" % opened)
    time.sleep(2)  # the window restores the site and its lists after the token is stored
    demo.shot("signed-in")

    click(window, RECHECK)
    wait_for("both recordings in the library", lambda: len(demo.library()) == 2, timeout=180)
    time.sleep(2)
    demo.shot("imported")
    if demo.glasses() != recordings_on_glasses:
        raise Failure("reading the glasses changed them: %s" % demo.glasses())

    click(window, APPROVE)
    dialog = find_window("撮影データの提供を承認", timeout=120)
    demo.shot("approval")
    xdotool("windowfocus", "--sync", dialog)
    xdotool("key", "Return")  # the approve button is the dialog's default
    wait_for("the upload to retire the original", lambda: len(demo.glasses()) == 1, timeout=300)
    wait_for("the PC copy to go", lambda: len(demo.library()) == 1, timeout=60)
    if len(demo.drive_files()) < 3:
        raise Failure("Drive holds %s" % demo.drive_files())
    time.sleep(1)
    demo.shot("uploaded")

    # The person swaps the glasses for the E2 as the demo's instructions say; the window finds it by itself
    # and imports its readable recording, leaving the damaged one as a problem row.
    demo.ctl("unplug", device=GLASSES)
    demo.ctl("plug", device=E2)
    wait_for("the E2 recording in the library", lambda: len(demo.library()) == 2, timeout=180)
    time.sleep(3)
    demo.shot("e2-imported")


def main():
    root, program, driver, shots = sys.argv[1:5]
    if not os.environ.get("DISPLAY"):
        print("run under xvfb-run: DISPLAY is not set", file=sys.stderr)
        return 2
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    demo = Demo(root, program, driver, shots)
    status = 1
    try:
        road(demo)
        status = 0
    except Failure as failure:
        print("FAIL:", failure, flush=True)
        try:
            demo.shot("failure")
        except Exception:
            pass
    finally:
        # The person is done: the program ends, and the demo must then stop its stand-ins and return.
        window = _visible("Merovane Importer")
        if window:
            pid = subprocess.run(["xdotool", "getwindowpid", window], capture_output=True, text=True).stdout.strip()
            if pid:
                os.kill(int(pid), signal.SIGTERM)
        try:
            demo.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            demo.process.kill()
            print("FAIL: the demo did not end after its window closed", flush=True)
            status = 1
        # The program ended by SIGTERM: demo.py passes its status (-15) on, which the shell sees as 241.
        if demo.process.returncode not in (0, 256 - signal.SIGTERM):
            print("FAIL: the demo ended with status %s" % demo.process.returncode, flush=True)
            status = 1
        shutil.rmtree(demo.tmp, ignore_errors=True)
    print("PASS" if status == 0 else "FAILED", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
