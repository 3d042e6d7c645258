import os
import signal
import subprocess
import time

import pytest

BIN = os.environ.get("KESTO_BIN", "")


class Service:
    """The built binary started with a configuration file; output goes to files."""

    def __init__(self, tmp_path, args, env=None):
        self.out_path = tmp_path / "stdout.txt"
        self.err_path = tmp_path / "stderr.txt"
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [BIN] + args,
            stdout=open(self.out_path, "wb"),
            stderr=open(self.err_path, "wb"),
            stdin=subprocess.DEVNULL,
            env=full_env,
        )

    def stdout(self):
        return self.out_path.read_text(encoding="utf-8", errors="replace")

    def stderr(self):
        return self.err_path.read_text(encoding="utf-8", errors="replace")

    def wait_for(self, text, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stderr() or text in self.stdout():
                return True
            if self.proc.poll() is not None:
                return text in self.stderr() or text in self.stdout()
            time.sleep(0.05)
        return False

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def service(tmp_path):
    started = []

    def start(args, env=None):
        s = Service(tmp_path, args, env)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def run(args, env=None, timeout=30):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([BIN] + args, capture_output=True, timeout=timeout, env=full_env,
                          stdin=subprocess.DEVNULL)
