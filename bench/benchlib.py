"""Shared pieces of the benchmarks: building, a backend child process on a private HOME,
loopback HTTP calls and small timing helpers. Standard library only."""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BACKEND = os.path.join(REPO, "build", "bin", "lumarest-backend")
DEVCLOUD = os.path.join(REPO, "build", "bin", "lumarest-devcloud")


def say(msg):
    print(msg, flush=True)


def fail(msg):
    print(f"error: {msg}", file=sys.stderr, flush=True)
    sys.exit(1)


def build(skip):
    if skip:
        if not os.access(BACKEND, os.X_OK):
            fail(f"--no-build given but {BACKEND} is missing")
        say("build: skipped (--no-build)")
        return
    say("build: scripts/build --target lumarest-backend")
    res = subprocess.run([os.path.join(REPO, "scripts", "build"), "--target", "lumarest-backend"],
                         cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if res.returncode != 0:
        sys.stderr.write(res.stdout[-4000:])
        fail("build failed (another developer's file may be mid-edit; retry, or use --no-build)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, deadline_s, step=0.05):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Workdir:
    """A temporary folder holding the corpus and the backend's HOME; removed on exit."""

    def __init__(self, prefix, keep=False):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.keep = keep

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.keep:
            say(f"kept: {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


# Loopback only: never route through a proxy from the environment.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Backend:
    """The real backend as a child process with its own HOME, TMPDIR and data folders."""

    def __init__(self, workdir, extra_env=None):
        self.extra_env = dict(extra_env or {})
        self.base = workdir
        self.home = os.path.join(workdir, "home")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.db_path = os.path.join(self.home, ".lumarest", "lumarest.db")
        self.log_path = os.path.join(workdir, "backend.log")
        self.proc = None
        self._lines = []
        self._cv = threading.Condition()
        self._reader = None

    def start(self):
        for d in ("home", "tmp", "xdg"):
            os.makedirs(os.path.join(self.base, d), exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TMPDIR": os.path.join(self.base, "tmp"),
            "XDG_DATA_HOME": os.path.join(self.base, "xdg"),
            "LR_BACKEND_PORT": str(self.port),
            "LR_DISABLE_WATCHDOG": "1",
            # Nothing listens there; the backend must cope without its admin server.
            "LR_ADMIN_BASE_URL": "http://127.0.0.1:9",
        }
        env.update(self.extra_env)
        self._log = open(self.log_path, "w", encoding="utf-8", errors="replace")
        self.proc = subprocess.Popen([BACKEND], env=env, cwd=self.base, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not wait_for(self._healthy, 30, 0.1):
            self.stop()
            fail(f"backend did not answer GET /health within 30 s; log tail:\n{self.tail()}")

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._log.write(line + "\n")
            with self._cv:
                self._lines.append((time.monotonic(), line))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def _healthy(self):
        if self.proc.poll() is not None:
            self.stop()
            fail(f"backend exited with {self.proc.returncode}; log tail:\n{self.tail()}")
        try:
            return self.request("GET", "/health", timeout=1)[0] == 200
        except OSError:
            return False

    def wait_line(self, pattern, timeout_s, since=0):
        """Waits for a log line matching pattern among lines from index `since`; returns
        (arrival time, match) or None."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout_s
        i = since
        with self._cv:
            while True:
                while i < len(self._lines):
                    t, line = self._lines[i]
                    i += 1
                    m = rx.search(line)
                    if m:
                        return t, m
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self._cv.wait(min(left, 0.5))

    def line_count(self):
        with self._cv:
            return len(self._lines)

    def tail(self, n=30):
        with self._cv:
            return "\n".join(l for _, l in self._lines[-n:])

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with _opener.open(req, timeout=timeout) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            self._close()
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            say("warning: backend ignored SIGTERM for 20 s; killing it")
            self.proc.kill()
            self.proc.wait()
        self._close()

    def _close(self):
        if self._reader is not None:
            self._reader.join(timeout=5)
        if getattr(self, "_log", None):
            self._log.close()
            self._log = None


class LatencyProbe:
    """Polls a route on its own thread while the measured work runs, so a starved HTTP server
    shows up in the figures; `sample` also hands each answer to a callback."""

    def __init__(self, backend, path, interval=0.25, on_answer=None):
        self.backend, self.path, self.interval, self.on_answer = backend, path, interval, on_answer
        self.ms = []
        self.errors = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.is_set():
            t0 = time.monotonic()
            try:
                status, body = self.backend.request("GET", self.path, timeout=30)
                self.ms.append((time.monotonic() - t0) * 1000)
                if status == 200 and self.on_answer:
                    self.on_answer(body)
            except OSError:
                self.errors += 1
            self._stop.wait(self.interval)

    def summary(self):
        if not self.ms:
            return f"GET {self.path} latency during the run: no answers ({self.errors} errors)"
        return (f"GET {self.path} latency during the run: median {statistics.median(self.ms):.1f} ms, "
                f"max {max(self.ms):.1f} ms over {len(self.ms)} calls"
                + (f", {self.errors} failed" if self.errors else ""))


def post_json(url, body, timeout=60):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with _opener.open(req, timeout=timeout) as r:
        return json.loads(r.read() or b"null")


def get_json(url, timeout=60):
    with _opener.open(url, timeout=timeout) as r:
        return json.loads(r.read() or b"null")


class DevCloud:
    """lumarest-devcloud as a child process on a free loopback port, state under `root`."""

    def __init__(self, root):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = open(os.path.join(root, "devcloud.log"), "w")
        self.proc = subprocess.Popen([DEVCLOUD, "--port", str(self.port), "--data", os.path.join(root, "devcloud")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(self._up, 20, 0.1):
            fail("devcloud did not start")

    def _up(self):
        try:
            get_json(self.url + "/__devcloud/info", 1)
            return True
        except OSError:
            return False

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def vm_hwm_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
