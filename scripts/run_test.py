#!/usr/bin/env python3
"""scripts/run's demo, end to end, against the programs of one build tree.

    run_test.py BUILD_DIR

Runs scripts/run with a temporary HOME and demo folder inside BUILD_DIR, on
a free loopback API port, for a few display cycles, then stops it with
SIGTERM. Checks that the demo's `setup` paired the simulated Glowdeck (its
log, config.json with the token sealed), that /v1/status calls the device
ready, that the printed frame lines are the frames the simulated Glowdeck
received, in order, that no process of the run is left and that nothing was
written under HOME. Exits 77 (skipped) when a serial board or an installed
tallymeter-cli would turn the demo off.
"""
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
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATH = "/usr/bin:/bin"
# Bounds, not expectations: a sanitizer build on a loaded machine is slow.
START_BOUND = 180
READY_BOUND = 180
STOP_BOUND = 60
FRAMES_WANTED = 3


class Failure(Exception):
    pass


def board_attached():
    for dev in glob.glob("/sys/class/tty/*/device"):
        name = os.path.basename(os.path.dirname(dev)).lower()
        if "usb" in name or "acm" in name:
            return True
    return False


def wait_for(what, bound, check, interval=0.2):
    deadline = time.monotonic() + bound
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {bound} s waiting for {what}")
        time.sleep(interval)


def session_processes(sid):
    """Pids of the processes whose session is sid."""
    pids = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid pgrp session ..."; comm may hold blanks.
        fields = text[text.rfind(")") + 2:].split()
        if int(fields[3]) == sid:
            pids.append(int(stat.split("/")[2]))
    return pids


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.load(reply)


# The display frames ({"v":...}, no "kind") the simulated Glowdeck logged
# as "rx <line>", in the script's words.
def received_frames(sim_log):
    frames = []
    with open(sim_log) as f:
        for line in f:
            if not line.startswith("rx "):
                continue
            try:
                msg = json.loads(line[3:])
            except ValueError:
                continue
            if isinstance(msg, dict) and "v" in msg and "kind" not in msg:
                frames.append(frame_text(msg))
    return frames


def frame_text(frame):
    provider = frame.get("provider") or "?"
    if frame.get("usageUnavailable"):
        return f"frame: {provider} usage unavailable"
    session = "-" if frame.get("sessionUnavailable") else f"{frame.get('session', 0)}%"
    weekly = "-" if frame.get("weeklyUnavailable") else f"{frame.get('weekly', 0)}%"
    return f"frame: {provider} session {session} weekly {weekly}"


def run_demo(build, work):
    home = os.path.join(work, "home")
    demo = os.path.join(work, "demo")
    tmp = os.path.join(work, "tmp")
    os.makedirs(home)
    os.makedirs(tmp)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "TALLYMETER", "FAKE_TALLYMETER", "GLOWDECK_"))}
    env.update(HOME=home, PATH=PATH, TMPDIR=tmp, LANG="C", GLOWDECK_BUILD_DIR=build,
               GLOWDECK_DEMO_DIR=demo, GLOWDECK_DISABLE_LAN_SCAN="1")

    lines = []
    lock = threading.Lock()
    with open(os.path.join(work, "stderr"), "w+") as err:
        proc = subprocess.Popen([os.path.join(REPO, "scripts", "run"), "--api-addr", "127.0.0.1:0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                env=env, text=True, start_new_session=True)

        def read_output():
            for line in proc.stdout:
                with lock:
                    lines.append(line.rstrip("\n"))

        reader = threading.Thread(target=read_output, daemon=True)
        reader.start()

        def printed():
            with lock:
                return list(lines)

        def frames_printed():
            return [l for l in printed() if l.startswith("frame: ")]

        pending = None
        try:
            def api_line():
                if proc.poll() is not None:
                    raise Failure(f"scripts/run ended early ({proc.returncode})")
                for l in printed():
                    m = re.match(r"Glowdeck companion API: (http://127\.0\.0\.1:(\d+)) ", l)
                    if m:
                        return m.group(1)
                return None

            origin = wait_for("the API line", START_BOUND, api_line)
            if origin.endswith(":47832"):
                raise Failure("the demo took the default port although the test asked for a free one")

            status = {}

            def ready():
                nonlocal status
                if proc.poll() is not None:
                    raise Failure(f"scripts/run ended early ({proc.returncode})")
                try:
                    status = get_json(origin + "/v1/status")
                except OSError as e:
                    status = {"error": str(e)}
                    return False
                device = status.get("device", {})
                return (device.get("ready") is True and device.get("connectionState") == "ready"
                        and len(frames_printed()) >= FRAMES_WANTED)

            try:
                wait_for("a ready device and a few frames", READY_BOUND, ready, interval=0.5)
            except Failure as e:
                raise Failure(f"{e}; last /v1/status: {json.dumps(status)}")
        except (Failure, OSError) as e:
            pending = e
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=STOP_BOUND)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            code = "none (killed)"
        reader.join(timeout=10)
        left = []
        try:
            wait_for("the run's processes to end", 10, lambda: not session_processes(proc.pid))
        except Failure:
            left = session_processes(proc.pid)
            for pid in left:
                os.kill(pid, signal.SIGKILL)
        err.seek(0)
        stderr = err.read()

    out = printed()
    report = "\n--- stdout:\n" + "\n".join(out) + "\n--- stderr:\n" + stderr
    if pending:
        raise Failure(f"{pending}{report}")
    if left:
        raise Failure(f"processes left after SIGTERM: {left}{report}")
    if code != 0:
        raise Failure(f"scripts/run exited {code} after SIGTERM{report}")

    # The setup log: the real flow, over the cable, without flashing or a service.
    setup_log = open(os.path.join(demo, "setup.log")).read()
    for want in ["Mode: apply\n", "Launch agent transport: usb\n", "Setup preflight: ok\n", "Serial port: /dev/pts/",
                 "Detected device board: esp32-lilygo-t-display-s3 (protocol=2)\n",
                 "Firmware flash: skipped (--skip-flash)\n", "Cable pairing: ok\n",
                 "Runtime config: connectionMode=cable\n", "Runtime config: deviceId=gd-sim-0001\n",
                 "Background service: not installed (--no-service)", "Setup complete.\n"]:
        if want not in setup_log:
            raise Failure(f"setup.log lacks {want!r}:\n{setup_log}{report}")

    # config.json as setup wrote it: the device chosen, its token sealed.
    root = os.path.join(demo, "config", "tallymeter-display")
    config = json.load(open(os.path.join(root, "config.json")))
    if config.get("connectionMode") != "cable" or config.get("deviceId") != "gd-sim-0001":
        raise Failure(f"config.json: {config}")
    if not str(config.get("deviceToken", "")).startswith("glowdeck-protected:v1:"):
        raise Failure(f"config.json holds no sealed token: {config}")
    if not os.path.isfile(os.path.join(demo, "data", "tallymeter-display", "keys", "data-protection.key")):
        raise Failure("no data protection key in the demo's data folder")
    if os.path.exists(os.path.join(root, "runtime-endpoint.json")) or \
            os.path.exists(os.path.join(root, "run", "runtime-endpoint.json")):
        raise Failure("the endpoint file outlived the daemon")

    # One printed line per frame the simulated Glowdeck received, in order.
    # A frame on the wire when the stop came may have reached the device
    # without its log line.
    frames = [l for l in out if l.startswith("frame: ")]
    received = received_frames(os.path.join(demo, "glowdeck-sim.log"))
    if len(frames) < FRAMES_WANTED or received[:len(frames)] != frames or len(received) > len(frames) + 1:
        raise Failure(f"printed frames {frames}\ndiffer from the received ones {received}{report}")

    # Nothing outside the demo's folder.
    written = [os.path.join(d, f) for d, _, files in os.walk(home) for f in files] + os.listdir(tmp)
    if written:
        raise Failure(f"written outside the demo folder: {written}")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    if board_attached() or shutil.which("tallymeter-cli", path=PATH):
        print("skipped: a serial board or an installed tallymeter-cli turns the demo off")
        return 77
    work = tempfile.mkdtemp(prefix="run-demo.", dir=build)
    try:
        run_demo(build, work)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
