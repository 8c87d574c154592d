"""The demo behind `scripts/run --demo`: a devcloud and a backend on free loopback ports in a
throwaway folder, a demo account signed in through the backend's own routes, a watched folder
of generated pictures, a progress bar until every file is stored, and where the objects are.
Standard library only. Argument: the folder holding the built binaries."""

import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BIN = sys.argv[1]
EMAIL = "demo@example.com"
USER_ID = 4242
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(url, method="GET", body=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with _opener.open(req, timeout=timeout) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            return e.code, json.loads(raw)
        except ValueError:
            return e.code, raw.decode("utf-8", "replace")


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if pred():
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def make_pictures(folder, rng):
    """About 40 camera-sized pictures in a few event folders: a JPEG header, random bytes."""
    count = 0
    for event in ("2024-06 Lisbon", "2024-08 Family", "2025-01 Snow"):
        os.makedirs(os.path.join(folder, event), exist_ok=True)
        for i in range(14):
            size = rng.randint(150_000, 400_000)
            name = os.path.join(folder, event, f"IMG_{1000 + count}.JPG")
            with open(name, "wb") as f:
                f.write(b"\xff\xd8\xff\xe0" + rng.randbytes(size))
            count += 1
    return count


def bar(done, total, width=40):
    filled = int(width * done / total) if total else width
    return "[" + "#" * filled + "-" * (width - filled) + f"] {done}/{total}"


def main():
    root = os.environ.get("LR_DEMO_DIR") or tempfile.mkdtemp(prefix="lumarest-demo-")
    os.makedirs(root, exist_ok=True)
    home = os.path.join(root, "home")
    pictures = os.path.join(home, "Pictures")
    os.makedirs(os.path.join(home, "tmp"), exist_ok=True)
    procs = []

    def stop_all(*_):
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()

    signal.signal(signal.SIGINT, lambda *_: (stop_all(), sys.exit(130)))
    try:
        cloud_port = free_port()
        cloud_log = open(os.path.join(root, "devcloud.out"), "w")
        procs.append(subprocess.Popen([os.path.join(BIN, "lumarest-devcloud"), "--port", str(cloud_port),
                                       "--data", os.path.join(root, "devcloud")], stdout=cloud_log, stderr=cloud_log))
        cloud = f"http://127.0.0.1:{cloud_port}"
        if not wait_for(lambda: call(cloud + "/__devcloud/info")[0] == 200, 20):
            sys.exit("devcloud did not start; see " + cloud_log.name)
        print(f"[demo] devcloud at {cloud}")
        call(cloud + "/__devcloud/users", "POST",
             {"email": EMAIL, "name": "Demo User", "password": "demo", "user_id": USER_ID, "plan_code": "basic-mth"})

        port = free_port()
        env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"), LR_BACKEND_PORT=str(port),
                   LR_DISABLE_WATCHDOG="1", LR_ADMIN_BASE_URL=cloud, B2_ENDPOINT=cloud, B2_REGION="us-east-005",
                   B2_BUCKET="lumarest-dev", B2_KEY_ID="devcloud-key-id", B2_APP_KEY="devcloud-secret-key",
                   LR_DATA_DIR="")
        backend_log = open(os.path.join(root, "backend.out"), "w")
        procs.append(subprocess.Popen([os.path.join(BIN, "lumarest-backend")], env=env, stdout=backend_log,
                                      stderr=subprocess.STDOUT))
        api = f"http://127.0.0.1:{port}"
        if not wait_for(lambda: call(api + "/health")[0] == 200, 30):
            sys.exit("backend did not start; see " + backend_log.name)
        print(f"[demo] backend at {api} (log {backend_log.name})")

        # Sign in as the interface does: log in at the admin server through the backend's
        # relay, then store the identity through the backend's identity route.
        status, login = call(api + "/v2/public/users/login", "POST", {"email": EMAIL, "password": "demo"})
        if status != 200 or not isinstance(login, dict) or "user_id" not in login:
            sys.exit(f"signing in through POST /v2/public/users/login failed: {status} {login}")
        identity = {"user_id": login["user_id"], "email": login.get("email", EMAIL),
                    "name": login.get("name") or "Demo User", "registered": True}
        status, answer = call(api + "/v2/identity/set", "POST", identity)
        if status != 200:
            sys.exit(f"signing in through POST /v2/identity/set failed: {status} {answer}")
        print(f"[demo] signed in as {EMAIL} (user {identity['user_id']})")

        total = make_pictures(pictures, random.Random(7))
        status, answer = call(api + "/dirs", "POST", {"path": pictures})
        if status != 200:
            sys.exit(f"POST /dirs failed: {status} {answer}")
        print(f"[demo] watching {pictures} with {total} pictures")

        start = time.monotonic()
        done = 0
        while done < total:
            _, stats = call(api + "/queue/stats")
            done = stats.get("done", 0) if isinstance(stats, dict) else 0
            errors = stats.get("error", 0) if isinstance(stats, dict) else 0
            print("\r[demo] " + bar(done, total) + (f"  errors: {errors}" if errors else ""), end="", flush=True)
            if time.monotonic() - start > 300:
                print()
                sys.exit("not every file was stored within 5 minutes; see " + backend_log.name)
            time.sleep(0.25)
        print(f"\n[demo] all {total} files stored in {time.monotonic() - start:.1f} s")

        _, objs = call(cloud + "/__devcloud/objects?prefix=user_")
        files = objs.get("files", []) if isinstance(objs, dict) else []
        print(f"[demo] bucket lumarest-dev holds {len(files)} objects, for example:")
        for o in files[:5]:
            print(f"         {o['fileName']}  ({o['contentLength']} bytes, sha1 {o['contentSha1']})")
        print(f"[demo] the stand-in storage keeps them (bytes and index) in {os.path.join(root, 'devcloud')}; "
              f"start it again with: {os.path.join(BIN, 'lumarest-devcloud')} --data {os.path.join(root, 'devcloud')} "
              f"and list them at /__devcloud/objects?prefix=user_{identity['user_id']}/")
        print(f"[demo] demo folder (kept; remove it when done): {root}")
    finally:
        stop_all()


if __name__ == "__main__":
    main()
