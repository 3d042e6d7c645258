"""Delivery over MQTT with the built binary and a mosquitto broker that keeps sessions on disk.

For each delivery mode, 20,000 readings are published (QoS 1, each with its own "id") while the
service is (a) stopped with SIGTERM and started again mid-stream, (b) killed with SIGKILL and
started again, (c) running while the broker restarts on the same port. A subscriber that is up
before the stream (persistent session, QoS 1) counts the conversions by reading id.

at-least-once: (a) and (c) lose nothing; (b) loses at most the readings the library had
acknowledged and the handler queue held at the kill (bounded by the queue depth plus the
workers; the figure is printed). at-most-once: the loss is printed, never asserted. A broker
restart ends an at-most-once service (exit 1); the test then starts it again as a supervisor
would. Two at-least-once instances sharing the readings (MQTT.ShareGroup) convert each reading
at least once; duplicates are printed.
"""
import json
import os
import signal
import threading
import time

import pytest

from conftest import Service, scrape, token, value, wait_until
from servers import FerretDB, PersistentMosquitto, PlatformSim, Redis, forget_session, free_port, paho_client

PROJECT = "demo"
READINGS = 20000
STOP_AT = 6000  # readings acknowledged by the broker before the stop, kill or broker restart
FIXTURE = {"projects": [{"id": PROJECT}],
           "models": {PROJECT: [{"id": "m-tank", "name": "油罐"}]},
           "nodes": {PROJECT: [{"id": "T01", "name": "1号罐", "modelId": "m-tank"}]}}
# A millimetre table 0…3000 mm; the level 1500 converts.
ROWS = [{"yeweiGaodu": float(h), "guanTiJi": 10.0 * h + 0.5, "midu": 0.85} for h in range(0, 3001, 10)]
QUEUE_DEPTH = 8192
WORKERS = 8


class Servers:
    def __init__(self, workdir):
        self.workdir = str(workdir)
        self.started = []
        try:
            self.broker = self._add(PersistentMosquitto(self.workdir))
            self.redis = self._add(Redis(self.workdir))
            self.mongo = self._add(FerretDB(self.workdir))
            self.sim = self._add(PlatformSim(self.workdir, FIXTURE))
        except Exception:
            self.stop()
            raise
        r = self.redis.client()
        r.hset("authToken", PROJECT, token("tok-demo"))
        r.hset("authToken", "baseToken", token("tok-base"))
        import pymongo
        pymongo.MongoClient("127.0.0.1", self.mongo.port)[PROJECT].guan.insert_one(
            {"guanBianHao": "T01", "guanDatas": ROWS, "type": "mm", "userId": "u", "userName": "test"})

    def _add(self, s):
        self.started.append(s)
        return s

    def stop(self):
        for s in reversed(self.started):
            s.stop()

    def config(self, name, delivery, client_id="", share_group=""):
        c = {"RunMode": "release",
             "HTTP": {"Host": "127.0.0.1", "Port": free_port(), "ShutdownTimeout": 10},
             "Log": {"Level": 3, "Format": "text", "Output": "stderr"},
             "Redis": {"Addrs": ["127.0.0.1:%d" % self.redis.port], "PoolSize": 10},
             "MQ": {"MQType": "mqtt", "Delivery": delivery},
             "MQTT": {"Host": "127.0.0.1", "Port": self.broker.port, "ClientID": client_id,
                      "ShareGroup": share_group, "QueueDepth": QUEUE_DEPTH, "Workers": WORKERS},
             "Mongo": {"Addr": self.mongo.uri + "?serverSelectionTimeoutMS=3000", "PoolSize": 10},
             "API": {"Host": self.sim.host, "Timeout": 10}}
        path = os.path.join(self.workdir, name + ".json")
        with open(path, "w") as f:
            json.dump(c, f)
        return path, c["HTTP"]["Port"]


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    s = Servers(tmp_path_factory.mktemp("delivery-mqtt"))
    yield s
    s.stop()


class Counter:
    """Counts the conversions of data/demo/T01 by reading id; up before the stream, and it
    survives a broker restart (persistent session, QoS 1)."""

    def __init__(self, port, client_id):
        self.port, self.client_id = port, client_id
        self.lock = threading.Lock()
        self.seen = {}
        forget_session(port, client_id)
        subscribed = threading.Event()
        self.c = paho_client(client_id, False)
        self.c.on_connect = lambda c, u, f, rc: c.subscribe("data/%s/T01" % PROJECT, qos=1)
        self.c.on_subscribe = lambda c, u, mid, q: subscribed.set()
        self.c.on_message = self._on_message
        self.c.connect("127.0.0.1", port, keepalive=60)
        self.c.loop_start()
        assert subscribed.wait(20), "no subscription"

    def _on_message(self, client, userdata, msg):
        if b'"TJ"' not in msg.payload:
            return
        rid = json.loads(msg.payload)["id"]
        with self.lock:
            self.seen[rid] = self.seen.get(rid, 0) + 1

    def converted(self):
        with self.lock:
            return dict(self.seen)

    def settle(self, want, timeout=120):
        """Waits until `want` ids are converted, or nothing new arrives for 5 s."""
        deadline = time.time() + timeout
        last, since = -1, time.time()
        while time.time() < deadline:
            n = len(self.converted())
            if n >= want:
                time.sleep(1)  # duplicates still on their way
                break
            if n != last:
                last, since = n, time.time()
            elif time.time() - since > 5:
                break
            time.sleep(0.2)
        return self.converted()

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()
        forget_session(self.port, self.client_id)


class Publisher:
    """Publishes READINGS readings at QoS 1 ("id" r00000…) from a thread; a reading counts as
    published once the broker has acknowledged it. Survives a broker restart."""

    def __init__(self, port, client_id, count=READINGS):
        self.count = count
        self.acked = 0
        self.lock = threading.Lock()
        self.port, self.client_id = port, client_id
        forget_session(port, client_id)
        self.c = paho_client(client_id, False)
        self.c.on_publish = self._on_publish
        connected = threading.Event()
        self.c.on_connect = lambda c, u, f, rc: connected.set()
        self.c.connect("127.0.0.1", port, keepalive=60)
        self.c.loop_start()
        assert connected.wait(20)
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _on_publish(self, client, userdata, mid):
        with self.lock:
            self.acked += 1

    def acknowledged(self):
        with self.lock:
            return self.acked

    def _run(self):
        for i in range(self.count):
            payload = '{"id":"r%05d","fields":{"YW":1500,"WD":20.5},"time":1}' % i
            self.c.publish("data/%s/T01" % PROJECT, payload, qos=1)  # queued while disconnected
            if i % 200 == 199:
                # Paced a little so that the stop lands mid-stream.
                while i + 1 - self.acknowledged() > 2000:
                    time.sleep(0.005)

    def start(self):
        self.thread.start()

    def finish(self, timeout=120):
        self.thread.join(timeout)
        assert wait_until(lambda: self.acknowledged() >= self.count, timeout), self.acknowledged()
        self.c.disconnect()
        self.c.loop_stop()
        forget_session(self.port, self.client_id)


def ready(http_port):
    import requests
    try:
        return requests.get("http://127.0.0.1:%d/kesto-server/readyz" % http_port, timeout=5).status_code == 200
    except requests.RequestException:
        return False


def start_service(tmp_path, conf, name):
    with open(conf) as f:
        http_port = json.load(f)["HTTP"]["Port"]
    svc = Service(tmp_path, ["-c", conf], name=name, env={"MONGOC_DISABLE_SHM": "1"})
    assert wait_until(lambda: ready(http_port) or svc.proc.poll() is not None, 90) and ready(http_port), \
        svc.stderr()[-3000:]
    return svc


def stop_cleanly(services):
    """SIGTERM to each service; each must end with status 0."""
    for s in services:
        s.signal(signal.SIGTERM)
        assert s.wait(timeout=60) == 0, s.stderr()[-3000:]


def report(label, conv, count=READINGS):
    ids = {"r%05d" % i for i in range(count)}
    lost = len(ids - set(conv))
    dup = sum(n - 1 for n in conv.values() if n > 1)
    missing = sorted(int(i[1:]) for i in ids - set(conv))
    ranges = []
    for n in missing:
        if ranges and ranges[-1][1] == n - 1:
            ranges[-1][1] = n
        else:
            ranges.append([n, n])
    print("\n%s: %d readings, %d converted, %d lost (%s), %d converted more than once"
          % (label, count, len(ids & set(conv)), lost,
             ", ".join("%d-%d" % tuple(r) for r in ranges[:8]) + (" …" if len(ranges) > 8 else ""), dup), flush=True)
    return lost


SCENARIOS = ["sigterm", "sigkill", "broker_restart"]


@pytest.mark.parametrize("delivery", ["at-least-once", "at-most-once"])
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_readings_across_a_restart(servers, tmp_path, delivery, scenario):
    least = delivery == "at-least-once"
    tag = "%s-%s" % (scenario, delivery)
    client_id = "kesto-" + tag if least else ""
    conf, http_port = servers.config(tag, delivery, client_id)
    port = servers.broker.port
    counter = Counter(port, "count-" + tag)
    svc = start_service(tmp_path, conf, tag + "-1")
    pub = Publisher(port, "pub-" + tag)
    restarted = None
    window = None
    try:
        pub.start()
        assert wait_until(lambda: pub.acknowledged() >= STOP_AT, 60)
        if scenario == "sigterm":
            svc.signal(signal.SIGTERM)
            assert svc.wait(timeout=60) == 0, svc.stderr()[-3000:]
            time.sleep(1)  # readings published while no service runs
            restarted = start_service(tmp_path, conf, tag + "-2")
        elif scenario == "sigkill":
            samples = scrape(http_port)
            window = value(samples, "kesto_handler_queue_depth")
            svc.signal(signal.SIGKILL)
            svc.wait(timeout=30)
            time.sleep(1)
            restarted = start_service(tmp_path, conf, tag + "-2")
        else:
            servers.broker.restart()
            if least:
                # The service dials again and resumes its session.
                assert svc.wait_for("MQTT连接断开，正在重新连接", 60), svc.stderr()[-3000:]
                assert wait_until(lambda: ready(http_port), 60), svc.stderr()[-3000:]
                assert svc.proc.poll() is None
            else:
                # Today's behaviour: a lost connection ends the process; a supervisor starts it.
                assert svc.wait(timeout=30) == 1
                assert "MQTT Lost错误" in svc.stderr()
                restarted = start_service(tmp_path, conf, tag + "-2")
        pub.finish()
        conv = counter.settle(READINGS)
        lost = report(tag, conv)
        if least and scenario != "sigkill":
            assert lost == 0, (svc.stderr()[-3000:], restarted.stderr()[-3000:] if restarted else "")
        if least and scenario == "sigkill":
            print("%s: handler queue depth scraped before the kill %s; bound queue %d + workers %d"
                  % (tag, window, QUEUE_DEPTH, WORKERS), flush=True)
            assert lost <= QUEUE_DEPTH + WORKERS
        if least:
            # The conversions of this run are all done: the session is left for nobody.
            last = restarted or svc
            last.signal(signal.SIGTERM)
            assert last.wait(timeout=60) == 0, last.stderr()[-3000:]
            forget_session(port, client_id)
    finally:
        counter.close()
        svc.stop()
        if restarted:
            restarted.stop()


def test_two_instances_share_the_readings(servers, tmp_path):
    port = servers.broker.port
    tag = "shared"
    counter = Counter(port, "count-" + tag)
    services, ports = [], []
    try:
        for name in ("a", "b"):
            conf, http_port = servers.config("shared-" + name, "at-least-once", "kesto-shared-" + name,
                                             share_group="kesto")
            services.append(start_service(tmp_path, conf, "shared-" + name))
            ports.append(http_port)
        pub = Publisher(port, "pub-" + tag)
        pub.start()
        pub.finish()
        conv = counter.settle(READINGS)
        assert report(tag, conv) == 0
        received = [value(scrape(p), "kesto_readings_received_total", project=PROJECT) for p in ports]
        print("shared: readings received by each instance %s" % received, flush=True)
        assert all(r and r > 0 for r in received), received
        stop_cleanly(services)
    finally:
        counter.close()
        for s in services:
            s.stop()
        for name in ("a", "b"):
            forget_session(port, "kesto-shared-" + name)


def test_backlog_waits_while_the_project_list_is_unknown(servers, tmp_path):
    """At-least-once: readings kept in the session while the service was stopped are not taken
    off it by a start on the "default" fallback (platform answering 500): that start ends with
    exit 1, and the next start with the platform healthy converts every one of them."""
    tag = "backlog"
    client_id = "kesto-" + tag
    conf, _ = servers.config(tag, "at-least-once", client_id)
    port = servers.broker.port
    counter = Counter(port, "count-" + tag)
    first = start_service(tmp_path, conf, tag + "-1")  # the session now holds data/demo/#
    first.signal(signal.SIGTERM)
    assert first.wait(timeout=60) == 0, first.stderr()[-3000:]
    pub = Publisher(port, "pub-" + tag, count=500)
    services = [first]
    try:
        pub.start()
        pub.finish()
        servers.sim.mode("spm/project", status=500)
        down = Service(tmp_path, ["-c", conf], name=tag + "-2", env={"MONGOC_DISABLE_SHM": "1"})
        services.append(down)
        assert down.wait(timeout=60) == 1, down.stderr()[-3000:]
        assert "至少一次投递模式不进入默认项目" in down.stderr(), down.stderr()[-3000:]
        servers.sim.mode("spm/project")
        services.append(start_service(tmp_path, conf, tag + "-3"))
        conv = counter.settle(500, timeout=60)
        assert report(tag, conv, count=500) == 0, services[-1].stderr()[-3000:]
        services[-1].signal(signal.SIGTERM)
        assert services[-1].wait(timeout=60) == 0, services[-1].stderr()[-3000:]
    finally:
        servers.sim.mode("spm/project")
        counter.close()
        for s in services:
            s.stop()
        forget_session(port, client_id)


def test_a_share_group_set_under_a_kept_session_splits_the_readings(servers, tmp_path):
    """An instance that ran without a share group under its client id joins a share group: the
    plain filter its session kept is removed, so the two instances convert each reading once."""
    port = servers.broker.port
    tag = "regroup"
    counter = Counter(port, "count-" + tag)
    services, count = [], 1000
    try:
        conf, _ = servers.config(tag + "-a0", "at-least-once", "kesto-regroup-a")
        services.append(start_service(tmp_path, conf, tag + "-a0"))  # plain data/demo/# in the session
        services[0].signal(signal.SIGTERM)
        assert services[0].wait(timeout=60) == 0, services[0].stderr()[-3000:]
        for name in ("a", "b"):
            conf, _ = servers.config(tag + "-" + name, "at-least-once", "kesto-regroup-" + name,
                                     share_group="kesto")
            services.append(start_service(tmp_path, conf, tag + "-" + name))
        pub = Publisher(port, "pub-" + tag, count=count)
        pub.start()
        pub.finish()
        conv = counter.settle(count, timeout=60)
        time.sleep(2)  # a second conversion of a reading would still be on its way
        conv = counter.converted()
        assert report(tag, conv, count=count) == 0
        twice = sum(1 for n in conv.values() if n > 1)
        assert twice == 0, "%d readings converted more than once" % twice
        stop_cleanly(services[1:])
    finally:
        counter.close()
        for s in services:
            s.stop()
        for name in ("a", "b"):
            forget_session(port, "kesto-regroup-" + name)
