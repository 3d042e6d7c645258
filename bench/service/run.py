#!/usr/bin/python3
"""Live throughput of the running service against a minimal converter and the broker's relay
limit, in one run.

    /usr/bin/python3 bench/service/run.py [BUILD_DIR] [SECONDS_PER_STEP] [MODES]
        [--only relay,converter,service] [--server PATH]

Starts mosquitto, Redis, FerretDB and the platform simulator on free loopback ports, stores 100
capacity tables of 3,000 rows (project "bench", tanks T0000…T0099) and starts the built
kesto-server (log level error, so that the per-reading info records do not dominate). The load
generator (kesto_bench_mqtt_load, libmosquitto) publishes paced readings of about 120 bytes,
10 % for the tanks and 90 % for 10,000 other assets, raising the rate step by step:

  relay:     publisher → mosquitto → counting subscriber, on a project nobody else subscribes;
             kept up when every message arrives;
  converter: the same load on project "conv", to which `kesto_bench_mqtt_load convert` alone is
             subscribed: one libmosquitto client on one thread that republishes each tank
             reading with fixed numbers on its own topic at the mode's QoS (the service's
             topology: per tank reading one more publication, and the conversion delivered to
             the counting subscriber and back to the converter); kept up when every tank
             reading comes back converted;
  service:   the same load on project "bench" with the service subscribed; kept up alike.
In the converter and service steps the counting subscriber watches the tanks' topics only, so
that the broker forwards each reading once to a consumer (the converter, the service), as in
the relay.

Relay, converter and service steps alternate at each rate, with the converter and the service
running all along (each step's readings go to a project only its own receiver subscribes), so
that all three see the same minute of a shared machine. The converter is the fair anchor of the
service (service/converter, aim 0.9 or more); the relay shows what the broker alone passes.
--only runs some of them (for instance "relay,converter": no service, Redis, FerretDB or
simulator); --server takes the service from PATH instead of BUILD_DIR.

A step counts only when the receiver kept up: every message (relay) or conversion (service)
arrived within the step's send time plus 10 %. On loopback a stream the receiver cannot follow
is not dropped; it arrives whole and late out of the broker's buffers, so arrival alone proves
nothing. Each side stops at its first step that fails.

MODES (comma-separated, default "qos0,qos1"):
  qos0: QoS 0 readings, the service in its default mode (MQ.Delivery at-most-once);
  qos1: QoS 1 readings and subscriber, the service with MQ.Delivery "at-least-once" (persistent
        session, QoS 1 both ways). During the service's steps the handler queue depth (the
        readings acknowledged to the broker and not yet handled: what a SIGKILL would lose) is
        sampled from the metrics, and its largest value printed.
The broker is the same in both (max_inflight_messages 1000, max_queued_messages unlimited).

For qos0 it then prints the CPU time the service spends per reading at a fixed 20,000
readings/s against that of the converter and of mosquitto_sub receiving the same stream (the
service's and the converter's counts include converting and publishing the tank readings).
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
os.environ.setdefault("KESTO_SOURCE_DIR", ROOT)

from servers import FerretDB, PlatformSim, Proc, Redis, free_port  # noqa: E402

args = sys.argv[1:]


def option(name, default):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return default


ONLY = option("--only", "relay,converter,service").split(",")
SERVER = option("--server", "")
BUILD = os.path.abspath(args[0]) if len(args) > 0 else os.path.join(ROOT, "build")
STEP_SECONDS = float(args[1]) if len(args) > 1 else 4
MODES = (args[2] if len(args) > 2 else "qos0,qos1").split(",")
# A step counts when the last message arrived within the send time plus this share.
KEEP_UP = 1.10
# The relay's readings go to this project, which neither the service nor the converter
# subscribes; the converter's to this one, which the service does not subscribe.
RELAY_PROJECT = "relay"
CONV_PROJECT = "conv"
WHO = [w for w in ("relay", "converter", "service") if w in ONLY]
CPU_SECONDS = 10
GEN = os.path.join(BUILD, "bench", "service", "kesto_bench_mqtt_load")
BIN = os.path.abspath(SERVER) if SERVER else os.path.join(BUILD, "cmd", "kesto-server", "kesto-server")
PROJECT, TANKS, ASSETS, ROWS = "bench", 100, 10000, 3000
RATES = [2000, 5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000, 60000, 70000, 80000, 90000,
         100000, 130000, 160000,
         200000, 250000, 300000, 400000]


def load(port, rate, qos=0, seconds=None, watch="all", project=PROJECT):
    seconds = seconds or STEP_SECONDS
    out = subprocess.run([GEN, str(port), project, str(rate), str(seconds), str(TANKS), str(ASSETS), "10", str(qos),
                          watch],
                         capture_output=True, text=True, timeout=seconds + 180)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def relay_kept_up(r):
    """Every message arrived, the last within the send time plus 10 %."""
    return r["all"] == r["sent"], r["last_all"] <= STEP_SECONDS * KEEP_UP


def service_kept_up(r):
    """Every tank reading came back converted, the last within the send time plus 10 %."""
    return r["converted"] == r["sent_tanks"], r["last_converted"] <= STEP_SECONDS * KEEP_UP


class DepthSampler:
    """Largest kesto_handler_queue_depth seen while it runs (polled every 20 ms)."""

    def __init__(self, http_port):
        self.url = "http://127.0.0.1:%d/kesto-server/metrics" % http_port
        self.max = 0.0
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.is_set():
            try:
                with urllib.request.urlopen(self.url, timeout=2) as r:
                    for line in r.read().decode().splitlines():
                        if line.startswith("kesto_handler_queue_depth "):
                            self.max = max(self.max, float(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.02)

    def finish(self):
        self.stop.set()
        self.t.join()
        return self.max


def step(port, rate, qos, who, http_port=None):
    """One step of `who` ("relay", "converter", "service"); prints it and returns whether it
    counts."""
    sampler = DepthSampler(http_port) if who == "service" and http_port and qos else None
    if who == "relay":
        r = load(port, rate, qos, project=RELAY_PROJECT)
        whole, in_time = relay_kept_up(r)
    else:
        # The counting subscriber watches the tanks' topics only, so that the broker forwards
        # each reading once to a consumer (the converter, the service), as in the relay.
        r = load(port, rate, qos, watch="tanks", project=CONV_PROJECT if who == "converter" else PROJECT)
        whole, in_time = service_kept_up(r)
    depth = sampler.finish() if sampler else None
    # A generator that cannot hold the pace ends the sweep: the rate was not offered.
    paced = r["seconds"] <= STEP_SECONDS * KEEP_UP
    verdict = ("kept up" if whole and in_time else "LOSS" if not whole else "LATE") if paced \
        else "generator could not keep the pace"
    print("  %-9s rate %6d/s  sent %7d  tanks %6d  delivered %7d  converted %6d  sent in %.2fs  last %.2fs%s  %s"
          % (who, rate, r["sent"], r["sent_tanks"], r["all"], r["converted"],
             r["seconds"], r["last_all"] if who == "relay" else r["last_converted"],
             "  queue depth max %d" % depth if depth is not None else "", verdict), flush=True)
    return whole and in_time and paced


def sweep(port, qos, http_port):
    """Relay, converter and service steps in turn at each rate (the same minute of a shared
    machine), until each has failed once; the highest kept-up rate of each."""
    best = {who: 0 for who in WHO}
    going = {who: True for who in WHO}
    for rate in RATES:
        for who in WHO:
            if going[who]:
                if step(port, rate, qos, who, http_port):
                    best[who] = rate
                else:
                    going[who] = False
        if not any(going.values()):
            break
    return best


def cpu_seconds(pid):
    """User + system CPU time of a process so far (Linux /proc)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_per_reading(port, pid, rate, seconds, project=PROJECT):
    """CPU µs of process `pid` per published reading while the generator runs at `rate`."""
    before = cpu_seconds(pid)
    out = subprocess.run([GEN, str(port), project, str(rate), str(seconds), str(TANKS), str(ASSETS)],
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


BROKER_CONF = """listener %d 127.0.0.1
allow_anonymous true
max_inflight_messages 1000
max_queued_messages 0
"""


class Converter:
    """kesto_bench_mqtt_load convert on CONV_PROJECT at `qos`, started and converting."""

    def __init__(self, work, port, qos):
        self.err_path = os.path.join(work, "converter-qos%d.err" % qos)
        self.p = subprocess.Popen([GEN, "convert", str(port), CONV_PROJECT, str(qos)], stdout=subprocess.PIPE,
                                  stderr=open(self.err_path, "a"), stdin=subprocess.DEVNULL, text=True)
        if self.p.stdout.readline().strip() != "ready":
            self.p.wait(timeout=10)
            raise RuntimeError("the converter did not start:\n" + self.log())
        deadline = time.time() + 60
        while time.time() < deadline:
            if load(port, 200, qos, seconds=1, watch="tanks", project=CONV_PROJECT)["converted"] > 0:
                return
        self.stop()
        raise RuntimeError("the converter does not convert:\n" + self.log())

    @property
    def pid(self):
        return self.p.pid

    def log(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """Stops it; its counts (received, converted, completed publications)."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        out, _ = self.p.communicate(timeout=60)
        lines = [line for line in out.splitlines() if line.startswith("{")]
        return json.loads(lines[-1]) if lines else {"exit": self.p.returncode}


def start_service(work, conf_base, delivery, mosq_port, name):
    conf = json.loads(json.dumps(conf_base))
    conf["HTTP"]["Port"] = free_port()
    if delivery == "at-least-once":
        conf["MQ"]["Delivery"] = delivery
        conf["MQTT"]["ClientID"] = "kesto-bench"
    conf_path = os.path.join(work, name + ".json")
    with open(conf_path, "w") as f:
        json.dump(conf, f)
    svc = Proc([BIN, "-c", conf_path], os.path.join(work, name + ".log"))
    # Started once the first reading of a tank comes back converted.
    deadline = time.time() + 120
    while time.time() < deadline:
        if load(mosq_port, 200, seconds=1)["converted"] > 0:
            return svc, conf["HTTP"]["Port"]
    raise RuntimeError("the service does not convert:\n" + svc.log()[-3000:])


def main():
    work = tempfile.mkdtemp(prefix="kesto-bench-service-")
    started = []
    try:
        mosq_port = free_port()
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write(BROKER_CONF % mosq_port)
        os.chmod(work, 0o755)
        # Mosquitto's own log of every message would slow the broker: it runs quiet.
        mosq = Proc(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                    os.path.join(work, "mosquitto-quiet.log"))
        started.append(mosq)
        mosq.wait_port(mosq_port)

        conf = None
        if "service" in ONLY:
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
                    "HTTP": {"Host": "127.0.0.1", "Port": 0, "ShutdownTimeout": 10},
                    "Log": {"Level": 2, "Format": "text", "Output": "stderr"},
                    "Redis": {"Addrs": ["127.0.0.1:%d" % redis.port], "PoolSize": 10},
                    "MQ": {"MQType": "mqtt"}, "MQTT": {"Host": "127.0.0.1", "Port": mosq_port},
                    "Mongo": {"Addr": mongo.uri, "PoolSize": 20},
                    "API": {"Host": sim.host, "Timeout": 10}}
        for mode in MODES:
            qos = 1 if mode == "qos1" else 0
            delivery = "at-least-once" if qos else "at-most-once"
            svc = conv = http_port = None
            if "service" in ONLY:
                svc, http_port = start_service(work, conf, delivery, mosq_port, "kesto-server-" + mode)
                started.append(svc)
            if "converter" in ONLY:
                conv = Converter(work, mosq_port, qos)
            try:
                print("%s, MQ.Delivery %s; at each rate a step of each of %s (projects \"%s\", \"%s\", \"%s\"):"
                      % (mode, delivery, ", ".join(WHO), RELAY_PROJECT, CONV_PROJECT, PROJECT), flush=True)
                best = sweep(mosq_port, qos, http_port)
                rates = ", ".join("%s %d/s" % (who, best[who]) for who in WHO)
                ratios = ", ".join("%s/%s %s%s" % (a, b, ratio(best[a], best[b]), " (aim ≥ 0.9)" if b == "converter"
                                                   else "")
                                   for a, b in (("service", "converter"), ("service", "relay"),
                                                ("converter", "relay")) if a in best and b in best)
                print("%s highest kept-up rate: %s; %s" % (mode, rates, ratios), flush=True)
                if mode == "qos0":
                    cpu_report(mosq_port, svc, conv, work)
            finally:
                if conv:
                    print("  converter counts: %s" % json.dumps(conv.stop()), flush=True)
            if svc:
                svc.p.send_signal(signal.SIGTERM)
                svc.p.wait(timeout=60)
                started.remove(svc)
    finally:
        for s in reversed(started):
            s.stop()


def ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"


def cpu_report(port, svc, conv, work):
    # CPU per reading at a fixed rate: the service against the converter and mosquitto_sub
    # receiving the same stream (every reading of the project) in the same run.
    fixed = 20000
    figures = []
    if svc:
        svc_us, r = cpu_per_reading(port, svc.pid, fixed, CPU_SECONDS)
        figures.append("service %.2f µs (converted %d of %d tank readings)" % (svc_us, r["converted"],
                                                                              r["sent_tanks"]))
    if conv:
        conv_us, r = cpu_per_reading(port, conv.pid, fixed, CPU_SECONDS, project=CONV_PROJECT)
        figures.append("converter %.2f µs (converted %d of %d)" % (conv_us, r["converted"], r["sent_tanks"]))
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "data/%s/#" % PROJECT],
                           stdout=open(os.path.join(work, "mosquitto_sub.out"), "w"))
    try:
        time.sleep(1)
        sub_us, _ = cpu_per_reading(port, sub.pid, fixed, CPU_SECONDS)
    finally:
        sub.terminate()
        sub.wait(timeout=10)
    figures.append("mosquitto_sub %.2f µs" % sub_us)
    if svc:
        figures.append("service/mosquitto_sub %s" % ratio(svc_us, sub_us))
    if svc and conv:
        figures.append("service/converter %s" % ratio(svc_us, conv_us))
    print("CPU per reading at %d/s for %ds: %s" % (fixed, CPU_SECONDS, ", ".join(figures)), flush=True)
    if svc:
        rss = [l for l in open("/proc/%d/status" % svc.pid) if l.startswith("VmRSS")]
        print("service RSS after the run: %s" % rss[0].split(":")[1].strip(), flush=True)


if __name__ == "__main__":
    main()
