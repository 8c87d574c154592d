"""Starts a lumarest-devcloud on a free loopback port in a private folder, for the checks
that drive it with real clients."""
import shutil
import subprocess
import tempfile


class DevCloud:
    def __init__(self, binary, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.data = self.work + "/data"
        self.proc = subprocess.Popen([binary, "--port", "0", "--data", self.data],
                                     stdout=subprocess.PIPE, text=True)
        # The devcloud prints its base URL once it accepts connections.
        self.base = self.proc.stdout.readline().strip()
        self.port = int(self.base.rsplit(":", 1)[1])

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        shutil.rmtree(self.work, ignore_errors=True)


class Checks:
    """Collects failed checks instead of stopping at the first."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        if not cond:
            self.failures.append(what)
            print("FAIL:", what, flush=True)

    def report(self, ok_line):
        if self.failures:
            print("%d check(s) failed" % len(self.failures))
            return 1
        print(ok_line)
        return 0
