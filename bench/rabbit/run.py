#!/usr/bin/python3
"""The RabbitMQ live path of the running service against a minimal converter and the broker's
relay, in one run.

    /usr/bin/python3 bench/rabbit/run.py [BUILD_DIR] [SECONDS_PER_STEP] [--modes M,M]
        [--only relay,converter,service] [--prefetch N] [--cpu-rate R] [--cpu-seconds S] [--server PATH]
        [--binary PATH[,PATH…]] [--rates R,R,…]

Starts RabbitMQ, Redis, FerretDB and the platform simulator on free loopback ports, stores 100
capacity tables (project "bench", tanks T0000…T0099) and, per delivery mode ("at-most-once",
"at-least-once"), runs three ladders with the same paced rabbitmq-c publisher and counting
consumer (kesto_bench_rabbit_load steps), every reading a tank reading:

  relay:     publisher → exchange "amq.topic" → the consumer, nothing else running;
  converter: the same readings with `kesto_bench_rabbit_load convert` subscribed (no service
             running): a one-thread converter of the service's topology, with a queue of its
             own bound to data.bench.#, that republishes each reading with fixed numbers on its
             routing key (confirmed publications, as the service's); the consumer counts the
             conversions;
  service:   the same with the built kesto-server (log level error) instead; the consumer
             counts the conversions.

The converter is the fair anchor of the service: per reading both cost the broker two
publications (the reading, its conversion) and four deliveries (the reading to the converter
and to the consumer, the conversion to the consumer and back to the converter's own queue,
whose binding matches it), against one publication and one delivery for the relay.

At-least-once publishes persistent readings to a durable queue whose consumer acknowledges each
message (prefetch --prefetch, default 1024, as the service's default); the converter then runs
with a durable queue, the same prefetch, persistent conversions and batched acknowledgements of
the deliveries it has finished; the service with MQ.Delivery "at-least-once". At-most-once
publishes non-persistent readings to automatically acknowledging consumers.

A rate is kept up when every message of its step arrived within the step's send time plus
10 %; each ladder stops at its first step not kept up. Prints every step, then per mode the
highest kept-up rates of relay, converter and service with the ratios service/converter (the
aim: at least 0.9) and service/relay.

Then, per mode, CPU per reading: at one fixed rate that both keep up with (--cpu-rate, default
5000/s; 0 skips it) the converter and then the service run one step each (--cpu-seconds long, the
ladder step by default), freshly started; their
CPU time (utime + stime of /proc/PID/stat) before and after the step gives µs of CPU per reading
for each and the ratio service/converter (the aim: at most 1.5).

--only runs some of the ladders (for instance "relay,converter": no service, no Redis, FerretDB
or simulator); "filtered" (not run by default) adds a ladder of the converter with --filtered,
whose own conversions a headers exchange keeps out of its queue, and "two" one of the converter
publishing on a second connection (--two-connections) as the service does, each read against the
converter; --server takes the service from PATH instead of BUILD_DIR; --binary runs the service ladder again with other builds of kesto-server (an
earlier commit's, for instance) in the same run, at-most-once only: a build that does not know
MQ.Delivery would run at-most-once under the other label.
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
ONLY = option("--only", "relay,converter,service").split(",")
# The CPU step's length: longer than a ladder step gives finer figures (a clock tick is 10 ms).
CPU_SECONDS = float(option("--cpu-seconds", "0"))
PREFETCH = int(option("--prefetch", "1024"))
CPU_RATE = int(option("--cpu-rate", "5000"))
SERVER = option("--server", "")
RATES_OPTION = option("--rates", "")
BUILD = os.path.abspath(args[0]) if len(args) > 0 else os.path.join(ROOT, "build")
STEP_SECONDS = float(args[1]) if len(args) > 1 else 3
CPU_SECONDS = CPU_SECONDS or STEP_SECONDS
GEN = os.path.join(BUILD, "bench", "rabbit", "kesto_bench_rabbit_load")
BIN = os.path.abspath(SERVER) if SERVER else os.path.join(BUILD, "cmd", "kesto-server", "kesto-server")
PROJECT, TANKS, ROWS = "bench", 100, 3000
RATES = [500, 1000, 2000, 3000, 5000, 7500, 10000, 15000, 20000, 25000, 30000, 40000, 50000, 60000, 80000,
         100000]
# --rates R,R,…: the ladder's steps instead (finer steps around a limit, for instance).
RATES = [int(r) for r in RATES_OPTION.split(",")] if RATES_OPTION else RATES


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


def show(r, who):
    print("  %-9s rate %6d/s  sent %7d  arrived %7d  in time %7d  sent in %.2fs  last at %.2fs  %s"
          % (who, r["rate"], r["sent"], r["arrived"], r["in_time"], r["send_seconds"], r["last_arrival_seconds"],
             "kept up" if r["kept_up"] else ("generator could not keep the pace" if not r["paced"]
                                              else "FELL BEHIND")), flush=True)


def sweep(port, mode, converted, who):
    best = 0
    for r in steps(port, mode, converted):
        show(r, who)
        if r["kept_up"]:
            best = r["rate"]
    return best


def wait_converting(port, mode, what, log):
    """Until a first short step comes back converted whole (the converter or service is up)."""
    deadline = time.time() + 120
    while time.time() < deadline:
        if steps(port, mode, True, rates=[200], seconds=1)[0]["kept_up"]:
            return
    raise RuntimeError("the %s does not convert:\n%s" % (what, log()[-3000:]))


def cpu_seconds(pid):
    """User + system CPU time of a process so far (Linux /proc)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_step(port, mode, pid, who):
    """µs of CPU of process `pid` per reading over one step at CPU_RATE (the step included the
    wait for its last conversion), and the step."""
    before = cpu_seconds(pid)
    r = steps(port, mode, True, rates=[CPU_RATE], seconds=CPU_SECONDS)[0]
    used = cpu_seconds(pid) - before
    show(r, who)
    return used * 1e6 / r["sent"], r


def tick_us(r):
    """What one clock tick of utime/stime is worth per reading of step `r`: the figures'
    resolution."""
    return 1e6 / os.sysconf("SC_CLK_TCK") / r["sent"]


class Converter:
    """kesto_bench_rabbit_load convert in the mode's delivery guarantees."""

    def __init__(self, work, port, mode, variant=""):
        argv = [GEN, "127.0.0.1", str(port), "convert", "amq.topic", PROJECT]
        if mode == "at-least-once":
            argv += ["--ack", str(PREFETCH)]
        if variant:
            argv.append("--" + variant)
        self.err_path = os.path.join(work, "converter-%s%s.err" % (mode, "-" + variant if variant else ""))
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=open(self.err_path, "a"), text=True,
                                  stdin=subprocess.DEVNULL)
        if self.p.stdout.readline().strip() != "ready":
            self.p.wait(timeout=10)
            raise RuntimeError("the converter did not start:\n" + self.log())
        wait_converting(port, mode, "converter", self.log)

    @property
    def pid(self):
        return self.p.pid

    def log(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """Stops it; its counts (deliveries received, conversions published and confirmed,
        acknowledgement frames)."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        out, _ = self.p.communicate(timeout=60)
        lines = [line for line in out.splitlines() if line.startswith("{")]
        if self.p.returncode != 0 or not lines:
            raise RuntimeError("the converter failed (exit %s):\n%s" % (self.p.returncode, self.log()))
        return json.loads(lines[-1])


def store_tables(mongo_port):
    import pymongo
    db = pymongo.MongoClient("127.0.0.1", mongo_port)[PROJECT]
    rows = [{"yeweiGaodu": float(h), "guanTiJi": 10.0 * h + 0.5, "midu": 0.85} for h in range(ROWS)]
    for t in range(TANKS):
        db.guan.insert_one({"guanBianHao": "T%04d" % t, "guanDatas": rows, "type": "mm",
                            "userId": "u", "userName": "bench"})


class Backends:
    """Redis, FerretDB with the tables and the platform simulator: what the service needs."""

    def __init__(self, work, started):
        self.redis = Redis(work)
        started.append(self.redis)
        self.mongo = FerretDB(work)
        started.append(self.mongo)
        fixture = {"projects": [{"id": PROJECT}],
                   "models": {PROJECT: [{"id": "m-tank", "name": "油罐"}]},
                   "nodes": {PROJECT: [{"id": "T%04d" % t, "name": "罐%d" % t, "modelId": "m-tank"}
                                       for t in range(TANKS)]}}
        self.sim = PlatformSim(work, fixture)
        started.append(self.sim)
        r = self.redis.client()
        tok = json.dumps({"tokenType": "Bearer", "accessToken": "t", "expiresAt": int(time.time()) + 86400})
        r.hset("authToken", "baseToken", tok)
        r.hset("authToken", PROJECT, tok)
        store_tables(self.mongo.port)


class Service:
    """kesto-server on a queue of its own, started and converting."""
    runs = 0

    def __init__(self, work, backends, binary, rabbit_port, mode):
        Service.runs += 1
        # A queue of its own per run: an at-least-once queue outlives its service and the
        # broker refuses to declare it again with other properties.
        self.queue = "kesto-bench-%d" % Service.runs
        self.port, self.mode = rabbit_port, mode
        conf = {"RunMode": "release",
                "HTTP": {"Host": "127.0.0.1", "Port": free_port(), "ShutdownTimeout": 10},
                "Log": {"Level": 2, "Format": "text", "Output": "stderr"},
                "Redis": {"Addrs": ["127.0.0.1:%d" % backends.redis.port], "PoolSize": 10},
                "MQ": {"MQType": "rabbit", "Delivery": mode},
                "RabbitMQ": {"Host": "127.0.0.1", "Port": rabbit_port, "Username": "guest",
                             "Password": "guest", "VHost": "/", "Prefetch": PREFETCH, "Queue": self.queue},
                "Mongo": {"Addr": backends.mongo.uri, "PoolSize": 20},
                "API": {"Host": backends.sim.host, "Timeout": 10}}
        conf_path = os.path.join(work, "kesto-%d.json" % Service.runs)
        with open(conf_path, "w") as f:
            json.dump(conf, f)
        self.proc = Proc([binary, "-c", conf_path], os.path.join(work, "kesto-server-%d.log" % Service.runs))
        try:
            wait_converting(rabbit_port, mode, "service", self.proc.log)
        except Exception:
            self.stop()
            raise

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        self.proc.p.send_signal(signal.SIGTERM)
        self.proc.p.wait(timeout=60)
        self.proc.stop()
        # A durable queue left bound to data.bench.# would fill during whatever runs next.
        out = subprocess.run([GEN, "127.0.0.1", str(self.port), "queue", "delete", self.queue], capture_output=True,
                             text=True, timeout=60)
        if out.returncode != 0:
            print("  (queue %s not deleted: %s)" % (self.queue, out.stderr.strip()), flush=True)


def ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"


def run_mode(work, rabbit, backends, mode):
    best = {}
    if "relay" in ONLY:
        print("relay, %s (publisher → RabbitMQ → consumer):" % mode, flush=True)
        best["relay"] = sweep(rabbit.port, mode, False, "relay")
    if "converter" in ONLY:
        print("converter, %s (publisher → RabbitMQ → kesto_bench_rabbit_load convert → RabbitMQ → consumer):"
              % mode, flush=True)
        conv = Converter(work, rabbit.port, mode)
        try:
            best["converter"] = sweep(rabbit.port, mode, True, "converter")
        finally:
            counts = conv.stop()
        print("  converter counts: %s" % json.dumps(counts), flush=True)
    variants = {"filtered": ("filtered", "its own conversions kept out of its queue by a headers exchange",
                             "with its conversions filtered out", " (an opt-in pays at ≥ 1.15)"),
                "two": ("two-connections", "publishing on a second connection, as the service does",
                        "publishing on a second connection", "")}
    for name, (flag, what, summary, aim) in variants.items():
        if name not in ONLY:
            continue
        print("converter --%s, %s (%s):" % (flag, mode, what), flush=True)
        conv = Converter(work, rabbit.port, mode, variant=flag)
        try:
            best[name] = sweep(rabbit.port, mode, True, name)
        finally:
            counts = conv.stop()
        print("  %s converter counts: %s" % (name, json.dumps(counts)), flush=True)
        print("%s converter %s %d/s against %d/s: %s%s"
              % (mode, summary, best[name], best.get("converter", 0), ratio(best[name], best.get("converter", 0)),
                 aim), flush=True)
    services = []
    if "service" in ONLY:
        # Other builds run at-most-once only, the mode every build has.
        for binary in [BIN] + (BINARIES if mode == "at-most-once" else []):
            print("service %s, %s (publisher → RabbitMQ → kesto-server → RabbitMQ → consumer):"
                  % (binary, mode), flush=True)
            svc = Service(work, backends, binary, rabbit.port, mode)
            try:
                services.append((binary, sweep(rabbit.port, mode, True, "service")))
            finally:
                svc.stop()

    relay, converter = best.get("relay", 0), best.get("converter", 0)
    if not services:
        print("%s highest kept-up rates: relay %d/s, converter %d/s, converter/relay %s"
              % (mode, relay, converter, ratio(converter, relay)), flush=True)
    for binary, service in services:
        print("%s highest kept-up rates: relay %d/s, converter %d/s, service %d/s; service/converter %s "
              "(aim ≥ 0.9), service/relay %s  (%s)"
              % (mode, relay, converter, service, ratio(service, converter), ratio(service, relay), binary),
              flush=True)

    if CPU_RATE > 0 and "converter" in ONLY:
        print("CPU per reading, %s, one %gs step at %d/s each:" % (mode, CPU_SECONDS, CPU_RATE), flush=True)
        conv = Converter(work, rabbit.port, mode)
        try:
            conv_us, conv_step = cpu_step(rabbit.port, mode, conv.pid, "converter")
        finally:
            conv.stop()
        if "service" in ONLY:
            svc = Service(work, backends, BIN, rabbit.port, mode)
            try:
                svc_us, svc_step = cpu_step(rabbit.port, mode, svc.pid, "service")
            finally:
                svc.stop()
            kept = conv_step["kept_up"] and svc_step["kept_up"]
            print("%s CPU per reading at %d/s: converter %.2f µs, service %.2f µs (± %.2f µs a clock tick), "
                  "service/converter %.2f (aim ≤ 1.5)%s"
                  % (mode, CPU_RATE, conv_us, svc_us, tick_us(conv_step), svc_us / conv_us if conv_us else 0.0,
                     "" if kept else "  — NOT KEPT UP by both: choose a lower --cpu-rate"), flush=True)
        else:
            print("%s CPU per reading at %d/s: converter %.2f µs (± %.2f µs a clock tick)%s"
                  % (mode, CPU_RATE, conv_us, tick_us(conv_step), "" if conv_step["kept_up"] else "  — NOT KEPT UP"),
                  flush=True)


def main():
    work = tempfile.mkdtemp(prefix="kesto-bench-rabbit-")
    started = []
    try:
        rabbit = RabbitMQ(work)
        started.append(rabbit)
        backends = Backends(work, started) if "service" in ONLY else None
        for mode in MODES:
            run_mode(work, rabbit, backends, mode)
    finally:
        for s in reversed(started):
            s.stop()


if __name__ == "__main__":
    main()
