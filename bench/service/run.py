#!/usr/bin/python3
"""Live throughput of the running service against the broker's relay limit, in one run.

    /usr/bin/python3 bench/service/run.py [BUILD_DIR] [SECONDS_PER_STEP]

Starts mosquitto, Redis, FerretDB and the platform simulator on free loopback ports, stores 100
capacity tables of 3,000 rows (project "bench", tanks T0000…T0099) and starts the built
kesto-server (log level error, so that the per-reading info records do not dominate). The load
generator (kesto_bench_mqtt_load, libmosquitto) publishes paced QoS 0 readings of about 120 bytes,
10 % for the tanks and 90 % for 10,000 other assets, raising the rate step by step:

  relay:   publisher → mosquitto → counting subscriber, no service running; lossless when every
           message arrives;
  service: the same load with the service subscribed; lossless when every tank reading comes
           back converted.

Prints each step and the highest lossless rates with their ratio, then the CPU time the service
spends per reading at a fixed 20,000 readings/s against that of mosquitto_sub receiving the same
stream (the service's count includes converting and publishing the tank readings).
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
os.environ.setdefault("KESTO_SOURCE_DIR", ROOT)

from servers import FerretDB, Mosquitto, PlatformSim, Proc, Redis, free_port  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
STEP_SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 4
CPU_SECONDS = 10
GEN = os.path.join(BUILD, "bench", "service", "kesto_bench_mqtt_load")
BIN = os.path.join(BUILD, "cmd", "kesto-server", "kesto-server")
PROJECT, TANKS, ASSETS, ROWS = "bench", 100, 10000, 3000
RATES = [2000, 5000, 10000, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 80000, 100000, 130000, 160000,
         200000, 250000, 300000, 400000]


def load(port, rate):
    out = subprocess.run([GEN, str(port), PROJECT, str(rate), str(STEP_SECONDS), str(TANKS), str(ASSETS)],
                         capture_output=True, text=True, timeout=STEP_SECONDS + 120)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def sweep(port, lossless):
    best = 0
    for rate in RATES:
        r = load(port, rate)
        ok = lossless(r)
        # A generator that cannot hold the pace ends the sweep: the rate was not offered.
        paced = r["seconds"] <= STEP_SECONDS * 1.1
        print("  rate %6d/s  sent %7d  tanks %6d  delivered %7d  converted %6d  %.2fs  %s"
              % (rate, r["sent"], r["sent_tanks"], r["all"], r["converted"], r["seconds"],
                 ("lossless" if ok else "LOSS") if paced else "generator could not keep the pace"),
              flush=True)
        if not ok or not paced:
            break
        best = rate
    return best


def cpu_seconds(pid):
    """User + system CPU time of a process so far (Linux /proc)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_per_reading(port, pid, rate, seconds):
    """CPU µs of process `pid` per published reading while the generator runs at `rate`."""
    before = cpu_seconds(pid)
    out = subprocess.run([GEN, str(port), PROJECT, str(rate), str(seconds), str(TANKS), str(ASSETS)],
                         capture_output=True, text=True, timeout=seconds + 120)
    time.sleep(0.5)  # let the last readings be handled
    r = json.loads(out.stdout)
    return (cpu_seconds(pid) - before) * 1e6 / r["sent"], r


def store_tables(mongo_port):
    import pymongo
    db = pymongo.MongoClient("127.0.0.1", mongo_port)[PROJECT]
    rows = [{"yeweiGaodu": float(h), "guanTiJi": 10.0 * h + 0.5, "midu": 0.85} for h in range(ROWS)]
    for t in range(TANKS):
        db.guan.insert_one({"guanBianHao": "T%04d" % t, "guanDatas": rows, "type": "mm",
                            "userId": "u", "userName": "bench"})


def main():
    work = tempfile.mkdtemp(prefix="kesto-bench-service-")
    started = []
    try:
        mosq = Mosquitto(work)
        started.append(mosq)
        # Mosquitto's own log of every message would slow the broker: start it quiet.
        mosq.stop()
        mosq.proc = Proc(["mosquitto", "-p", str(mosq.port)], os.path.join(work, "mosquitto-quiet.log"))
        mosq.proc.wait_port(mosq.port)

        print("relay (publisher → mosquitto → subscriber):", flush=True)
        relay = sweep(mosq.port, lambda r: r["all"] == r["sent"])

        redis = Redis(work)
        started.append(redis)
        mongo = FerretDB(work)
        started.append(mongo)
        fixture = {"projects": [{"id": PROJECT}],
                   "models": {PROJECT: [{"id": "m-tank", "name": "油罐"}]},
                   "nodes": {PROJECT: [{"id": "T%04d" % t, "name": "罐%d" % t, "modelId": "m-tank"}
                                       for t in range(TANKS)]}}
        sim = PlatformSim(work, fixture)
        started.append(sim)
        r = redis.client()
        tok = json.dumps({"tokenType": "Bearer", "accessToken": "t", "expiresAt": int(time.time()) + 86400})
        r.hset("authToken", "baseToken", tok)
        r.hset("authToken", PROJECT, tok)
        store_tables(mongo.port)

        conf = {"RunMode": "release",
                "HTTP": {"Host": "127.0.0.1", "Port": free_port(), "ShutdownTimeout": 10},
                "Log": {"Level": 2, "Format": "text", "Output": "stderr"},
                "Redis": {"Addrs": ["127.0.0.1:%d" % redis.port], "PoolSize": 10},
                "MQ": {"MQType": "mqtt"}, "MQTT": {"Host": "127.0.0.1", "Port": mosq.port},
                "Mongo": {"Addr": mongo.uri, "PoolSize": 20},
                "API": {"Host": sim.host, "Timeout": 10}}
        conf_path = os.path.join(work, "kesto.json")
        with open(conf_path, "w") as f:
            json.dump(conf, f)
        svc = Proc([BIN, "-c", conf_path], os.path.join(work, "kesto-server.log"))
        started.append(svc)
        # Started once the first reading of a tank comes back converted.
        deadline = time.time() + 120
        while time.time() < deadline:
            if load(mosq.port, 200)["converted"] > 0:
                break
        else:
            raise RuntimeError("the service does not convert:\n" + svc.log()[-3000:])

        print("service (publisher → mosquitto → kesto-server → mosquitto → subscriber):", flush=True)
        service = sweep(mosq.port, lambda r: r["converted"] == r["sent_tanks"])
        print("highest lossless rate: relay %d/s, service %d/s, ratio %.2f"
              % (relay, service, service / relay if relay else 0.0), flush=True)

        # CPU per reading at a fixed rate: the service against mosquitto_sub receiving the same
        # stream (every reading of the project) in the same run.
        fixed = 20000
        svc_us, r = cpu_per_reading(mosq.port, svc.pid, fixed, CPU_SECONDS)
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(mosq.port), "-t", "data/%s/#" % PROJECT],
                               stdout=open(os.path.join(work, "mosquitto_sub.out"), "w"))
        try:
            time.sleep(1)
            sub_us, _ = cpu_per_reading(mosq.port, sub.pid, fixed, CPU_SECONDS)
        finally:
            sub.terminate()
            sub.wait(timeout=10)
        print("CPU per reading at %d/s for %ds: service %.2f µs (converted %d of %d tank readings), "
              "mosquitto_sub %.2f µs, ratio %.2f" % (fixed, CPU_SECONDS, svc_us, r["converted"], r["sent_tanks"],
                                                    sub_us, svc_us / sub_us if sub_us else 0.0), flush=True)
        rss = [l for l in open("/proc/%d/status" % svc.pid) if l.startswith("VmRSS")]
        print("service RSS after the run: %s" % rss[0].split(":")[1].strip(), flush=True)
        svc.p.send_signal(signal.SIGTERM)
        svc.p.wait(timeout=60)
    finally:
        for s in reversed(started):
            s.stop()


if __name__ == "__main__":
    main()
