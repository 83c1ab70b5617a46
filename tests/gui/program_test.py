#!/usr/bin/env python3
"""The real program under Xvfb: with no arguments it opens its window and closes cleanly on Ctrl+C; a second
start meanwhile brings the open window to the front and says so, opens no window of its own and leaves the
first instance's run folder alone; with the first window unreachable, a second start is refused with the work
area's message."""
import os
import signal
import subprocess
import sys
import tempfile
import time

program = sys.argv[1]
home = tempfile.mkdtemp(prefix="merovane-gui-")
tmp = os.path.join(home, "tmp")
os.makedirs(tmp)
env = dict(os.environ, HOME=home, TMPDIR=tmp, XDG_CONFIG_HOME=os.path.join(home, "config"))
cache = os.path.join(tmp, "Merovane-Import-Cache")


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


# Xvfb picks a free display itself (-displayfd), so runs beside other tests never collide.
read_end, write_end = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
os.close(write_end)
try:
    with os.fdopen(read_end) as display:
        env["DISPLAY"] = ":" + display.readline().strip()
    env.pop("QT_QPA_PLATFORM", None)
    config = os.path.join(home, "config", "merovane-import")
    os.makedirs(config)
    for old in ("site.json", "session.json"):
        with open(os.path.join(config, old), "w") as f:
            f.write("{}")
    first = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + 30
    runs = []
    while time.time() < deadline and not runs:
        if first.poll() is not None:
            fail("first instance ended early: %r" % (first.communicate(),))
        if os.path.isdir(cache):
            runs = [n for n in os.listdir(cache) if n != "import.lock"]
        time.sleep(0.2)
    if not runs:
        fail("the first instance opened no run folder")
    # The window answers a second start once it is built (a start within that moment meets the work area's
    # refusal instead).
    socket_path = os.path.join(tmp, "merovane-import-window")
    deadline = time.time() + 30
    while time.time() < deadline and not os.path.exists(socket_path):
        time.sleep(0.2)
    time.sleep(1.0)
    for old in ("site.json", "session.json"):
        if os.path.exists(os.path.join(config, old)):
            fail(old + " of an earlier version was not removed")
    before = sorted(os.listdir(cache))

    second = subprocess.run([program], env=dict(env, QT_QPA_PLATFORM="offscreen"), capture_output=True,
                            timeout=30)
    message = second.stderr.decode("utf-8", "replace")
    print("second start:", second.returncode, message.strip())
    if second.returncode != 0 or "すでに開いています。開いている画面を前面に表示しました。" not in message:
        fail("the second start did not bring the open window forward: %r" % message)
    if sorted(os.listdir(cache)) != before:
        fail("the second instance changed the first one's work area")

    # The window's socket gone (a run that cannot answer): the work area still refuses a second instance.
    if not os.path.exists(socket_path):
        fail("the first window listens on no socket in %r" % os.listdir(tmp))
    os.rename(socket_path, socket_path + ".away")
    third = subprocess.run([program], env=dict(env, QT_QPA_PLATFORM="offscreen"), capture_output=True,
                           timeout=30)
    os.rename(socket_path + ".away", socket_path)
    message = third.stderr.decode("utf-8", "replace")
    print("unanswered second start:", third.returncode, message.strip())
    if third.returncode == 0 or not message.strip() or "前面に表示しました" in message:
        fail("unexpected end of an unanswered second start: %r" % message)
    if sorted(os.listdir(cache)) != before:
        fail("the second instance changed the first one's work area")
    if first.poll() is not None:
        fail("the first instance ended when the second started")

    first.send_signal(signal.SIGINT)
    try:
        out, err = first.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        first.kill()
        fail("the window did not close on Ctrl+C")
    if first.returncode != 0:
        fail("the first instance exited with %d: %r" % (first.returncode, err))
    if [n for n in os.listdir(cache) if n != "import.lock"]:
        fail("the run folder was left behind: %r" % os.listdir(cache))
    print("ok")
finally:
    xvfb.terminate()
    xvfb.wait()
