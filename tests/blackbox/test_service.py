"""The whole service: the built binary against real mosquitto, Redis, FerretDB (and RabbitMQ)
with the platform simulator."""
import os
import re
import signal
import time

import pytest

from conftest import MqttWatch, READING, Stack, scrape, value, wait_until
from servers import free_port

REFRESH_ENV = {"KESTO_REFRESH_EVERY_SECONDS": "1"}
R_DEFAULT = "进入默认项目"


def assert_converted(msg):
    assert msg["id"] == "T01"
    assert msg["fields"] == {"TJ": 5050, "zhiliang": 4292.5}
    assert msg["time"] > 1600000000000


def stop_cleanly(svc):
    svc.signal(signal.SIGTERM)
    assert svc.wait(timeout=60) == 0, svc.stderr()
    assert "服务退出" in svc.stderr()
    # The store driver's counters file goes with an orderly exit.
    assert not svc.left_driver_counters()


# ---------------------------------------------------------------------------------------------
# Start-up.

def platform_unreachable(stack):
    stack.seed_tokens()
    stack.sim.stop()


def platform_slow(stack):
    # Longer than the project list's 5-second limit.
    stack.seed_tokens()
    stack.sim.mode("spm/project", delay=8)


def project_list_401(stack):
    stack.seed_tokens()
    stack.sim.mode("spm/project", status=401)


def empty_project_list(stack):
    stack.seed_tokens()
    stack.sim.call("POST", "_sim/fixture", {"projects": [], "models": {}, "nodes": {}})


def no_base_token(stack):
    stack.seed_tokens(base=False)


def store_down(stack):
    stack.seed_tokens()
    stack.mongo.stop()


def redis_down(stack):
    stack.redis.stop()


# name, preparation, exit status (None: keeps running), records that must appear in order
STARTUP = [
    ("platform unreachable", platform_unreachable, None,
     ["查询项目状态 [500] 错误: ", R_DEFAULT, "项目[default]的开始接收实时数据......"]),
    ("platform slow", platform_slow, None,
     ["查询项目状态 [500] 错误: ", R_DEFAULT, "项目[default]的开始接收实时数据......"]),
    ("project list 401", project_list_401, 1, ["查询项目状态 [401] 错误: "]),
    ("empty project list", empty_project_list, None, ["项目[default]的开始接收实时数据......"]),
    ("no baseToken", no_base_token, None, ["项目[default]的开始接收实时数据......"]),
    ("document store down", store_down, 1, ["Mongo客户端Ping错误: "]),
    ("redis down", redis_down, 1, ["Redis客户端Ping错误: "]),
]


@pytest.mark.parametrize("name,prepare,status,records", STARTUP, ids=[c[0] for c in STARTUP])
def test_startup(stack, service, name, prepare, status, records):
    prepare(stack)
    svc = service(["-c", stack.config()])
    if status is None:
        assert svc.wait_for(records[-1], timeout=60), svc.stderr()
        assert svc.proc.poll() is None
        err = svc.stderr()
        positions = [err.index(r) for r in records]
        assert positions == sorted(positions), err
        if name == "no baseToken":
            assert stack.sim.requests("spm/project") == [], "without a token the project list is not asked"
        assert "项目[demo]" not in err
        stop_cleanly(svc)
        return
    assert svc.wait(timeout=90) == status, svc.stderr()
    err = svc.stderr()
    last_error = [l for l in err.splitlines() if "level=error" in l][-1]
    assert records[-1] in last_error, err
    assert "服务退出" not in err
    # Nothing is left running: the listener is closed and the bus connection was ended
    # cleanly (DISCONNECT) before the process ended.
    import socket
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", stack.http_port), timeout=1).close()
    if name in ("project list 401", "document store down"):
        assert "Received DISCONNECT from" in stack.mosquitto.proc.log(), stack.mosquitto.proc.log()


# ---------------------------------------------------------------------------------------------
# Whole-service: upload, refresh, conversion.

def convert_once(stack, service, watch_port, publish_port, config):
    stack.seed_tokens()
    svc = service(["-c", config], env=REFRESH_ENV)
    assert svc.wait_for("项目[demo]的开始接收实时数据......", timeout=90), svc.stderr()
    status, body = stack.upload("demo", "T01")
    assert (status, body) == (200, {"status": "OK"}), svc.stderr()
    # The next capacity-table refresh (1 s here) makes the table live.
    assert svc.wait_for("查询解析罐容数据:{Id:", timeout=30), svc.stderr()
    watch = MqttWatch(watch_port, "data/demo/T01")
    try:
        sender = MqttWatch(publish_port, "data/demo/none")
        sender.publish("data/demo/T01", READING)
        got = watch.wait_converted(1, timeout=30)
        assert got, svc.stderr()
        assert_converted(got[0])
        sender.close()
    finally:
        watch.close()
    stop_cleanly(svc)


def test_upload_and_convert_over_mqtt(stack, service):
    convert_once(stack, service, stack.mosquitto.port, stack.mosquitto.port, stack.config())


def test_upload_and_convert_over_rabbitmq(tmp_path, service):
    s = Stack(tmp_path, rabbit=True)
    try:
        # Readings reach RabbitMQ through its MQTT plugin (exchange "amq.topic").
        convert_once(s, service, s.rabbit.mqtt_port, s.rabbit.mqtt_port, s.config(MQ__MQType="rabbit"))
    finally:
        s.stop()


# ---------------------------------------------------------------------------------------------
# While running.

def start_converting(stack, service, expires_at=None, config=None):
    """The service with the demo table uploaded and live; returns (service, watch)."""
    stack.seed_tokens(expires_at=expires_at)
    svc = service(["-c", config or stack.config()], env=REFRESH_ENV)
    assert svc.wait_for("项目[demo]的开始接收实时数据......", timeout=90), svc.stderr()
    assert stack.upload("demo", "T01") == (200, {"status": "OK"})
    assert svc.wait_for("查询解析罐容数据:{Id:", timeout=30), svc.stderr()
    watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
    watch.publish("data/demo/T01", READING)
    assert watch.wait_converted(1), svc.stderr()
    return svc, watch


def test_redis_stopped_while_running(stack, service):
    # A token close to its expiry is read from Redis again at every refresh.
    svc, watch = start_converting(stack, service, expires_at=time.time() + 2)
    stack.redis.stop()
    assert svc.wait_for("查询油罐模型错误: token查询错误", timeout=30), svc.stderr()
    before = len(watch.converted())
    watch.publish("data/demo/T01", READING)
    assert len(watch.wait_converted(before + 1)) == before + 1, "the caches keep their entries"
    watch.close()
    stop_cleanly(svc)


def test_store_that_never_answers_fails_the_table_refresh(stack, service):
    # The store accepts and never answers (paused): each table refresh must end at its
    # deadline, logged and counted, while conversion goes on from the cache.
    svc, watch = start_converting(stack, service, config=stack.config(Mongo__RefreshTimeout=2))
    os.kill(stack.mongo.proc.pid, signal.SIGSTOP)
    try:
        assert svc.wait_for("查询罐容表错误, context deadline exceeded", timeout=30), svc.stderr()
        assert wait_until(lambda: (value(scrape(stack.http_port), "kesto_refresh_failures_total",
                                         kind="tables", project="demo") or 0) >= 2, 30), svc.stderr()
        before = len(watch.converted())
        watch.publish("data/demo/T01", READING)
        assert len(watch.wait_converted(before + 1)) == before + 1, "the cache keeps its table"
    finally:
        os.kill(stack.mongo.proc.pid, signal.SIGCONT)
    # Answering again, the store serves the next refreshes.
    seen = len(svc.stderr())
    assert wait_until(lambda: "查询解析罐容数据:{Id:" in svc.stderr()[seen:], 60), svc.stderr()[seen:]
    watch.close()
    stop_cleanly(svc)


def test_broker_killed_while_running(stack, service):
    svc, watch = start_converting(stack, service)
    watch.close()
    stack.mosquitto.proc.kill()
    assert svc.wait(timeout=30) == 1, svc.stderr()
    assert "MQTT Lost错误" in svc.stderr()


def test_token_renewed_while_running(stack, service):
    svc, watch = start_converting(stack, service, expires_at=time.time() + 2)
    watch.close()
    stack.redis.client().hset("authToken", "demo",
                              '{"tokenType":"Bearer","accessToken":"tok-renewed","expiresAt":%d}'
                              % (time.time() + 86400))
    seen = lambda: any(r["headers"].get("Authorization") == "Bearer tok-renewed"
                       for r in stack.sim.requests("core/node"))
    assert wait_until(seen), stack.sim.requests("core/node")[-3:]
    first = [r["headers"]["Authorization"] for r in stack.sim.requests("core/model")][0]
    assert first == "Bearer tok-demo"
    stop_cleanly(svc)


def test_sigterm_under_live_load(stack, service):
    """Every reading the broker handed to the service before it stopped is converted and
    published. The count comes from the broker's own log (what it sent to the service's client),
    not from the service's records, and the readings are in flight for certain: the service is
    paused (SIGSTOP) while the broker sends them, and SIGTERM comes before it runs again. One
    handler thread works through them, so handling is still under way when the bus closes: a
    clean-up that dropped what it had taken off the bus would lose readings here."""
    config = stack.config(MQTT__Workers=1, MQTT__QueueDepth=20000)
    svc, watch = start_converting(stack, service, config=config)
    # Readings of one length (7-digit times), so the broker's send records of them are told
    # apart from those of the conversions coming back by their size.
    readings = [READING.replace('"time":1', '"time":%d' % (1000000 + i)) for i in range(5000)]
    size = len(readings[0].encode())
    assert all(len(r.encode()) == size for r in readings)
    before = len(watch.converted())
    svc.signal(signal.SIGSTOP)
    try:
        for r in readings:
            watch.publish("data/demo/T01", r)
        log = stack.mosquitto.proc.log
        sends = lambda: len(re.findall(r"Sending PUBLISH to kesto-server-\S+ \(d0, q0, r0, m0, 'data/demo/T01', "
                                       r"\.\.\. \(%d bytes\)\)" % size, log()))
        assert wait_until(lambda: sends() == len(readings), 30), sends()
        assert len(watch.converted()) == before
        svc.signal(signal.SIGTERM)
    finally:
        svc.signal(signal.SIGCONT)
    assert svc.wait(timeout=60) == 0, svc.stderr()
    delivered = sends()
    assert delivered == len(readings)
    converted = watch.wait_converted(before + delivered, timeout=60)
    assert len(converted) - before == delivered, "every reading the broker delivered is converted and reaches the broker"
    err = svc.stderr()
    assert err.index("接收到信号[terminated]") < err.index("服务退出")
    assert "Received DISCONNECT from" in stack.mosquitto.proc.log()
    watch.close()
