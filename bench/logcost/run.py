#!/usr/bin/python3
"""What each log level costs per live reading, in one run.

    /usr/bin/python3 bench/logcost/run.py [BUILD_DIR] [RATE] [SECONDS]

Sets up the servers and tables of bench/service/run.py (mosquitto, Redis, FerretDB, the platform
simulator, 100 tanks with 3,000-row tables) and runs the built kesto-server once per variant:
log level 3 (warning), level 4 (info: one record per reading of an asset that is no tank and per
converted reading coming back), and level 4 with Log.ReadingSummary 60 (those records replaced
by one summary per minute). For each, the generator publishes RATE readings/s (default 20,000)
for SECONDS (default 10), 10 % for tanks and 90 % for other assets, and the run prints the
bytes of log and the CPU time of the service per published reading, and the ratios against
level 3 (the anchor).
"""
import json
import os
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service"))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
RATE = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 10
# bench/service/run.py reads its build folder from the command line.
sys.argv = [sys.argv[0]] + ([BUILD] if BUILD else [])
import run as service_bench  # noqa: E402
from run import FerretDB, PlatformSim, Proc, Redis, free_port  # noqa: E402

VARIANTS = [
    ("level 3", {"Level": 3}),
    ("level 4", {"Level": 4}),
    ("level 4 + ReadingSummary 60", {"Level": 4, "ReadingSummary": 60}),
]


def main():
    work = tempfile.mkdtemp(prefix="kesto-bench-logcost-")
    started = []
    try:
        mosq_port = free_port()
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write(service_bench.BROKER_CONF % mosq_port)
        os.chmod(work, 0o755)
        mosq = Proc(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")], os.path.join(work, "mosquitto.log"))
        started.append(mosq)
        mosq.wait_port(mosq_port)
        redis = Redis(work)
        started.append(redis)
        mongo = FerretDB(work)
        started.append(mongo)
        project, tanks = service_bench.PROJECT, service_bench.TANKS
        fixture = {"projects": [{"id": project}],
                   "models": {project: [{"id": "m-tank", "name": "油罐"}]},
                   "nodes": {project: [{"id": "T%04d" % t, "name": "罐%d" % t, "modelId": "m-tank"}
                                       for t in range(tanks)]}}
        sim = PlatformSim(work, fixture)
        started.append(sim)
        tok = json.dumps({"tokenType": "Bearer", "accessToken": "t", "expiresAt": int(time.time()) + 86400})
        redis.client().hset("authToken", mapping={"baseToken": tok, project: tok})
        service_bench.store_tables(mongo.port)

        results = []
        for i, (name, log) in enumerate(VARIANTS):
            conf = {"RunMode": "release",
                    "HTTP": {"Host": "127.0.0.1", "Port": 0, "ShutdownTimeout": 10},
                    "Log": dict({"Format": "text", "Output": "stderr"}, **log),
                    "Redis": {"Addrs": ["127.0.0.1:%d" % redis.port], "PoolSize": 10},
                    "MQ": {"MQType": "mqtt"}, "MQTT": {"Host": "127.0.0.1", "Port": mosq_port},
                    "Mongo": {"Addr": mongo.uri, "PoolSize": 20},
                    "API": {"Host": sim.host, "Timeout": 10}}
            label = "kesto-server-%d" % i
            svc, _ = service_bench.start_service(work, conf, "at-most-once", mosq_port, label)
            started.append(svc)
            log_path = os.path.join(work, label + ".log")
            time.sleep(1)
            size_before = os.path.getsize(log_path)
            us, r = service_bench.cpu_per_reading(mosq_port, svc.pid, RATE, SECONDS)
            grown = os.path.getsize(log_path) - size_before
            results.append((name, grown / r["sent"], us, r))
            print("%-30s %8.1f bytes and %6.2f µs CPU per reading (%d readings, %d tank readings converted "
                  "of %d, %.1f MB of log)" % (name, grown / r["sent"], us, r["sent"], r["converted"],
                                               r["sent_tanks"], grown / 1e6), flush=True)
            svc.p.send_signal(signal.SIGTERM)
            svc.p.wait(timeout=60)
            started.remove(svc)
        anchor = results[0]
        for name, b, us, _ in results[1:]:
            print("%-30s CPU %.2f× of %s; %.1f bytes more per reading" % (name, us / anchor[2], anchor[0], b - anchor[1]))
    finally:
        for s in reversed(started):
            s.stop()


if __name__ == "__main__":
    main()
