"""Operations: the probes, the metrics after a known run, and two instances sharing the readings
over mosquitto (shared subscription) and over RabbitMQ (competing consumers of one queue)."""
import collections
import json
import shutil
import signal
import time

import pytest
import requests

from conftest import MqttWatch, READING, Stack, scrape, value, wait_until
from servers import free_port

REFRESH_ENV = {"KESTO_REFRESH_EVERY_SECONDS": "1"}
STARTED = "项目[demo]的开始接收实时数据......"


def url(port, path):
    return "http://127.0.0.1:%d/kesto-server/%s" % (port, path)


def config_copy(stack, name, **overrides):
    """A configuration file of its own (Stack.config always writes the same path)."""
    path = stack.config(**overrides)
    own = path.replace("kesto.json", name + ".json")
    shutil.copy(path, own)
    return own


def start(stack, service, config, http_port):
    """The service, once its project "demo" has started (its series exist once the project's
    subscription is being made; the record saying so is a debug record)."""
    svc = service(["-c", config], env=REFRESH_ENV)

    def started():
        try:
            return value(scrape(http_port), "kesto_readings_received_total", project="demo") is not None
        except requests.RequestException:
            return False

    assert wait_until(started, 90, step=0.25), svc.stderr()
    assert wait_until(lambda: requests.get(url(http_port, "readyz"), timeout=5).status_code == 200, 30)
    return svc


def stop_cleanly(svc):
    svc.signal(signal.SIGTERM)
    assert svc.wait(timeout=90) == 0, svc.stderr()[-3000:]


# ---------------------------------------------------------------------------------------------

def test_metrics_after_a_known_run(stack, service):
    stack.seed_tokens()
    svc = start(stack, service, config_copy(stack, "one"), stack.http_port)
    assert stack.upload("demo", "T01") == (200, {"status": "OK"})
    assert svc.wait_for("查询解析罐容数据:{Id:", timeout=30), svc.stderr()
    assert requests.get(url(stack.http_port, "tankCapacity/T01"), headers={"x-request-project": "demo"},
                        timeout=10).status_code == 200

    watch = MqttWatch(stack.mosquitto.port, "data/demo/#")
    n_tank, n_pump, n_bad = 40, 15, 5
    try:
        for i in range(n_tank):
            watch.publish("data/demo/T01", READING.replace('"T01"', '"R%d"' % i))
        for i in range(n_pump):
            watch.publish("data/demo/P01", READING)
        for i in range(n_bad):
            watch.publish("data/demo/T01", "not json")
        # A project the service does not serve names no series.
        watch.publish("data/intruder/T01", READING)
        assert len(watch.wait_converted(n_tank)) == n_tank
    finally:
        watch.close()

    # The converted readings come back on the subscription and end as "no_level".
    received = n_tank + n_pump + n_bad + n_tank

    counted = lambda: value(scrape(stack.http_port), "kesto_readings_received_total", project="demo")
    assert wait_until(lambda: counted() == received, 30), counted()
    samples = scrape(stack.http_port)
    assert value(samples, "kesto_readings_converted_total", project="demo") == n_tank
    ended = lambda outcome: value(samples, "kesto_readings_ended_total", project="demo", outcome=outcome)
    assert ended("not_tank") == n_pump
    assert ended("unreadable") == n_bad
    assert ended("no_level") == n_tank
    assert ended("publish_failed") == 0
    assert value(samples, "kesto_publish_failures_total", project="demo") == 0
    assert value(samples, "kesto_reading_latency_seconds_count", project="demo") == n_tank
    assert value(samples, "kesto_reading_latency_seconds_bucket", project="demo", le="+Inf") == n_tank
    assert value(samples, "kesto_cached_tanks", project="demo") == 1
    assert value(samples, "kesto_cached_tables", project="demo") == 1
    assert value(samples, "kesto_refresh_runs_total", kind="nodes", project="demo") >= 1
    assert value(samples, "kesto_refresh_failures_total", kind="tables", project="demo") == 0
    assert value(samples, "kesto_uploads_total", outcome="stored") == 1
    assert value(samples, "kesto_uploads_total", outcome="E3") == 0
    assert value(samples, "kesto_http_requests_total",
                 route="/kesto-server/tankCapacity/upload", status="200") == 1
    # A catch-all route is counted under its path as registered.
    assert value(samples, "kesto_http_requests_total",
                 route="/kesto-server/tankCapacity/*rest", status="200") == 1
    assert value(samples, "kesto_handler_queue_capacity") == 8192
    assert value(samples, "kesto_readings_dropped_total", reason="queue_full") == 0
    assert value(samples, "kesto_readings_dropped_total", reason="unclaimed") == 0
    assert value(samples, "process_resident_memory_bytes") > 1 << 20
    assert value(samples, "process_threads") >= 2
    assert value(samples, "process_open_fds") > 3
    assert abs(value(samples, "process_start_time_seconds") - time.time()) < 600
    projects = {dict(labels).get("project") for (_, labels) in samples} - {None}
    assert projects == {"demo"}

    # Probes and scrapes write no request-log record; a query string names nothing.
    for path in ("healthz", "readyz", "metrics?project=evil"):
        assert requests.get(url(stack.http_port, path), timeout=10).status_code == 200
    assert requests.head(url(stack.http_port, "metrics"), timeout=10).status_code == 405
    assert requests.post(url(stack.http_port, "readyz"), data="x", timeout=10).status_code == 405
    err = svc.stderr()
    assert "[http] /kesto-server/tankCapacity/upload" in err
    for path in ("healthz", "readyz", "metrics"):
        assert "[http] /kesto-server/" + path not in err
    assert "evil" not in requests.get(url(stack.http_port, "metrics"), timeout=10).text
    stop_cleanly(svc)


def test_readiness_follows_the_store_and_redis(stack, service):
    stack.seed_tokens()
    svc = start(stack, service, config_copy(stack, "one"), stack.http_port)

    def ready():
        r = requests.get(url(stack.http_port, "readyz"), timeout=10)
        return r.status_code, r.json()

    assert ready() == (200, {"status": "ready", "components": {"bus": "up", "store": "up", "redis": "up"}})
    for name, server in (("store", stack.mongo), ("redis", stack.redis)):
        server.stop()
        assert wait_until(lambda: ready()[0] == 503, 30), ready()
        status, body = ready()
        assert body["status"] == "unavailable"
        assert body["components"][name] == "down"
        assert body["components"]["bus"] == "up"
        # Answered within the probe's time limit even while a server is away.
        t0 = time.time()
        ready()
        assert time.time() - t0 < 10
        server.restart()
        assert wait_until(lambda: ready()[0] == 200, 60), ready()
    assert requests.get(url(stack.http_port, "healthz"), timeout=10).json() == {"status": "ok"}
    assert "服务未就绪" in svc.stderr() and "服务已就绪" in svc.stderr()
    stop_cleanly(svc)


# ---------------------------------------------------------------------------------------------
# Two instances.

def reading(ident):
    return READING.replace('"T01"', '"%s"' % ident)


def publish_paced(watch, topic, first, count, batch=500, pause=0.05):
    for i in range(first, first + count):
        watch.client.publish(topic, reading("R%d" % i))
        if (i - first) % batch == batch - 1:
            time.sleep(pause)


def converted_ids(watch):
    return collections.Counter(m["id"] for m in watch.converted())


def wait_all_converted(watch, ids, timeout=180):
    wanted = set(ids)
    assert wait_until(lambda: wanted <= set(converted_ids(watch)), timeout, step=0.5), \
        "missing %d of %d" % (len(wanted - set(converted_ids(watch))), len(wanted))


def handler_counts(port):
    """Of project demo on one instance: (handlers ended, handlers started, readings converted).
    A handler counts its reading received when it starts and its outcome when it ends."""
    samples = scrape(port)
    started = value(samples, "kesto_readings_received_total", project="demo") or 0
    ended = sum(v for (name, labels), v in samples.items()
                if name in ("kesto_readings_converted_total", "kesto_readings_ended_total")
                and dict(labels).get("project") == "demo")
    return ended, started, value(samples, "kesto_readings_converted_total", project="demo") or 0


def converted_when_idle(port, timeout=120):
    """The instance's converted readings, counted at a moment when none of its handlers runs.
    The outcomes one scrape shows can be no more than the receipts the next scrape shows (read
    after them); when the two are equal, every handler started by the end of the first scrape
    had ended then, so its count of conversions held everything begun until that moment."""
    deadline = time.time() + timeout
    ended, _, converted = handler_counts(port)
    while True:
        next_ended, started, next_converted = handler_counts(port)
        if started == ended:
            return converted
        assert time.time() < deadline, "instance on port %d never seen idle" % port
        ended, converted = next_ended, next_converted
        time.sleep(0.05)


def settle(watch, ports, tag, max_markers=50):
    """Settles the instances after a batch that the watch has seen converted, without waiting
    for a quiet time. Returns their conversion counts before the markers, their final counts,
    and the marker ids.

    Markers (readings of the same tank, ids tag-0, tag-1, …) are published one at a time after
    the batch until each instance has converted one (each waited for, generously). A marker
    reaches an instance after every reading the broker gave that instance before it (one
    subscriber connection, or one queue, keeps the order), and the instance starts its handlers
    in the order the readings arrived (the MQTT pool takes them first in, first out; RabbitMQ
    hands one tank's readings to one thread in order). So once an instance has converted a
    marker and is then seen idle, every copy of a batch reading it was ever given has been
    converted and counted: a reading converted twice, however late, shows in the counts. A
    count that grew without a marker grew from such a second copy, and shows it as well.
    A second round of markers after that idle moment fences the other side: an instance
    publishes in order, so once the watch has the instance's next marker it has everything
    the instance published before."""

    def each_converts_a_marker(base):
        while any(converted_by(port) == base[name] for name, port in ports.items()):
            assert len(markers) < max_markers, "no marker reached %s" % [
                name for name, port in ports.items() if converted_by(port) == base[name]]
            markers.append("%s-%d" % (tag, len(markers)))
            sent = len(markers)
            watch.client.publish("data/demo/T01", reading(markers[-1]))
            assert wait_until(lambda: markers[-1] in converted_ids(watch), 60, step=0.05), markers[-1]
            assert wait_until(lambda: sum(converted_by(port) - before[name] for name, port in ports.items())
                              >= sent, 60, step=0.05)
            # The marker's conversion came back to the group as one more message; a reading
            # of a pump (no conversion, nothing comes back) after it turns the broker's round
            # to the other instance for the next marker.
            watch.client.publish("data/demo/P01", reading("pump"))

    markers = []
    before = {name: converted_when_idle(port) for name, port in ports.items()}
    each_converts_a_marker(before)
    each_converts_a_marker({name: converted_when_idle(port) for name, port in ports.items()})
    after = {name: converted_when_idle(port) for name, port in ports.items()}
    return before, after, markers


def assert_each_once(watch, ids, converted, timeout=180):
    """Every id converted exactly once: the instances' counts of conversions (settled) equal
    the number of ids, and the watch sees each id once."""
    assert converted == len(ids), "%d conversions of %d readings" % (converted, len(ids))
    wait_until(lambda: len(watch.converted()) >= len(ids), timeout, step=0.5)
    got = converted_ids(watch)
    missing = [i for i in ids if got[i] == 0]
    twice = [i for i, n in got.items() if n > 1]
    assert not missing and not twice, "missing %d (%s…), twice %d (%s…)" % (
        len(missing), missing[:5], len(twice), twice[:5])
    assert set(got) == set(ids)


def converted_by(port):
    return value(scrape(port), "kesto_readings_converted_total", project="demo") or 0


def run_two_instances(stack, service, overrides, watch_port, n, more):
    stack.seed_tokens()
    port_a, port_b = stack.http_port, free_port()
    a = start(stack, service, config_copy(stack, "a", Log__Level=4, **overrides), port_a)
    b = start(stack, service, config_copy(stack, "b", Log__Level=4, HTTP__Port=port_b, **overrides), port_b)
    assert stack.upload("demo", "T01") == (200, {"status": "OK"})
    for port in (port_a, port_b):
        assert wait_until(lambda: value(scrape(port), "kesto_cached_tables", project="demo") == 1, 30)

    watch = MqttWatch(watch_port, "data/demo/T01")
    try:
        ids = ["R%d" % i for i in range(n)]
        publish_paced(watch, "data/demo/T01", 0, n)
        wait_all_converted(watch, ids)
        batch, after, markers = settle(watch, {"a": port_a, "b": port_b}, "M1")
        assert_each_once(watch, ids + markers, sum(after.values()))
        by_a, by_b = batch["a"], batch["b"]
        assert by_a + by_b == n
        assert by_a > 0 and by_b > 0, (by_a, by_b)

        # One instance stops; the other converts everything from then on.
        stop_cleanly(a)
        ids += ["R%d" % i for i in range(n, n + more)]
        publish_paced(watch, "data/demo/T01", n, more)
        wait_all_converted(watch, ids)
        _, after_b, more_markers = settle(watch, {"b": port_b}, "M2")
        assert after_b["b"] == after["b"] + more + len(more_markers)
        assert_each_once(watch, ids + markers + more_markers,
                         after["a"] + after_b["b"])
    finally:
        watch.close()
    stop_cleanly(b)
    return by_a, by_b


def test_two_instances_share_a_group_over_mosquitto(stack, service):
    by_a, by_b = run_two_instances(stack, service, {"MQTT__ShareGroup": "kesto"}, stack.mosquitto.port,
                                   n=10000, more=1000)
    print("mosquitto shared subscription: instance a converted %d, b %d" % (by_a, by_b))


def test_two_instances_share_a_queue_over_rabbitmq(tmp_path, service):
    s = Stack(tmp_path, rabbit=True)
    try:
        # Readings reach RabbitMQ through its MQTT plugin (exchange "amq.topic").
        by_a, by_b = run_two_instances(s, service, {"MQ__MQType": "rabbit", "RabbitMQ__Queue": "kesto-ops"},
                                       s.rabbit.mqtt_port, n=10000, more=1000)
        print("rabbitmq competing consumers: instance a converted %d, b %d" % (by_a, by_b))
    finally:
        s.stop()
