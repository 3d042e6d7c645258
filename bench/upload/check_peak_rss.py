#!/usr/bin/python3
"""Peak memory of the running service under hostile capacity table checks (run by hand).

Starts the built binary against real Redis, FerretDB, mosquitto and the platform simulator
(the black-box test servers), waits until it serves, and takes the anchor: its resident set
(VmRSS) and peak (VmHWM) while idle. Then CLIENTS requests (default 4) at once POST
/kesto-server/tankCapacity/check, each a gzip body of about 61 KB that inflates to a 60 MiB
form of "0,0" rows, and the peak (VmHWM from /proc/<pid>/status) is read again. Prints the
answers, the figures and the peak as a multiple of the idle resident set.

    /usr/bin/python3 bench/upload/check_peak_rss.py [BUILD_DIR] [CLIENTS] [ROUNDS] [ROUTE]

ROUTE (default "check") may be "upload" to send the same burst to the upload for comparison.
"""
import os
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
os.environ.setdefault("KESTO_SOURCE_DIR", ROOT)

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 4
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
route = "/kesto-server/tankCapacity/" + (sys.argv[4] if len(sys.argv) > 4 else "check")
os.environ["KESTO_BIN"] = os.path.join(os.path.abspath(build), "cmd", "kesto-server", "kesto-server")

import conftest  # noqa: E402  (reads KESTO_BIN)
from conftest import Service, Stack, post_form_gzip, short_rows_form_gzip  # noqa: E402


def status_mib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no %s for %d" % (field, pid))


def main():
    conftest.BIN = os.environ["KESTO_BIN"]
    work = tempfile.mkdtemp(prefix="kesto-check-rss-")
    stack = Stack(work)
    svc = None
    try:
        stack.seed_tokens()
        import pathlib
        svc = Service(pathlib.Path(work), ["-c", stack.config()])
        if not svc.wait_for("项目[demo]的开始接收实时数据......", timeout=90):
            raise SystemExit("the service did not start:\n" + svc.stderr()[-3000:])
        pid = svc.proc.pid
        body = short_rows_form_gzip()
        time.sleep(2)
        idle_rss, idle_hwm = status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM")
        print("%s: %d bytes of gzip inflating to a 60 MiB form of \"0,0\" rows; %d at once, %d round(s)"
              % (route, len(body), clients, rounds))
        print("anchor (idle): VmRSS %.1f MiB, VmHWM %.1f MiB" % (idle_rss, idle_hwm))
        for r in range(rounds):
            answers = [None] * clients

            def send(i):
                try:
                    answers[i] = post_form_gzip(stack.http_port, route, body,
                                                timeout=600)
                except Exception as e:  # noqa: BLE001
                    answers[i] = ("failed", repr(e))

            start = time.time()
            threads = [threading.Thread(target=send, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.time() - start
            peak = status_mib(pid, "VmHWM")
            alive = svc.proc.poll() is None
            codes = sorted(set(str(a[0]) + " " + str(a[1])[:120] for a in answers))
            print("round %d: %.1f s, answers %s" % (r + 1, took, codes))
            print("  peak VmHWM %.1f MiB = %.1f x idle VmRSS (growth %.1f MiB over the idle peak); "
                  "VmRSS after %.1f MiB; process %s"
                  % (peak, peak / idle_rss, peak - idle_hwm, status_mib(pid, "VmRSS") if alive else 0,
                     "alive" if alive else "ended"))
    finally:
        if svc is not None:
            svc.stop()
        stack.stop()


if __name__ == "__main__":
    main()
