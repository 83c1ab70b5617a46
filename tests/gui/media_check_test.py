#!/usr/bin/env python3
"""The real program's --check-media, run under Xvfb beside a private PulseAudio null sink (with_pulse.sh):
picture and sound decoded from a Darida file and from an E2 recording's video with its separate sound, an E2
video whose sound file is missing refused, no sound server reported, bad files and
bad command lines refused. Usage: media_check_test.py PROGRAM MEDIA_DIR"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

PROGRAM, MEDIA = sys.argv[1], sys.argv[2]
UNAVAILABLE = "The selected local media file is unavailable."
NOTHING = "No decoded video frame and audio buffer within 15 seconds"
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def run(args, env=None):
    result = subprocess.run([PROGRAM, "--check-media", *args], capture_output=True, timeout=120,
                            env=env or os.environ.copy())
    return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8", "replace")


def report(name, args, env=None):
    status, out, err = run(args, env)
    lines = out.splitlines()
    check(name, len(lines) == 1, f"expected one line, got {out!r} {err[-500:]!r}")
    data = json.loads(lines[-1]) if lines else {}
    check(name, list(data) == ["video_frames", "audio_buffers", "ok", "error", "diagnostic"], list(data))
    check(name, data.get("ok") == (status == 0), f"ok {data.get('ok')} status {status}")
    return status, data


with tempfile.TemporaryDirectory() as tmp:
    darida = os.path.join(tmp, "darida.mp4")
    shutil.copy(os.path.join(MEDIA, "darida_rgb.mp4"), darida)
    before = {n: os.stat(os.path.join(tmp, n)).st_mtime_ns for n in os.listdir(tmp)}

    # Picture and sound of a Darida file reach the null sink.
    status, data = report("darida", [darida])
    d = data.get("diagnostic", {})
    check("darida", status == 0 and data["video_frames"] >= 1 and data["audio_buffers"] >= 1 and data["error"] == "",
          {k: data.get(k) for k in ("video_frames", "audio_buffers", "error")})
    check("darida", d.get("audio_output_devices"), d.get("audio_output_devices"))
    check("darida", d.get("file_bytes") == os.path.getsize(darida), d.get("file_bytes"))
    check("darida", d.get("state", {}).get("has_audio") is True and d["state"].get("has_video") is True, d.get("state"))
    check("darida", list(d.get("environment", {})) == ["QT_MEDIA_BACKEND", "QT_QPA_PLATFORM",
          "QT_FFMPEG_DECODING_HW_DEVICE_TYPES", "QT_DISABLE_HW_TEXTURES_CONVERSION", "QSG_RHI_BACKEND"],
          d.get("environment"))
    events = [t["event"] for t in d.get("transitions", [])]
    check("darida", "media_status" in events and "playback_state" in events and "duration_ms" in events, events)
    check("darida", len(d.get("transitions", [])) <= 80 and 0 < len(d.get("qt_messages", [])) <= 200,
          (len(d.get("transitions", [])), len(d.get("qt_messages", []))))
    check("darida", all(set(m) == {"at_seconds", "kind", "category", "text"} for m in d.get("qt_messages", [])))
    # Read-only: the folder holds the same files, untouched.
    after = {n: os.stat(os.path.join(tmp, n)).st_mtime_ns for n in os.listdir(tmp)}
    check("read-only", before == after, (before, after))

    # An E2 recording keeps its sound beside the camera video: the check plays both, as the preview does.
    rec = os.path.join(tmp, "20240501_093015")
    os.makedirs(os.path.join(rec, "Camera0"))
    os.makedirs(os.path.join(rec, "Audio"))
    shutil.copy(os.path.join(MEDIA, "e2_camera0.mp4"), os.path.join(rec, "Camera0", "video.mp4"))
    shutil.copy(os.path.join(MEDIA, "e2_audio.mp4"), os.path.join(rec, "Audio", "audio.mp4"))
    status, data = report("e2 recording", [os.path.join(rec, "Camera0", "video.mp4")])
    d = data.get("diagnostic", {})
    check("e2 recording", status == 0 and data["video_frames"] >= 1 and data["audio_buffers"] >= 1
          and data["error"] == "", {k: data.get(k) for k in ("video_frames", "audio_buffers", "error")})
    sep = d.get("separate_audio") or {}
    check("e2 recording", sep.get("path") == os.path.join(rec, "Audio", "audio.mp4") and sep.get("has_audio") is True
          and d.get("state", {}).get("has_audio") is False, (sep, d.get("state")))

    # The same recording without its sound file: pictures, no sound, refused after the deadline.
    os.remove(os.path.join(rec, "Audio", "audio.mp4"))
    status, data = report("e2 without audio", [os.path.join(rec, "Camera0", "video.mp4")])
    check("e2 without audio", status == 1 and data["video_frames"] >= 1 and data["audio_buffers"] == 0
          and data["error"] == NOTHING and data["diagnostic"]["separate_audio"] is None,
          {k: data.get(k) for k in ("video_frames", "audio_buffers", "error")})

    # No sound server at all: the report names no output device and the check fails.
    silent = os.path.join(tmp, "silent")
    os.makedirs(silent)
    env = dict(os.environ, XDG_RUNTIME_DIR=silent, PULSE_RUNTIME_PATH=silent, PULSE_SERVER="unix:" + silent + "/none")
    status, data = report("no sound server", [darida], env)
    check("no sound server", status == 1 and data["audio_buffers"] == 0 and data["error"] == NOTHING
          and data["diagnostic"]["audio_output_devices"] == [], data.get("diagnostic", {}).get("audio_output_devices"))

    # A truncated copy ends with the player's own error before the deadline.
    broken = os.path.join(tmp, "broken.mp4")
    with open(darida, "rb") as src, open(broken, "wb") as dst:
        dst.write(src.read(1000))
    status, data = report("corrupt", [broken])
    state = data.get("diagnostic", {}).get("state", {})
    # The back-end usually rejects the truncated file with a player error; under load it has also been seen to
    # stay in LoadingMedia without one until the deadline. Either way the check must fail, never pass.
    stuck_loading = data.get("error") == NOTHING and state.get("media_status") == "LoadingMedia"
    check("corrupt", status == 1 and data["error"] != "", data.get("error"))
    check("corrupt", stuck_loading or (data["error"] != NOTHING and state.get("error") != "NoError"),
          data.get("diagnostic"))

    # Missing, link and folder: one short line, status 1.
    os.symlink(darida, os.path.join(tmp, "link.mp4"))
    for case in ("missing.mp4", "link.mp4", "silent"):
        status, out, _ = run([os.path.join(tmp, case)])
        check(case, status == 1 and out == json.dumps({"ok": False, "error": UNAVAILABLE},
                                                        separators=(",", ":")) + "\n", (status, out))

    # Command-line errors.
    for args in ([], [darida, darida]):
        status, out, err = run(args)
        check(f"usage {len(args)}", status == 2 and out == "" and "usage" in err, (status, out, err))

for failure in failures:
    print("FAIL", failure)
print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
