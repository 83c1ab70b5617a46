"""The peers of the desktop benchmarks: the local service over HTTPS as the service and Drive, and the emulated ADB
server on port 5037, started in a fresh work folder and stopped (the folder removed) when the benchmark ends."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "adb_emulator"))
from emulator import Emulator  # noqa: E402


def build_benchmark(target):
    """Builds one benchmark program into this checkout's build/ (the default build leaves them out); gives its path."""
    subprocess.run([os.path.join(ROOT, "scripts", "build"), target], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build", "bench", target)


@contextlib.contextmanager
def desktop_world(prefix):
    """Gives (work folder, emulator, environment for the window program) with both peers running."""
    work = tempfile.mkdtemp(prefix=prefix)
    ready = os.path.join(work, "service.ready")
    service = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fixtures", "local_service", "localsvc.py"),
                                "serve", "--workdir", os.path.join(work, "service"), "--ready-file", ready])
    emulator = Emulator(os.path.join(work, "emulator"), port=5037)
    emulator.start()
    try:
        while not os.path.exists(ready):
            if service.poll() is not None:
                raise SystemExit("the local service ended before it was ready")
            time.sleep(0.1)
        with open(ready, encoding="utf-8") as f:
            info = json.load(f)
        env = dict(os.environ, MEROVANE_API_ORIGIN=info["https_origin"], MEROVANE_TEST_CA_BUNDLE=info["ca_cert"],
                   MEROVANE_TEST_DRIVE_UPLOAD_HOST=info["upload_host"], MEROVANE_ADB="/usr/bin/adb",
                   BROWSER=os.path.join(ROOT, "tests", "gui", "browser_standin.py"))
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("DEFAULT_BROWSER", None)
        yield work, emulator, env
    finally:
        service.terminate()
        service.wait(timeout=20)
        emulator.stop()
        shutil.rmtree(work, ignore_errors=True)  # gigabytes of recordings on the device, the PC and Drive


def run_under_xvfb(size, argv, env):
    """Runs the window program on an X server of its own display number (never racing another display)."""
    return subprocess.call([os.path.join(ROOT, "tests", "support", "with_xvfb.sh"), size] + argv, env=env)
