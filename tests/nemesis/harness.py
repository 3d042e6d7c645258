"""A seeded fault-injection run on the built binary: a workload, a nemesis, a checker.

Two instances in at-least-once mode share the readings of project p1 (over mosquitto with a
share group, or over one RabbitMQ queue). The workload publishes numbered readings at QoS 1 and
records those the broker acknowledged, collects the conversions, and uploads and restores
capacity tables of four tanks through either instance. The nemesis follows schedule.make(seed):
it kills, stops and restarts instances (one of them with its clock 10 minutes behind), restarts
the broker, pauses the store, restarts Redis and makes the platform answer 500. Then every fault
is healed and the checker looks at what came of it.

Servers and processes are started here and stopped by pid; nothing else is touched.
"""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))

from conftest import BIN, Service, token  # noqa: E402
from servers import (FerretDB, PersistentMosquitto, PlatformSim, RabbitMQ, Redis,  # noqa: E402
                     forget_session, free_port, paho_client)

import schedule  # noqa: E402

PROJECT = "p1"
TANKS = ["T01", "T02", "T03", "T04"]
FIXTURE = {"projects": [{"id": PROJECT, "name": "项目一"}],
           "models": {PROJECT: [{"id": "m-tank", "name": "油罐"}]},
           "nodes": {PROJECT: [{"id": t, "name": t, "modelId": "m-tank"} for t in TANKS]}}
HEIGHTS = list(range(0, 3001, 100))  # millimetre tables; every reading's level 1500 converts
LEVEL = 1500
RATE = 200                # readings per second during the fault phase
HISTORY_LIMIT = 4         # Mongo.HistoryLimit: small, so that the bound deletes during the run
RSS_BOUND = 512 << 20
SHIFT = "-10m"            # the clock of a shifted instance, as faketime reads it
SHIFT_SECONDS = -600
START_LIMIT = 90          # seconds a start may take, faults or not, before it counts as failed
PLATFORM_PATHS = ("spm/project", "core/model", "core/node")


def table_rows(serial):
    """The rows of table number `serial` (0…3 are the tanks' first tables): each table its own."""
    return tuple((float(h), float(10 * h + serial)) for h in HEIGHTS)


def rows_key(rows):
    return tuple((float(h), float(v)) for h, v in rows)


def ready(port):
    try:
        return requests.get("http://127.0.0.1:%d/kesto-server/readyz" % port, timeout=3).status_code == 200
    except requests.RequestException:
        return False


def rss(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


# ---------------------------------------------------------------------------------------------
# The servers and the two instances.

class Cluster:
    def __init__(self, workdir, bus, seed):
        self.workdir = pathlib.Path(workdir)
        self.bus = bus
        self.t0 = time.time()
        self.lock = threading.Lock()
        self.active = set()        # faults in force now
        self.events = []           # (time, text): what the nemesis and the supervisor did
        self.failures = []         # what the checker reports
        # MQTT: (start, end) wall-clock windows of broker restarts, from the restart until every
        # running instance is connected again. mosquitto does not keep shared subscriptions
        # across its restart (a broker limit the README states), so readings published then
        # have no subscriber until the instances subscribe again.
        self.share_gaps = []
        self.started = []
        try:
            if bus == "mqtt":
                self.broker = self._add(PersistentMosquitto(str(workdir)))
                self.mqtt_port = self.broker.port
            else:
                self.broker = self._add(RabbitMQ(str(workdir)))
                self.mqtt_port = self.broker.mqtt_port
            # Redis keeps its data across a restart (append-only file), as a production server
            # with persistence does: the tokens written once stay.
            self.redis = self._add(Redis(str(workdir), appendonly=True))
            self.mongo = self._add(FerretDB(str(workdir)))
            self.sim = self._add(PlatformSim(str(workdir), FIXTURE))
        except Exception:
            self.stop()
            raise
        r = self.redis.client()
        r.hset("authToken", PROJECT, token("tok-" + PROJECT))
        r.hset("authToken", "baseToken", token("tok-base"))
        import pymongo
        db = pymongo.MongoClient("127.0.0.1", self.mongo.port)[PROJECT]
        for i, tank in enumerate(TANKS):
            db.guan.insert_one({"guanBianHao": tank, "type": "mm", "userId": "seed", "userName": "seed",
                                "guanDatas": [{"yeweiGaodu": h, "guanTiJi": v, "midu": 0.85}
                                              for h, v in table_rows(i)]})
        self.instances = {name: Instance(self, name) for name in schedule.INSTANCES}

    def _add(self, s):
        self.started.append(s)
        return s

    def now(self):
        return time.time() - self.t0

    def event(self, text):
        with self.lock:
            self.events.append((self.now(), text))

    def fail(self, text):
        with self.lock:
            self.failures.append("t=%.1fs %s" % (self.now(), text))

    def config(self, name):
        port = free_port()
        c = {"RunMode": "release",
             "HTTP": {"Host": "127.0.0.1", "Port": port, "ShutdownTimeout": 10},
             "Log": {"Level": 4, "Format": "text", "Output": "stderr"},
             "Redis": {"Addrs": ["127.0.0.1:%d" % self.redis.port], "PoolSize": 10},
             "MQ": {"MQType": "mqtt" if self.bus == "mqtt" else "rabbit", "Delivery": "at-least-once"},
             "MQTT": {"Host": "127.0.0.1", "Port": self.mqtt_port, "ClientID": "kesto-nemesis-" + name,
                      "ShareGroup": "kesto"},
             "Mongo": {"Addr": self.mongo.uri + "?serverSelectionTimeoutMS=3000", "PoolSize": 10,
                       "HistoryLimit": HISTORY_LIMIT},
             "API": {"Host": self.sim.host, "Timeout": 5},
             "ActivateOnUpload": True}
        if self.bus == "rabbit":
            c["RabbitMQ"] = {"Host": "127.0.0.1", "Port": self.broker.port, "Username": "guest",
                             "Password": "guest", "VHost": "/", "Exchange": "", "Queue": "kesto-nemesis"}
        path = self.workdir / ("kesto-%s.json" % name)
        path.write_text(json.dumps(c, ensure_ascii=False))
        return str(path), port

    # Fault switches, each undone by its pair; heal() undoes whatever is left.
    def restart_broker(self):
        if self.bus == "mqtt":
            self.broker.restart()
            return
        r = self.broker
        for step in ("stop_app", "start_app"):
            out = subprocess.run(r.command("rabbitmqctl", "-n", r.node, step), env=r.full_env(),
                                 capture_output=True, timeout=120)
            if out.returncode != 0:
                raise RuntimeError("rabbitmqctl %s: %s" % (step, out.stderr))

    def platform_failing(self, failing):
        for path in PLATFORM_PATHS:
            if failing:
                self.sim.mode(path, status=500)
            else:
                self.sim.mode(path)

    def heal(self):
        if self.mongo.proc.running():
            os.kill(self.mongo.proc.pid, signal.SIGCONT)
        if not self.redis.proc.running():
            self.redis.restart()
        if self.bus == "mqtt" and not self.broker.proc.running():
            self.broker.start()
        self.platform_failing(False)
        self.active.clear()

    def stop(self):
        for inst in getattr(self, "instances", {}).values():
            inst.kill()
        if getattr(self, "mongo", None) and self.mongo.proc.running():
            os.kill(self.mongo.proc.pid, signal.SIGCONT)
        for s in reversed(self.started):
            try:
                s.stop()
            except Exception as e:  # the others are still stopped
                print("stopping %s: %s" % (type(s).__name__, e), flush=True)


class Instance:
    """One service instance across its restarts. `expected` marks an exit the nemesis asked
    for; the supervisor (Cluster monitor) restarts one that ended otherwise and reports it."""

    def __init__(self, cluster, name):
        self.cluster, self.name = cluster, name
        self.conf, self.port = cluster.config(name)
        self.lock = threading.RLock()
        self.runs = 0
        self.svc = None
        self.max_rss = 0
        self.logs = []

    def start(self, shifted=False):
        with self.lock:
            self.runs += 1
            env = {"MONGOC_DISABLE_SHM": "1", "KESTO_REFRESH_EVERY_SECONDS": "5"}
            args = ["-c", self.conf]
            binary = None
            if shifted:
                # Only the wall clock is shifted: a stepped clock leaves the monotonic one alone.
                env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
                binary, args = "faketime", ["-f", SHIFT, BIN] + args
            label = "%s-%d%s" % (self.name, self.runs, "-shifted" if shifted else "")
            self.svc = Service(self.cluster.workdir, args, env, name=label, binary=binary)
            self.logs.append(self.svc)
            self.shifted = shifted
            self.expected = False
            self.handled = False
            self.ready = False
            self.slow = False
            self.clock_checked = not shifted
            self.started_at = time.time()
            self.faults_at_start = set(self.cluster.active)
            self.degraded = "platform" in self.cluster.active
            self.restart_at = None
            self.cluster.event("instance %s started (run %d%s)" % (self.name, self.runs,
                                                                   ", clock " + SHIFT if shifted else ""))

    def service_pid(self):
        """The service's own process: faketime runs it as its child."""
        p = self.svc.proc
        if not self.shifted:
            return p.pid
        deadline = time.time() + 5
        while time.time() < deadline and p.poll() is None:
            try:
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    kids = f.read().split()
                if kids:
                    return int(kids[0])
            except OSError:
                pass
            time.sleep(0.02)
        return None

    def stop_by(self, sig, why):
        """Ends the instance with `sig` as the nemesis; SIGTERM must end it with status 0."""
        with self.lock:
            if self.svc is None or self.svc.proc.poll() is not None:
                self.expected = True
                return
            self.expected = True
            pid = self.service_pid()
            if pid:
                os.kill(pid, sig)
            self.cluster.event("instance %s sent %s (%s)" % (self.name, signal.Signals(sig).name, why))
            proc, shifted = self.svc.proc, self.shifted
        try:
            code = proc.wait(timeout=45)
        except subprocess.TimeoutExpired:
            self.cluster.fail("instance %s did not end within 45 s of %s" % (self.name, signal.Signals(sig).name))
            self.kill()
            return
        if sig == signal.SIGTERM and code != 0:
            self.cluster.fail("instance %s ended with status %s after SIGTERM%s"
                              % (self.name, code, " (under faketime)" if shifted else ""))

    def kill(self):
        with self.lock:
            if self.svc is not None and self.svc.proc.poll() is None:
                self.expected = True
                pid = self.service_pid()
                if pid:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.svc.proc.kill()
                self.svc.proc.wait()

    def log_tail(self, runs=2, lines=25):
        """The last records of the instance's last runs, without the access log and the record
        written for every conversion that comes back through the service's own subscription."""
        out = []
        for svc in self.logs[-runs:]:
            kept = [x for x in svc.stderr().splitlines() if "无液位数据点数据" not in x and "[http]" not in x]
            out.append("--- %s (%s) ---\n%s" % (self.name, svc.err_path.name, "\n".join(kept[-lines:])))
        return "\n".join(out)

    def check_clock(self):
        """A shifted instance's log times must be SHIFT behind the real clock."""
        m = re.search(r'time="([^"]+)"', self.svc.stderr())
        if not m:
            return
        self.clock_checked = True
        logged = datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S%z").timestamp()
        skew = logged - self.started_at
        if abs(skew - SHIFT_SECONDS) > 60:
            self.cluster.fail("harness: instance %s under faketime logs %s at real %s: its clock is not "
                              "shifted by %s" % (self.name, m.group(1), datetime.fromtimestamp(self.started_at),
                                                 SHIFT))
        else:
            self.cluster.event("instance %s logs %.0f s behind the real clock" % (self.name, -skew))

    def tick(self):
        """One supervisor pass: readiness, memory, exits nobody asked for."""
        probe = None
        with self.lock:
            if self.svc is None:
                return
            if self.svc.proc.poll() is None:
                pid = self.service_pid() if self.shifted else self.svc.proc.pid
                if pid:
                    self.max_rss = max(self.max_rss, rss(pid))
                if self.ready and not self.clock_checked:
                    self.check_clock()
                if not self.ready:
                    self.faults_at_start |= self.cluster.active
                    probe = self.svc
                    if not self.slow and time.time() - self.started_at > START_LIMIT:
                        self.slow = True
                        self.cluster.fail("instance %s not ready %d s after its start (run %d)"
                                          % (self.name, START_LIMIT, self.runs))
            else:
                self._ended(self.svc.proc.returncode)
        # The probe outside the lock: the nemesis must not wait for it.
        if probe is not None and ready(self.port):
            with self.lock:
                if self.svc is probe and probe.proc.poll() is None and not self.ready:
                    self.ready = True
                    self.cluster.event("instance %s ready after %.1f s"
                                       % (self.name, time.time() - self.started_at))

    def _ended(self, code):
        if self.expected:
            return
        if not self.handled:
            self.handled = True
            faults = self.faults_at_start | self.cluster.active
            if not self.ready and faults:
                # A start-up that gives up while a server it needs is failing: a supervisor
                # starts it again, as systemd would.
                self.cluster.event("instance %s ended with status %s during its start-up under %s; "
                                   "the supervisor starts it again"
                                   % (self.name, code, ",".join(sorted(faults))))
            else:
                self.cluster.fail("instance %s ended with status %s, not by the nemesis (ready: %s)"
                                  % (self.name, code, self.ready))
            self.restart_at = time.time() + 2
        if self.restart_at and time.time() >= self.restart_at:
            self.start()


# ---------------------------------------------------------------------------------------------
# The workload.

class Publisher:
    """Numbered readings for the tanks of p1 at RATE per second, QoS 1; a reading counts as
    accepted once the broker acknowledged it (PUBACK; RabbitMQ's MQTT plugin sends it once the
    queues have it, persistent)."""

    def __init__(self, port):
        self.port = port
        forget_session(port, "nemesis-pub")
        self.c = paho_client("nemesis-pub", False)
        self.sent = []
        connected = threading.Event()
        self.c.on_connect = lambda c, u, f, rc: connected.set()
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        if not connected.wait(20):
            raise RuntimeError("publisher could not connect")
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        start = time.time()
        i = 0
        while not self.stopping.is_set():
            due = start + i / RATE
            if due > time.time():
                time.sleep(due - time.time())
            rid = "r%06d" % i
            payload = '{"id":"%s","fields":{"YW":%d,"WD":20.5},"time":1}' % (rid, LEVEL)
            info = self.c.publish("data/%s/%s" % (PROJECT, TANKS[i % len(TANKS)]), payload, qos=1)
            self.sent.append((rid, info, time.time()))  # queued while disconnected, sent on reconnection
            i += 1

    def finish(self, timeout=60):
        self.stopping.set()
        self.thread.join()
        deadline = time.time() + timeout
        while time.time() < deadline and not all(info._published for _, info, _ in self.sent):
            time.sleep(0.2)
        self.c.disconnect()
        self.c.loop_stop()

    def accepted(self):
        return [rid for rid, info, _ in self.sent if info._published]

    def published_at(self):
        return {rid: at for rid, _, at in self.sent}


class Collector:
    """Counts the conversions of p1 by reading id; a persistent session at QoS 1, so that it
    misses nothing across a broker restart."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.seen = {}
        forget_session(port, "nemesis-collect")
        subscribed = threading.Event()
        self.c = paho_client("nemesis-collect", False)
        self.c.on_connect = lambda c, u, f, rc: c.subscribe("data/%s/+" % PROJECT, qos=1)
        self.c.on_subscribe = lambda c, u, mid, q: subscribed.set()
        self.c.on_message = self._on_message
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        if not subscribed.wait(20):
            raise RuntimeError("collector could not subscribe")

    def _on_message(self, client, userdata, msg):
        if b'"TJ"' not in msg.payload:
            return
        try:
            rid = json.loads(msg.payload)["id"]
        except (ValueError, KeyError):
            return
        with self.lock:
            self.seen[rid] = self.seen.get(rid, 0) + 1

    def converted(self):
        with self.lock:
            return dict(self.seen)

    def settle(self, want, idle=45, timeout=180):
        """Waits until every id in `want` is converted, or nothing new came for `idle` s
        (past the service's reconnection back-off of 30 s)."""
        deadline = time.time() + timeout
        last, since = -1, time.time()
        while time.time() < deadline:
            conv = self.converted()
            if want <= conv.keys():
                time.sleep(2)  # duplicates on their way
                break
            if len(conv) != last:
                last, since = len(conv), time.time()
            elif time.time() - since > idle:
                break
            time.sleep(0.5)
        return self.converted()

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


class Tables:
    """Uploads and restores of TANKS through either instance, one operation per tank at a time
    (tanks in parallel), so that each tank's operations have a known order. Every table that
    became current (200 {"status":"OK"}) is recorded, and right after a replacement the table it
    replaced is looked for in "guan_history"."""

    def __init__(self, cluster, rng):
        self.cluster = cluster
        self.serial = len(TANKS)
        self.lock = threading.Lock()
        self.labels = {table_rows(i): "%s's first table" % t for i, t in enumerate(TANKS)}
        self.ops = {t: [] for t in TANKS}
        self.current = {t: table_rows(i) for i, t in enumerate(TANKS)}  # None: not known
        self.checked = 0
        self.unchecked = 0
        self.rngs = {t: __import__("random").Random(rng.random()) for t in TANKS}
        self.stopping = threading.Event()
        import pymongo
        self.db = pymongo.MongoClient("127.0.0.1", cluster.mongo.port, serverSelectionTimeoutMS=3000,
                                      socketTimeoutMS=5000)[PROJECT]
        self.threads = [threading.Thread(target=self._run, args=(t,), daemon=True) for t in TANKS]
        for th in self.threads:
            th.start()

    def _url(self, inst, path):
        return "http://127.0.0.1:%d/kesto-server/tankCapacity%s" % (inst.port, path)

    def _run(self, tank):
        rng = self.rngs[tank]
        while not self.stopping.wait(rng.uniform(0.3, 1.5)):
            inst = self.cluster.instances[rng.choice(schedule.INSTANCES)]
            restore = rng.random() < 0.3
            try:
                self._op(tank, inst, restore, rng)
            except Exception as e:
                self.cluster.fail("harness: table operation on %s: %r" % (tank, e))

    def _op(self, tank, inst, restore, rng):
        hdr = {"x-request-project": PROJECT}
        with inst.lock:
            shifted = inst.shifted if inst.svc else False
        if restore:
            try:
                listed = requests.get(self._url(inst, "/%s/versions" % tank), headers=hdr, timeout=10).json()
                vid = rng.choice(listed["versions"])["id"] if listed.get("versions") else None
                if not vid:
                    return
                one = requests.get(self._url(inst, "/%s/versions/%s" % (tank, vid)), headers=hdr, timeout=10)
                rows = rows_key((r[0], r[1]) for r in one.json()["rows"])
            except (requests.RequestException, ValueError, KeyError, TypeError):
                return  # nothing was asked to change
            label = "version %s of %s" % (vid, tank)
        else:
            with self.lock:
                self.serial += 1
                serial = self.serial
            rows = table_rows(serial)
            label = "upload #%d of %s" % (serial, tank)
            with self.lock:
                self.labels.setdefault(rows, label)
        op = {"tank": tank, "kind": "restore" if restore else "upload", "inst": inst.name,
              "shifted": shifted, "start": self.cluster.now(), "rows": rows, "ok": False}
        self.ops[tank].append(op)
        try:
            if restore:
                r = requests.post(self._url(inst, "/%s/versions/%s/restore" % (tank, vid)), headers=hdr,
                                  data={"userId": "nemesis", "userName": "nemesis"}, timeout=30)
            else:
                csv_text = "高度,容积\n" + "".join("%g,%g\n" % hv for hv in rows)
                r = requests.post(self._url(inst, "/upload"), headers=hdr, timeout=30,
                                  data={"tankNumber": tank, "type": "mm", "density": "0.85",
                                        "measureTime": "2024-01-05 08:30:00", "userId": "nemesis",
                                        "userName": "nemesis"},
                                  files={"tankCapacity": ("t.csv", csv_text.encode(), "text/csv")})
            op["ok"] = r.status_code == 200 and r.json() == {"status": "OK"}
        except (requests.RequestException, ValueError):
            pass
        op["end"] = self.cluster.now()
        prev_ops = self.ops[tank][:-1]
        replaced = self.current[tank]
        # The replaced table is known when every earlier operation on this tank has a known
        # outcome: a failed one may still have reached the store.
        known = replaced is not None and all(o["ok"] for o in prev_ops if o["end"] > op["start"] - 30)
        self.current[tank] = rows if op["ok"] else None
        if not op["ok"]:
            return
        if not known or replaced == rows:
            self.unchecked += 1
            return
        try:
            kept = self.history(tank)
        except Exception:
            self.unchecked += 1  # the store is paused: the final check still covers it
            return
        self.checked += 1
        if replaced not in kept:
            self.cluster.fail("tables: %s, current until %s through instance %s%s at t=%.1fs, is in neither "
                              "\"guan\" nor \"guan_history\" right after that replacement (history of %s: %s)"
                              % (self.labels.get(replaced, "?"), label, inst.name,
                                 " (clock %s)" % SHIFT if shifted else "", op["start"], tank,
                                 [self.labels.get(k, "?") for k in kept]))

    def history(self, tank):
        """Contents of the tank's current table and of its history copies."""
        import bson
        out = []
        cur = self.db.guan.find_one({"guanBianHao": tank})
        if cur:
            out.append(rows_key((r["yeweiGaodu"], r["guanTiJi"]) for r in cur["guanDatas"]))
        for doc in self.db.guan_history.find({"guanBianHao": tank}):
            table = bson.decode(doc["table"])
            out.append(rows_key((r["yeweiGaodu"], r["guanTiJi"]) for r in table["guanDatas"]))
        return out

    def finish(self):
        self.stopping.set()
        for th in self.threads:
            th.join(60)

    def final_check(self):
        """Every table that became current and was followed by at most HISTORY_LIMIT operations
        on its tank (each adds at most one copy, the first of them this table's) is current or
        in the history."""
        missing = []
        for tank in TANKS:
            kept = self.history(tank)
            ops = self.ops[tank]
            first = {"rows": table_rows(TANKS.index(tank)), "ok": True}
            for i, op in enumerate([first] + ops):
                later = len(ops) - i
                if op["ok"] and later <= HISTORY_LIMIT and op["rows"] not in kept:
                    by = ", ".join("%s %s%s" % (o["kind"], o["inst"], " (clock %s)" % SHIFT if o["shifted"] else "")
                                   for o in ops[i:])
                    missing.append("%s (then %d more operations: %s)" % (self.labels.get(op["rows"], "?"), later, by))
        return missing

    def summary(self):
        done = sum(len(v) for v in self.ops.values())
        ok = sum(1 for v in self.ops.values() for o in v if o["ok"])
        return "%d table operations (%d answered OK), %d replacements checked at once, %d left to the end" \
            % (done, ok, self.checked, self.unchecked)


# ---------------------------------------------------------------------------------------------
# The nemesis.

class Nemesis:
    def __init__(self, cluster, steps):
        self.cluster, self.steps = cluster, steps
        self.threads = []

    def run(self, seconds):
        t0 = time.time()
        for step in self.steps:
            wait = t0 + step["at"] - time.time()
            if wait > 0:
                time.sleep(wait)
            th = threading.Thread(target=self._guarded, args=(step,), daemon=True)
            th.start()
            self.threads.append(th)
        rest = t0 + seconds - time.time()
        if rest > 0:
            time.sleep(rest)

    def join(self, timeout=180):
        deadline = time.time() + timeout
        for th in self.threads:
            th.join(max(0.1, deadline - time.time()))
            if th.is_alive():
                self.cluster.fail("harness: a nemesis step did not finish")

    def _guarded(self, step):
        try:
            self._step(step)
        except Exception as e:
            self.cluster.fail("harness: step %s: %r" % (step, e))

    def _step(self, step):
        c = self.cluster
        kind = step["kind"]
        c.event("nemesis: %s" % step)
        if kind in ("kill", "term", "clock_shift"):
            inst = c.instances[step["target"]]
            inst.stop_by(signal.SIGKILL if kind == "kill" else signal.SIGTERM, kind)
            time.sleep(step["down"])
            inst.start(shifted=kind == "clock_shift")
        elif kind == "broker":
            c.active.add("broker")
            began = time.time()
            try:
                c.restart_broker()
            finally:
                c.active.discard("broker")
            if c.bus == "mqtt":
                deadline = time.time() + 60
                while time.time() < deadline and not all(
                        ready(i.port) for i in c.instances.values() if i.svc and i.svc.proc.poll() is None):
                    time.sleep(0.1)
                # The subscription goes out right after the connection; its answer takes a moment.
                c.share_gaps.append((began, time.time() + 1.0))
        elif kind == "pause_store":
            c.active.add("store")
            os.kill(c.mongo.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(step["down"])
            finally:
                os.kill(c.mongo.proc.pid, signal.SIGCONT)
                c.active.discard("store")
        elif kind == "redis":
            c.active.add("redis")
            c.redis.stop()
            try:
                time.sleep(step["down"])
            finally:
                c.redis.restart()
                c.active.discard("redis")
        elif kind == "platform_500":
            c.active.add("platform")
            c.platform_failing(True)
            try:
                if "restart" in step:
                    time.sleep(step["down"] / 3)
                    inst = c.instances[step["restart"]]
                    inst.stop_by(signal.SIGTERM, "restart while the platform answers 500")
                    time.sleep(0.5)
                    inst.start()
                    time.sleep(step["down"] * 2 / 3 - 0.5)
                else:
                    time.sleep(step["down"])
            finally:
                c.platform_failing(False)
                c.active.discard("platform")
        c.event("nemesis: %s %s done" % (kind, step["target"]))


# ---------------------------------------------------------------------------------------------
# One run.

def run(workdir, bus, seed, seconds):
    steps = schedule.make(seed, seconds)
    head = "nemesis run: bus %s, seed %d, %d s of faults (KESTO_NEMESIS_SEED=%d replays it)\nschedule:\n%s" \
        % (bus, seed, seconds, seed, schedule.describe(steps))
    print(head, flush=True)
    began = time.time()
    cluster = Cluster(workdir, bus, seed)
    stop_monitor = threading.Event()
    pub = collector = tables = None
    report = []
    try:
        for inst in cluster.instances.values():
            inst.start()

        def monitor():
            while not stop_monitor.wait(0.5):
                for inst in cluster.instances.values():
                    try:
                        inst.tick()
                    except Exception as e:
                        cluster.fail("harness: supervisor: %r" % e)
        th = threading.Thread(target=monitor, daemon=True)
        th.start()
        deadline = time.time() + 120
        while time.time() < deadline and not all(i.ready for i in cluster.instances.values()):
            time.sleep(0.2)
        if not all(i.ready for i in cluster.instances.values()):
            raise AssertionError("%s\ninstances did not come up before the faults\n%s"
                                 % (head, "\n".join(i.log_tail() for i in cluster.instances.values())))
        if bus == "rabbit":
            time.sleep(2)  # both consumers on the queue before the first reading
        collector = Collector(cluster.mqtt_port)
        pub = Publisher(cluster.mqtt_port)
        import random
        tables = Tables(cluster, random.Random(seed * 7919 + 1))
        cluster.event("faults begin")
        nemesis = Nemesis(cluster, steps)
        nemesis.run(seconds)
        tables.finish()
        pub.finish()
        nemesis.join()
        cluster.event("faults end; healing")
        cluster.heal()
        for inst in cluster.instances.values():
            if inst.svc.proc.poll() is None and (inst.shifted or inst.degraded):
                inst.stop_by(signal.SIGTERM, "heal: back to a normal start")
                inst.start()
            elif inst.svc.proc.poll() is not None and inst.expected:
                inst.start()
        deadline = time.time() + 120
        while time.time() < deadline and not all(i.ready for i in cluster.instances.values()):
            time.sleep(0.5)
        for inst in cluster.instances.values():
            if not inst.ready:
                cluster.fail("instance %s did not come up after the faults were healed" % inst.name)
        accepted = pub.accepted()
        conv = collector.settle(set(accepted))
        cluster.event("settled")
        lost = sorted(set(accepted) - conv.keys())
        at = pub.published_at()
        in_gap = [rid for rid in lost if any(a <= at[rid] <= b for a, b in cluster.share_gaps)]
        if in_gap:
            report.append("readings: %d lost while the broker had no shared subscription after its restart "
                          "(a broker limit, see the README): %s" % (len(in_gap), ranges(in_gap)))
            lost = [rid for rid in lost if rid not in set(in_gap)]
        dup = sum(n - 1 for n in conv.values() if n > 1)
        report.append("readings: %d published, %d accepted by the broker, %d converted, %d lost, "
                      "%d conversions beyond the first" % (len(pub.sent), len(accepted),
                                                           len(set(accepted) & conv.keys()), len(lost), dup))
        if lost:
            cluster.fail("readings: %d of %d accepted readings never converted: %s"
                         % (len(lost), len(accepted), ranges(lost)))
        try:
            missing = tables.final_check()
        except Exception as e:
            missing = ["the store could not be read: %r" % e]
        report.append(tables.summary())
        if missing:
            cluster.fail("tables: in neither \"guan\" nor \"guan_history\" at the end: %s" % "; ".join(missing))
        for inst in cluster.instances.values():
            report.append("instance %s: %d runs, highest RSS %.0f MiB" % (inst.name, inst.runs, inst.max_rss / 2**20))
            if inst.max_rss > RSS_BOUND:
                cluster.fail("memory: instance %s reached %.0f MiB RSS (bound %d MiB)"
                             % (inst.name, inst.max_rss / 2**20, RSS_BOUND >> 20))
    finally:
        stop_monitor.set()
        for x in (collector,):
            if x:
                x.close()
        elapsed = time.time() - began
        text = "%s\n%s\nrun took %.0f s\nevents:\n%s" % (
            head, "\n".join(report), elapsed,
            "\n".join("  t=%6.1fs %s" % e for e in cluster.events))
        tails = "\n".join(i.log_tail() for i in cluster.instances.values())
        cluster.stop()
    print(text, flush=True)
    if cluster.failures:
        raise AssertionError("%s\nFAILED (seed %d, bus %s):\n%s\n\nlog tails:\n%s"
                             % (text, seed, bus, "\n".join("  " + f for f in cluster.failures), tails))


def ranges(ids):
    nums = sorted(int(i[1:]) for i in ids)
    out = []
    for n in nums:
        if out and out[-1][1] == n - 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return ", ".join("r%06d-r%06d" % tuple(r) if r[0] != r[1] else "r%06d" % r[0] for r in out[:10]) + \
        (" …" if len(out) > 10 else "")
