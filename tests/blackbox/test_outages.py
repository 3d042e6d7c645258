"""Outages while converting, on the built binary against real servers: each component the
service depends on is stopped and brought back in turn while readings flow. Conversion goes on
from the caches (where the component is not the bus), the failure is logged and counted, the
readiness probe names what is down, and after the return everything recovers and a new upload
becomes live. Then the start-up cases: one project failing among others, a bus that cannot be
reached, and a stop signal during a slow start-up."""
import json
import signal
import time

import requests

from conftest import DEMO_FIXTURE, MqttWatch, READING, Stack, scrape, value, wait_until

REFRESH_ENV = {"KESTO_REFRESH_EVERY_SECONDS": "1"}
STARTED = "项目[demo]的开始接收实时数据......"


def table_csv(volume):
    """A centimetre table 123 cm → volume, 124 cm → volume + 100: the level 1235 mm converts to
    volume + 50."""
    return "高度,容积\n123,%d\n124,%d\n" % (volume, volume + 100)


def readyz(port):
    r = requests.get("http://127.0.0.1:%d/kesto-server/readyz" % port, timeout=10)
    return r.status_code, r.json()


def failures(port, kind):
    return value(scrape(port), "kesto_refresh_failures_total", kind=kind, project="demo") or 0


def converts_to(watch, tj, timeout=30):
    """Publishes one reading of 1235 mm and waits for its conversion with volume `tj`."""
    before = len(watch.converted())
    watch.publish("data/demo/T01", READING)
    got = watch.wait_converted(before + 1, timeout=timeout)
    return len(got) > before and got[-1]["fields"]["TJ"] == tj


def stop_store(stack):
    stack.mongo.stop()


def start_store(stack):
    stack.mongo.restart()


def stop_redis(stack):
    stack.redis.stop()


def start_redis(stack):
    # Redis keeps nothing here: the tokens are written again, as the platform would.
    stack.redis.restart()
    stack.seed_tokens(expires_at=time.time() + 2)


def stop_platform(stack):
    stack.sim.stop()


def start_platform(stack):
    stack.sim.restart()


# component, stop, start, refresh kind that fails, readiness component that goes down (None:
# the component is no readiness component), the record of the failure
OUTAGES = [
    ("store", stop_store, start_store, "tables", "store", "查询罐容表错误"),
    ("redis", stop_redis, start_redis, "nodes", "redis", "token查询错误"),
    ("platform", stop_platform, start_platform, "nodes", None, "查询油罐模型错误"),
]


def test_outages_while_converting(stack, service):
    # Tokens close to expiry are read from Redis again at every node refresh.
    stack.seed_tokens(expires_at=time.time() + 2)
    svc = service(["-c", stack.config()], env=REFRESH_ENV)
    assert svc.wait_for(STARTED, timeout=90), svc.stderr()
    assert stack.upload("demo", "T01", csv_text=table_csv(5000)) == (200, {"status": "OK"})
    watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
    try:
        assert wait_until(lambda: converts_to(watch, 5050, timeout=2), 30), svc.stderr()[-3000:]
        current = 5050
        for i, (name, stop, start, kind, component, record) in enumerate(OUTAGES):
            volume = 6000 + 1000 * i
            seen = len(svc.stderr())
            failed_before = failures(stack.http_port, kind)
            stop(stack)
            try:
                # Conversion goes on from the caches.
                assert converts_to(watch, current), (name, svc.stderr()[seen:][-3000:])
                # The failure is logged and counted; readiness names the component.
                assert wait_until(lambda: record in svc.stderr()[seen:], 60), (name, svc.stderr()[seen:][-3000:])
                assert wait_until(lambda: failures(stack.http_port, kind) > failed_before, 60), name
                if component:
                    assert wait_until(lambda: readyz(stack.http_port)[1]["components"][component] == "down", 30), name
                    status, body = readyz(stack.http_port)
                    assert status == 503 and body["status"] == "unavailable", (name, body)
                    assert [c for c, s in body["components"].items() if s == "down"] == [component], (name, body)
                else:
                    assert readyz(stack.http_port)[0] == 200, name
                assert converts_to(watch, current), name
            finally:
                start(stack)
            # Back: ready again, refreshes succeed, and a new upload becomes live.
            assert wait_until(lambda: readyz(stack.http_port)[0] == 200, 60), (name, readyz(stack.http_port))
            assert stack.upload("demo", "T01", csv_text=table_csv(volume)) == (200, {"status": "OK"}), name
            assert wait_until(lambda: converts_to(watch, volume + 50, timeout=2), 60), (name, svc.stderr()[-3000:])
            current = volume + 50
            ok_since = failures(stack.http_port, kind)
            time.sleep(3)
            assert failures(stack.http_port, kind) == ok_since, (name, "refreshes still fail after the return")
    finally:
        watch.close()
    svc.signal(signal.SIGTERM)
    assert svc.wait(timeout=60) == 0, svc.stderr()[-3000:]


def test_broker_outage_over_mqtt(stack, service):
    """A lost MQTT connection ends the process with status 1 (the supervisor starts it again);
    started again once the broker is back, it converts with the stored table."""
    stack.seed_tokens()
    svc = service(["-c", stack.config()], env=REFRESH_ENV)
    assert svc.wait_for(STARTED, timeout=90), svc.stderr()
    assert stack.upload("demo", "T01") == (200, {"status": "OK"})
    port = stack.mosquitto.port
    stack.mosquitto.stop()
    assert svc.wait(timeout=30) == 1, svc.stderr()[-3000:]
    assert "MQTT Lost错误" in svc.stderr()

    from servers import Proc
    stack.mosquitto.proc = Proc(stack.mosquitto.proc.p.args, stack.mosquitto.proc.log_path)
    stack.mosquitto.proc.wait_port(port)
    again = service(["-c", stack.config()], env=REFRESH_ENV, name="again")
    assert again.wait_for(STARTED, timeout=90), again.stderr()
    watch = MqttWatch(port, "data/demo/T01")
    try:
        assert converts_to(watch, 5050), again.stderr()[-3000:]
    finally:
        watch.close()
    again.signal(signal.SIGTERM)
    assert again.wait(timeout=60) == 0


def test_one_project_failing_at_start_up_leaves_the_others_running(tmp_path, service):
    # "bad#" cannot be subscribed to ("#" inside a topic level): its start fails.
    fixture = json.loads(json.dumps(DEMO_FIXTURE))
    fixture["projects"].append({"id": "bad#", "name": "坏项目"})
    stack = Stack(tmp_path, fixture=fixture)
    try:
        stack.seed_tokens(projects=("demo", "bad#"))
        svc = service(["-c", stack.config(ActivateOnUpload=True)])
        assert svc.wait_for(STARTED, timeout=90), svc.stderr()
        assert svc.wait_for("项目[bad#]启动失败:", timeout=30), svc.stderr()
        assert stack.upload("demo", "T01") == (200, {"status": "OK"})
        watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
        try:
            assert converts_to(watch, 5050), svc.stderr()[-3000:]
        finally:
            watch.close()
        assert svc.proc.poll() is None
        svc.signal(signal.SIGTERM)
        assert svc.wait(timeout=60) == 0
    finally:
        stack.stop()


def test_bus_unreachable_at_start_up_exits_1(stack, service):
    stack.seed_tokens()
    stack.mosquitto.stop()
    svc = service(["-c", stack.config()])
    assert svc.wait(timeout=60) == 1, svc.stderr()[-3000:]
    err = svc.stderr()
    assert "MQTT error [" in err, err[-3000:]
    assert "服务退出" not in err


def test_stop_signal_during_a_slow_start_up(stack, service):
    """A signal that arrives while the project list is still being asked is acted on as soon
    as start-up completes: an orderly stop, status 0."""
    stack.seed_tokens()
    stack.sim.mode("spm/project", delay=3)
    svc = service(["-c", stack.config()])
    assert wait_until(lambda: stack.sim.requests("spm/project"), 60), svc.stderr()
    assert STARTED not in svc.stderr()
    svc.signal(signal.SIGTERM)
    assert svc.wait(timeout=60) == 0, svc.stderr()[-3000:]
    err = svc.stderr()
    assert "接收到信号[terminated]" in err and "服务退出" in err, err[-3000:]
    assert err.index("接收到信号[terminated]") < err.index("服务退出")
