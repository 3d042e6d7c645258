#!/usr/bin/python3
"""What the operator page's polling of the live readings costs the running service.

    /usr/bin/python3 bench/live/poll_cost.py [BUILD_DIR] [TANKS] [PAGES] [SECONDS]

Starts real mosquitto, Redis, FerretDB, the platform simulator and the built kesto-server (as
the black-box tests do) with a project of TANKS tanks (default 100), each with a last reading,
then measures from /proc the service's CPU

  1. per GET /kesto-server/tankCapacity/live (2,000 in a row on one keep-alive connection),
     against GET /kesto-server/healthz the same way (anchor: the cheapest route);
  2. over SECONDS (default 30) with PAGES pages (default 5) each asking every 2 s, as the page
     does, against the same service idle over the same time (anchor).
"""
import os
import shutil
import sys
import tempfile
import threading
import time

import requests

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
os.environ.setdefault("KESTO_SOURCE_DIR", ROOT)
from conftest import MqttWatch, Stack, wait_until  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
POLL_S = 2.0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def per_request(pid, url, headers, n=2000):
    s = requests.Session()
    s.get(url, headers=headers, timeout=10)
    c0, t0 = cpu_seconds(pid), time.time()
    size = 0
    for _ in range(n):
        r = s.get(url, headers=headers, timeout=10)
        size = len(r.content)
    return (cpu_seconds(pid) - c0) / n, n / (time.time() - t0), size


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    tanks = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    pages = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 30
    binary = os.path.join(build, "cmd", "kesto-server", "kesto-server")
    ids = ["T%04d" % i for i in range(tanks)]
    fixture = {"projects": [{"id": "demo", "name": "演示项目"}],
               "models": {"demo": [{"id": "m-tank", "name": "油罐"}]},
               "nodes": {"demo": [{"id": t, "name": t, "modelId": "m-tank"} for t in ids]}}
    work = tempfile.mkdtemp(prefix="kesto-poll-cost-")
    stack = Stack(work, fixture=fixture)
    import subprocess
    svc = None
    try:
        stack.seed_tokens()
        log = open(os.path.join(work, "kesto.log"), "wb")
        svc = subprocess.Popen([binary, "-c", stack.config(Log__Level=4, Log__Output="stdout")], stdout=log,
                               stderr=subprocess.STDOUT)
        base = "http://127.0.0.1:%d/kesto-server" % stack.http_port
        hdr = {"x-request-project": "demo"}
        assert wait_until(lambda: stack.sim.requests("core/node"), timeout=90)
        watch = MqttWatch(stack.mosquitto.port, "data/demo/none")
        # Readings of tanks without tables: each tank gets its record ("no_table").
        for t in ids:
            watch.publish("data/demo/" + t, '{"id":"%s","fields":{"YW":1235}}' % t)

        def all_recorded():
            try:
                return len(requests.get(base + "/tankCapacity/live", headers=hdr, timeout=5).json()["readings"]) == tanks
            except requests.RequestException:
                return False
        assert wait_until(all_recorded, timeout=60)
        watch.close()
        pid = svc.pid

        live_cpu, live_rate, live_size = per_request(pid, base + "/tankCapacity/live", hdr)
        health_cpu, health_rate, _ = per_request(pid, base + "/healthz", {})

        time.sleep(2)
        c0 = cpu_seconds(pid)
        time.sleep(seconds)
        idle = cpu_seconds(pid) - c0

        stop = threading.Event()
        counts = [0] * pages

        def page(i):
            s = requests.Session()
            while not stop.is_set():
                s.get(base + "/tankCapacity/live", headers=hdr, timeout=10)
                counts[i] += 1
                stop.wait(POLL_S)
        threads = [threading.Thread(target=page, args=(i,)) for i in range(pages)]
        c0 = cpu_seconds(pid)
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join()
        polled = cpu_seconds(pid) - c0

        print("tanks with readings: %d; answer %d bytes" % (tanks, live_size))
        print("GET /tankCapacity/live: %.1f µs CPU per request, %.0f requests/s on one connection" %
              (live_cpu * 1e6, live_rate))
        print("GET /healthz (anchor):  %.1f µs CPU per request, %.0f requests/s; ratio %.2f" %
              (health_cpu * 1e6, health_rate, live_cpu / health_cpu if health_cpu else float("nan")))
        print("%d pages asking every %.0f s for %.0f s (%d requests): %.3f s CPU = %.3f %% of one core" %
              (pages, POLL_S, seconds, sum(counts), polled, 100 * polled / seconds))
        print("idle over the same time (anchor): %.3f s CPU = %.3f %% of one core; difference %.3f %% of one core "
              "(/proc resolution %.0f ms)" % (idle, 100 * idle / seconds, 100 * (polled - idle) / seconds, 1000 / TICK))
        print("estimated from the per-request cost: %.4f %% of one core" %
              (100 * live_cpu * pages / POLL_S))
        with open(os.path.join(work, "kesto.log"), "rb") as f:
            records = [l for l in f if b"/tankCapacity/live" in l]
        print("request-log records of the live route: %d, %.0f bytes each on average" %
              (len(records), sum(map(len, records)) / max(1, len(records))))
    finally:
        if svc:
            svc.terminate()
            svc.wait(30)
        stack.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
