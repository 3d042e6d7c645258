import os
import signal
import subprocess
import time

import pytest

BIN = os.environ.get("KESTO_BIN", "")


class Service:
    """The built binary started with a configuration file; output goes to files."""

    def __init__(self, tmp_path, args, env=None, name=None, binary=None):
        # `name` gives an instance output files of its own; `binary` replaces KESTO_BIN.
        prefix = name + "-" if name else ""
        self.out_path = tmp_path / (prefix + "stdout.txt")
        self.err_path = tmp_path / (prefix + "stderr.txt")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.started_at = time.time() - 1  # file times are coarser than the clock
        self.proc = subprocess.Popen(
            [binary or BIN] + args,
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
            # A killed process leaves the store driver's counters file behind; a later process
            # given the same id would find it taken and keep its counters elsewhere.
            try:
                os.unlink(self.driver_counters())
            except OSError:
                pass

    def driver_counters(self):
        return "/dev/shm/mongoc-%d" % self.proc.pid

    def left_driver_counters(self):
        """Whether this process left the store driver's counters file behind. A file older than
        the process is another's: process ids are reused, and a process killed earlier could not
        remove its own."""
        try:
            return os.stat(self.driver_counters()).st_mtime >= self.started_at
        except OSError:
            return False


def wait_until(pred, timeout=60, step=0.1):
    """Polls `pred` until it is true or `timeout` seconds pass; its last value."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def scrape(port):
    """The service's /kesto-server/metrics, read with the Prometheus parser: {(name, labels): value}."""
    import requests
    from prometheus_client.parser import text_string_to_metric_families
    r = requests.get("http://127.0.0.1:%d/kesto-server/metrics" % port, timeout=10)
    assert r.status_code == 200
    out = {}
    for family in text_string_to_metric_families(r.text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(samples, name, **labels):
    """One sample of a scrape, or None."""
    return samples.get((name, frozenset(labels.items())))


@pytest.fixture
def service(tmp_path):
    started = []

    def start(args, env=None, name=None, binary=None):
        s = Service(tmp_path, args, env, name=name, binary=binary)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def run(args, env=None, timeout=30):
    full_env = dict(os.environ)
    # The store driver keeps a counters file /dev/shm/mongoc-<pid>; processes these tests kill
    # leave theirs behind, and a later process given the same id would find it and warn on
    # standard error, which the command-line checks read whole.
    full_env["MONGOC_DISABLE_SHM"] = "1"
    full_env.update(env or {})
    return subprocess.run([BIN] + args, capture_output=True, timeout=timeout, env=full_env,
                          stdin=subprocess.DEVNULL)


# ---------------------------------------------------------------------------------------------
# The whole service: real servers, the platform simulator, a configuration pointing at them.

import json as _json
import threading as _threading

from servers import FerretDB, Mosquitto, PlatformSim, RabbitMQ, Redis, free_port

DEMO_FIXTURE = {
    "projects": [{"id": "demo", "name": "演示项目"}],
    "models": {"demo": [{"id": "m-tank", "name": "油罐"}, {"id": "m-pump", "name": "油泵"}]},
    "nodes": {"demo": [{"id": "T01", "name": "1号罐", "modelId": "m-tank"},
                       {"id": "P01", "name": "1号泵", "modelId": "m-pump"}]},
}

# A centimetre table: 123 cm → 5000, 124 cm → 5100 at density 0.85, so the level 1235 mm gives
# TJ 5050 and zhiliang 4292.5.
DEMO_TABLE_CSV = "高度,容积\n123,5000\n124,5100\n"
READING = '{"id":"T01","fields":{"YW":1235,"WD":20.5},"time":1}'


def token(access, expires_at=None):
    return _json.dumps({"tokenType": "Bearer", "accessToken": access,
                        "expiresAt": int(expires_at if expires_at is not None else time.time() + 86400)})


class Stack:
    """Servers for one test; each can be stopped or killed by the test."""

    def __init__(self, workdir, fixture=None, rabbit=False):
        self.workdir = str(workdir)
        self.started = []
        try:
            self.mosquitto = self._add(Mosquitto(self.workdir))
            self.redis = self._add(Redis(self.workdir))
            self.mongo = self._add(FerretDB(self.workdir))
            self.sim = self._add(PlatformSim(self.workdir, fixture or DEMO_FIXTURE))
            self.rabbit = self._add(RabbitMQ(self.workdir)) if rabbit else None
        except Exception:
            self.stop()
            raise
        self.http_port = free_port()

    def _add(self, server):
        self.started.append(server)
        return server

    def stop(self):
        for s in reversed(self.started):
            s.stop()

    def seed_tokens(self, projects=("demo",), base=True, expires_at=None):
        r = self.redis.client()
        for p in projects:
            r.hset("authToken", p, token("tok-" + p, expires_at))
        if base:
            r.hset("authToken", "baseToken", token("tok-base", expires_at))

    def config(self, **overrides):
        c = {
            "RunMode": "release",
            "HTTP": {"Host": "127.0.0.1", "Port": self.http_port, "ShutdownTimeout": 10,
                     "MaxContentLength": 67108864, "MaxLoggerLength": 4096},
            "Log": {"Level": 5, "Format": "text", "Output": "stderr"},
            "Redis": {"Type": "single", "Addrs": ["127.0.0.1:%d" % self.redis.port], "PoolSize": 10},
            "MQ": {"MQType": "mqtt"},
            "MQTT": {"Host": "127.0.0.1", "Port": self.mosquitto.port},
            "Mongo": {"Addr": self.mongo.uri + "?serverSelectionTimeoutMS=3000", "DBName": "kesto",
                      "PoolSize": 20, "HeartbeatInterval": 10, "MaxConnIdleTime": 60},
            "RabbitMQ": {"Host": "127.0.0.1", "Port": self.rabbit.port if self.rabbit else 5672,
                         "Username": "guest", "Password": "guest", "VHost": "/", "Exchange": "", "Queue": ""},
            "API": {"Schema": "http", "Host": self.sim.host, "Timeout": 10},
        }
        for key, value in overrides.items():
            section, _, field = key.partition("__")
            if field:
                c[section][field] = value
            else:
                c[section] = value
        path = os.path.join(self.workdir, "kesto.json")
        with open(path, "w") as f:
            _json.dump(c, f, ensure_ascii=False)
        return path

    def upload(self, project, tank, csv_text=DEMO_TABLE_CSV, unit="cm", density="0.85"):
        import requests
        r = requests.post("http://127.0.0.1:%d/kesto-server/tankCapacity/upload" % self.http_port,
                          headers={"x-request-project": project},
                          data={"tankNumber": tank, "type": unit, "density": density,
                                "measureTime": "2024-01-05 08:30:00", "userId": "u1", "userName": "测试"},
                          files={"tankCapacity": ("table.csv", csv_text.encode(), "text/csv")}, timeout=30)
        return r.status_code, r.json()


@pytest.fixture
def stack(tmp_path):
    s = Stack(tmp_path)
    yield s
    s.stop()


class MqttWatch:
    """A paho client subscribed to `topic`; collects the payloads that arrive."""

    def __init__(self, port, topic):
        import paho.mqtt.client as mqtt
        self.messages = []
        self.lock = _threading.Lock()
        self.client = mqtt.Client(client_id="", clean_session=True)
        subscribed = _threading.Event()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, qos=0)
        self.client.on_subscribe = lambda c, u, mid, q: subscribed.set()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, keepalive=60)
        self.client.loop_start()
        if not subscribed.wait(20):
            raise RuntimeError("no subscription to %s on port %d" % (topic, port))

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append(msg.payload.decode("utf-8", "replace"))

    def publish(self, topic, payload, qos=0):
        self.client.publish(topic, payload, qos=qos).wait_for_publish()

    def converted(self):
        with self.lock:
            return [_json.loads(m) for m in self.messages if '"TJ"' in m]

    def wait_converted(self, n=1, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.converted()
            if len(got) >= n:
                return got
            time.sleep(0.05)
        return self.converted()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


# ---------------------------------------------------------------------------------------------
# Capacity table forms sent gzip-encoded (a small request that inflates to a large form).

FORM_BOUNDARY = "kestoFormBoundary3xQ9"


def table_form(csv_bytes, tank="T01", unit="mm", density="0.85"):
    """A multipart body with the upload's fields and `csv_bytes` as the file "tankCapacity"."""
    parts = []
    for name, value in (("tankNumber", tank), ("type", unit), ("density", density),
                        ("measureTime", "2024-01-05 08:30:00"), ("userId", "u1"), ("userName", "测试")):
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                      % (FORM_BOUNDARY, name, value)).encode())
    parts.append(("--%s\r\nContent-Disposition: form-data; name=\"tankCapacity\"; filename=\"t.csv\"\r\n"
                  "Content-Type: text/csv\r\n\r\n" % FORM_BOUNDARY).encode())
    parts.append(csv_bytes)
    parts.append(("\r\n--%s--\r\n" % FORM_BOUNDARY).encode())
    return b"".join(parts)


def short_rows_form_gzip(form_bytes=60 << 20):
    """A gzip body (about 61 KB) that inflates to a form of `form_bytes` bytes whose file is a
    header and "0,0" rows."""
    import gzip
    head = table_form(b"")
    rows = b"h,v\n" + b"0,0\n" * ((form_bytes - len(head) - 4) // 4)
    return gzip.compress(table_form(rows), 6)


def post_form_gzip(port, path, body, project="demo", timeout=120):
    """POSTs a gzip-encoded form; returns (status, parsed JSON or text)."""
    import requests
    r = requests.post("http://127.0.0.1:%d%s" % (port, path), data=body, timeout=timeout,
                      headers={"Content-Type": "multipart/form-data; boundary=" + FORM_BOUNDARY,
                               "Content-Encoding": "gzip", "x-request-project": project})
    try:
        return r.status_code, r.json()
    except ValueError:
        return r.status_code, r.text
