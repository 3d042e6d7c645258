#!/usr/bin/python3
"""The RabbitMQ live path of the running service against the broker's relay limit, in one run.

    /usr/bin/python3 bench/rabbit/run.py [BUILD_DIR] [SECONDS_PER_STEP] [--binary PATH] [--modes M,M]

Starts RabbitMQ, Redis, FerretDB and the platform simulator on free loopback ports, stores 100
capacity tables (project "bench", tanks T0000…T0099) and, per delivery mode ("at-most-once",
"at-least-once"), measures with the same rabbitmq-c generator (kesto_bench_rabbit_load steps):

  relay:   publisher → exchange "amq.topic" → a plain consumer, no service running;
  service: the same readings (every one a tank reading) with the built kesto-server (log level
           error) subscribed; the consumer counts the conversions.

At-least-once publishes persistent readings and the consumer acknowledges each message (prefetch
as the service's default); at-most-once publishes them non-persistent to an automatically
acknowledging consumer. A rate is kept up when every message of its step arrived within the
step's send time plus 10 %; each sweep stops at the first step not kept up. Prints every step
and the highest kept-up rates with their ratio. --binary runs the service part with another
build of kesto-server (for instance an earlier commit's) in the same run, at-most-once.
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

from servers import FerretDB, PlatformSim, Proc, RabbitMQ, Redis, free_port  # noqa: E402

args = sys.argv[1:]


def option(name, default):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return default


BINARIES = [b for b in option("--binary", "").split(",") if b]
MODES = option("--modes", "at-most-once,at-least-once").split(",")
BUILD = os.path.abspath(args[0]) if len(args) > 0 else os.path.join(ROOT, "build")
STEP_SECONDS = float(args[1]) if len(args) > 1 else 3
GEN = os.path.join(BUILD, "bench", "rabbit", "kesto_bench_rabbit_load")
BIN = os.path.join(BUILD, "cmd", "kesto-server", "kesto-server")
PROJECT, TANKS, ROWS = "bench", 100, 3000
PREFETCH = int(option("--prefetch", "1024"))
RATES = [500, 1000, 2000, 3000, 5000, 7500, 10000, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 80000,
         100000]


def steps(port, mode, converted, rates=RATES, seconds=None):
    argv = [GEN, "127.0.0.1", str(port), "steps", "amq.topic", PROJECT, str(seconds or STEP_SECONDS),
            "--tanks", str(TANKS)]
    if mode == "at-least-once":
        argv += ["--persistent", "--ack", str(PREFETCH)]
    if converted:
        argv.append("--converted")
    out = subprocess.run(argv + [str(r) for r in rates], capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def sweep(port, mode, converted):
    best = 0
    for r in steps(port, mode, converted):
        print("  rate %6d/s  sent %7d  arrived %7d  in time %7d  sent in %.2fs  last at %.2fs  %s"
              % (r["rate"], r["sent"], r["arrived"], r["in_time"], r["send_seconds"], r["last_arrival_seconds"],
                 "kept up" if r["kept_up"] else ("generator could not keep the pace" if not r["paced"]
                                                  else "FELL BEHIND")), flush=True)
        if r["kept_up"]:
            best = r["rate"]
    return best


def store_tables(mongo_port):
    import pymongo
    db = pymongo.MongoClient("127.0.0.1", mongo_port)[PROJECT]
    rows = [{"yeweiGaodu": float(h), "guanTiJi": 10.0 * h + 0.5, "midu": 0.85} for h in range(ROWS)]
    for t in range(TANKS):
        db.guan.insert_one({"guanBianHao": "T%04d" % t, "guanDatas": rows, "type": "mm",
                            "userId": "u", "userName": "bench"})


def run_service(work, binary, conf, rabbit_port, mode):
    svc = Proc([binary, "-c", conf], os.path.join(work, "kesto-server-%s.log" % mode))
    try:
        deadline = time.time() + 120
        while time.time() < deadline:
            if steps(rabbit_port, mode, True, rates=[200], seconds=1)[0]["kept_up"]:
                break
        else:
            raise RuntimeError("the service does not convert:\n" + svc.log()[-3000:])
        return sweep(rabbit_port, mode, True)
    finally:
        svc.p.send_signal(signal.SIGTERM)
        svc.p.wait(timeout=60)


def main():
    work = tempfile.mkdtemp(prefix="kesto-bench-rabbit-")
    started = []
    try:
        rabbit = RabbitMQ(work)
        started.append(rabbit)
        relay = {}
        for mode in MODES:
            print("relay, %s (publisher → RabbitMQ → consumer):" % mode, flush=True)
            relay[mode] = sweep(rabbit.port, mode, False)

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

        results = []
        # Other binaries (an earlier build) run at-most-once only, the mode every build has.
        for binary, modes in [(BIN, MODES)] + [(b, ["at-most-once"]) for b in BINARIES]:
            for mode in modes:
                conf = {"RunMode": "release",
                        "HTTP": {"Host": "127.0.0.1", "Port": free_port(), "ShutdownTimeout": 10},
                        "Log": {"Level": 2, "Format": "text", "Output": "stderr"},
                        "Redis": {"Addrs": ["127.0.0.1:%d" % redis.port], "PoolSize": 10},
                        "MQ": {"MQType": "rabbit", "Delivery": mode},
                        # A queue of its own per run: an at-least-once queue outlives its service
                        # and the broker refuses to declare it again with other properties.
                        "RabbitMQ": {"Host": "127.0.0.1", "Port": rabbit.port, "Username": "guest",
                                     "Password": "guest", "VHost": "/", "Prefetch": PREFETCH,
                                     "Queue": "kesto-bench-%d" % len(results)},
                        "Mongo": {"Addr": mongo.uri, "PoolSize": 20},
                        "API": {"Host": sim.host, "Timeout": 10}}
                conf_path = os.path.join(work, "kesto.json")
                with open(conf_path, "w") as f:
                    json.dump(conf, f)
                print("service %s, %s (publisher → RabbitMQ → kesto-server → RabbitMQ → consumer):"
                      % (binary, mode), flush=True)
                best = run_service(work, binary, conf_path, rabbit.port, mode)
                results.append((binary, mode, best))
        for binary, mode, best in results:
            print("highest kept-up rate, %s: relay %d/s, service %d/s, ratio %.2f  (%s)"
                  % (mode, relay[mode], best, best / relay[mode] if relay[mode] else 0.0, binary), flush=True)
    finally:
        for s in reversed(started):
            s.stop()


if __name__ == "__main__":
    main()
