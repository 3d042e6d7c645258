"""Readings over RabbitMQ while the service stops, dies or loses its broker, against the built
binary, in both delivery modes (MQ.Delivery).

Each scenario publishes 20,000 readings (ids r0…r19999, ten tanks) on the exchange "amq.topic"
with kesto_bench_rabbit_load while a counting consumer, bound before the stream starts, collects
the ids of the conversions:
  (a) the service is stopped with SIGTERM mid-stream and started again;
  (b) the service is killed with SIGKILL mid-stream and started again;
  (c) the broker restarts mid-stream (persistent readings, durable queues).
At-least-once must lose none; at-most-once only prints what it lost. Then two instances share the
queue at-least-once (one is killed mid-stream): every reading converted at least once, duplicates
printed; and a conversion whose publication fails (its exchange deleted) is not acknowledged and
is converted once the exchange exists again.
"""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import BIN, Stack, scrape, value, wait_until
from servers import free_port

READINGS = 20000
TANKS = ["T%04d" % t for t in range(10)]
FIXTURE = {
    "projects": [{"id": "demo", "name": "演示项目"}],
    "models": {"demo": [{"id": "m-tank", "name": "油罐"}]},
    "nodes": {"demo": [{"id": t, "name": t, "modelId": "m-tank"} for t in TANKS]},
}
# Millimetre rows 0…3000: the tool's level 1235 converts.
TABLE = "高度,容积\n" + "".join("%d,%d\n" % (h, 10 * h) for h in range(0, 3001, 5))


def tool():
    path = os.path.join(os.path.dirname(BIN), "..", "..", "bench", "rabbit", "kesto_bench_rabbit_load")
    assert os.access(path, os.X_OK), "build kesto_bench_rabbit_load first: " + path
    return os.path.abspath(path)


class Rig:
    """One broker and store for the module; services started per scenario."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.stack = Stack(workdir, fixture=FIXTURE, rabbit=True)
        self.rabbit = self.stack.rabbit
        self.services = []
        self.stack.seed_tokens()
        self.n = 0

    def config(self, mode, http_port=None, **extra):
        path = self.stack.config(MQ__MQType="rabbit", MQ__Delivery=mode, Log__Level=2, **extra)
        with open(path) as f:
            c = json.load(f)
        c["HTTP"]["Port"] = http_port or self.stack.http_port
        self.n += 1
        path = os.path.join(self.workdir, "kesto-%d.json" % self.n)
        with open(path, "w") as f:
            json.dump(c, f, ensure_ascii=False)
        return path

    def start(self, conf, name):
        with open(conf) as f:
            port = json.load(f)["HTTP"]["Port"]
        self.n += 1
        err = open(os.path.join(self.workdir, "%s-%d.stderr" % (name, self.n)), "wb")
        p = subprocess.Popen([BIN, "-c", conf], stdout=err, stderr=err, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, KESTO_REFRESH_EVERY_SECONDS="1"))
        p.log_path = err.name
        self.services.append(p)
        # Ready, and consuming the project's queue (readyz alone is up before the subscription).
        assert wait_until(lambda: self.ready(port) or p.poll() is not None, 90), self.log(p)[-3000:]
        assert p.poll() is None, self.log(p)[-3000:]
        alive = len([q for q in self.services if q.poll() is None])
        assert wait_until(lambda: self.consumers() == alive, 60, step=0.5), self.log(p)[-3000:]
        return p

    def consumers(self, queue="kesto-server.demo"):
        r = self.rabbit
        out = subprocess.run(r.command("rabbitmqctl", "-n", r.node, "list_queues", "-q", "--no-table-headers",
                                       "name", "consumers"), env=r.full_env(), capture_output=True, text=True,
                             timeout=60).stdout
        for line in out.splitlines():
            name, _, n = line.partition("\t")
            if name == queue:
                return int(n)
        return 0

    @staticmethod
    def ready(port):
        import requests
        try:
            return requests.get("http://127.0.0.1:%d/kesto-server/readyz" % port, timeout=5).status_code == 200
        except requests.RequestException:
            return False

    @staticmethod
    def log(p):
        with open(p.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def cmd(self, *args, timeout=120):
        r = subprocess.run([tool(), "127.0.0.1", str(self.rabbit.port)] + [str(a) for a in args],
                           capture_output=True, text=True, timeout=timeout)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def counter(self, queue, expect, exchange="amq.topic", idle=15):
        """A counting consumer bound before the stream starts; `finish()` gives (ids → count, summary)."""
        ids = os.path.join(self.workdir, queue + ".ids")
        p = subprocess.Popen([tool(), "127.0.0.1", str(self.rabbit.port), "count", exchange, queue, "data.demo.*",
                              "--expect", str(expect), "--idle", str(idle), "--timeout", "300", "--ids", ids],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready", p.stderr.read()

        def finish():
            out, err = p.communicate(timeout=360)
            summary = json.loads(out.strip().splitlines()[-1])
            seen = {}
            with open(ids) as f:
                for line in f:
                    k, n = line.split()
                    seen[k] = int(n)
            return seen, summary
        return finish

    def publisher(self, count, prefix, rate=0, persistent=False, exchange="amq.topic"):
        argv = [tool(), "127.0.0.1", str(self.rabbit.port), "publish", exchange, "demo", str(count),
                "--prefix", prefix, "--tanks", "10", "--rate", str(rate)]
        if persistent:
            argv.append("--persistent")
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def received(self):
        try:
            return value(scrape(self.stack.http_port), "kesto_readings_received_total", project="demo") or 0
        except Exception:
            return 0

    def delete_queue(self, name):
        r = self.rabbit
        subprocess.run(r.command("rabbitmqctl", "-n", r.node, "delete_queue", name), env=r.full_env(),
                       capture_output=True, timeout=120)

    def restart_broker(self):
        r = self.rabbit
        for step in ("stop_app", "start_app"):
            out = subprocess.run(r.command("rabbitmqctl", "-n", r.node, step), env=r.full_env(),
                                 capture_output=True, timeout=120)
            assert out.returncode == 0, out.stderr

    def kill_services(self):
        for p in self.services:
            if p.poll() is None:
                p.kill()
                p.wait()

    def stop(self):
        for p in self.services:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.stack.stop()


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    r = Rig(str(tmp_path_factory.mktemp("delivery-rabbit")))
    try:
        # The tables, through the service; each later start loads them before it subscribes.
        svc = r.start(r.config("at-most-once"), "tables")
        for t in TANKS:
            assert r.stack.upload("demo", t, csv_text=TABLE, unit="mm") == (200, {"status": "OK"})
        # Converting once the refresh has loaded the tables.
        converting, attempt = False, 0
        while not converting and attempt < 15:
            attempt += 1
            finish = r.counter("probe-%d" % attempt, 10, idle=4)
            r.publisher(10, "probe%d-" % attempt).wait(timeout=60)
            seen, _ = finish()
            r.delete_queue("probe-%d" % attempt)
            converting = len(seen) == 10
        assert converting, Rig.log(svc)[-3000:]
        svc.send_signal(signal.SIGTERM)
        assert svc.wait(timeout=60) == 0
        yield r
    finally:
        r.stop()


@pytest.fixture(autouse=True)
def services_end_with_their_test(rig):
    yield
    rig.kill_services()


def report(name, mode, seen, summary):
    lost = READINGS - len([k for k in seen if k.startswith(name + "-")])
    print("\n%s %s: %d of %d readings converted, %d lost, %d duplicates (%s)"
          % (name, mode, READINGS - lost, READINGS, lost, summary["duplicates"], summary))
    return lost


@pytest.mark.parametrize("mode", ["at-least-once", "at-most-once"])
@pytest.mark.parametrize("scenario", ["sigterm", "sigkill", "broker-restart"])
def test_readings_survive_stops_crashes_and_broker_restarts(rig, mode, scenario):
    # A queue of the other mode would be refused (the broker keeps its properties).
    rig.delete_queue("kesto-server.demo")
    conf = rig.config(mode)
    svc = rig.start(conf, scenario)
    name = "%s-%s" % (scenario, mode)
    # At-least-once must see every reading: the counter waits out the service's reconnection
    # back-off (up to 30 s, and a loaded machine's slow broker start) before it calls one lost.
    finish = rig.counter("count-" + name, READINGS, idle=60 if mode == "at-least-once" else 15)
    persistent = scenario == "broker-restart"
    # Paced so that the interruption falls mid-stream; the broker restart comes once all are in
    # the broker (a publisher has nowhere to publish meanwhile).
    pub = rig.publisher(READINGS, name + "-", rate=0 if persistent else 5000, persistent=persistent)
    assert wait_until(lambda: rig.received() >= 3000, 120), Rig.log(svc)[-3000:]
    if scenario == "broker-restart":
        out, err = pub.communicate(timeout=120)
        assert pub.returncode == 0, err
        rig.restart_broker()
    else:
        svc.send_signal(signal.SIGTERM if scenario == "sigterm" else signal.SIGKILL)
        code = svc.wait(timeout=60)
        assert code == (0 if scenario == "sigterm" else -signal.SIGKILL), Rig.log(svc)[-3000:]
        svc = rig.start(conf, scenario + "-again")
        out, err = pub.communicate(timeout=120)
        assert pub.returncode == 0, err
    seen, summary = finish()
    rig.delete_queue("count-" + name)
    lost = report(name, mode, seen, summary)
    svc.send_signal(signal.SIGTERM)
    assert svc.wait(timeout=60) == 0, Rig.log(svc)[-3000:]
    if mode == "at-least-once":
        assert lost == 0, Rig.log(svc)[-3000:]


def test_two_instances_share_the_queue_at_least_once(rig):
    rig.delete_queue("kesto-server.demo")
    a = rig.start(rig.config("at-least-once"), "shared-a")
    b = rig.start(rig.config("at-least-once", http_port=free_port()), "shared-b")
    finish = rig.counter("count-shared", READINGS)
    pub = rig.publisher(READINGS, "shared-", rate=5000)
    assert wait_until(lambda: rig.received() >= 3000, 120), Rig.log(a)[-3000:]
    # One instance dies mid-stream: what it had not acknowledged goes to the other.
    b.send_signal(signal.SIGKILL)
    b.wait(timeout=60)
    out, err = pub.communicate(timeout=120)
    assert pub.returncode == 0, err
    seen, summary = finish()
    rig.delete_queue("count-shared")
    lost = report("shared", "at-least-once, two instances", seen, summary)
    a.send_signal(signal.SIGTERM)
    assert a.wait(timeout=60) == 0
    assert lost == 0, Rig.log(a)[-3000:]


def test_failed_publication_is_not_acknowledged_and_comes_back(rig):
    count = 500
    rig.delete_queue("kesto-server.demo")
    conf = rig.config("at-least-once", RabbitMQ__Exchange="kesto.fail")
    svc = rig.start(conf, "failing")
    finish = rig.counter("count-failing", count, exchange="kesto.fail", idle=60)
    # The exchange of the conversions goes away; readings reach the service's queue through
    # another exchange.
    rig.cmd("exchange", "delete", "kesto.fail")
    rig.cmd("exchange", "declare", "kesto.in")
    rig.cmd("bind", "kesto-server.demo", "kesto.in", "data.demo.#")
    pub = rig.publisher(count, "failing-", exchange="kesto.in")
    out, err = pub.communicate(timeout=120)
    assert pub.returncode == 0, err
    assert wait_until(lambda: "handed back to the broker for a new delivery" in Rig.log(svc), 60), \
        Rig.log(svc)[-3000:]
    assert "NOT_FOUND" in Rig.log(svc)
    time.sleep(2)  # readings keep coming back, none is converted
    rig.cmd("exchange", "declare", "kesto.fail")
    rig.cmd("bind", "count-failing", "kesto.fail", "data.demo.*")
    seen, summary = finish()
    converted = len([k for k in seen if k.startswith("failing-")])
    print("\nfailing publication: %d of %d converted once the exchange exists again (%s)" % (converted, count, summary))
    svc.send_signal(signal.SIGTERM)
    assert svc.wait(timeout=60) == 0
    assert converted == count, Rig.log(svc)[-3000:]
