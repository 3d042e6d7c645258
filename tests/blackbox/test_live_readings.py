"""The tanks' last live readings (GET /kesto-server/tankCapacity/live): the built binary against
real mosquitto, Redis and FerretDB with the platform simulator."""
import json
import time

import requests

from conftest import DEMO_TABLE_CSV, MqttWatch, Stack, scrape, value, wait_until

REFRESH_ENV = {"KESTO_REFRESH_EVERY_SECONDS": "1"}

# Tanks T01 (converts), T02 (its table has no row for the level sent), T03 (no table) and a pump.
FIXTURE = {
    "projects": [{"id": "demo", "name": "演示项目"}],
    "models": {"demo": [{"id": "m-tank", "name": "油罐"}, {"id": "m-pump", "name": "油泵"}]},
    "nodes": {"demo": [{"id": "T01", "name": "1号罐", "modelId": "m-tank"},
                       {"id": "T02", "name": "2号罐", "modelId": "m-tank"},
                       {"id": "T03", "name": "3号罐", "modelId": "m-tank"},
                       {"id": "P01", "name": "1号泵", "modelId": "m-pump"}]},
}


def live(port, project="demo"):
    r = requests.get("http://127.0.0.1:%d/kesto-server/tankCapacity/live" % port,
                     headers={"x-request-project": project}, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()


def by_tank(answer):
    return {r["tank"]: r for r in answer["readings"]}


def tables_in_use(port, tanks):
    r = requests.get("http://127.0.0.1:%d/kesto-server/tankCapacity" % port,
                     headers={"x-request-project": "demo"}, timeout=10)
    used = {t["tankNumber"] for t in r.json().get("tanks", []) if t.get("inUse")}
    return set(tanks) <= used


def test_last_readings_of_tanks_only(tmp_path, service):
    stack = Stack(tmp_path, fixture=FIXTURE)
    try:
        stack.seed_tokens()
        # Info level: the flood below writes one record per reading of an asset that is no tank.
        svc = service(["-c", stack.config(Log__Level=4)], env=REFRESH_ENV)
        assert wait_until(lambda: svc.proc.poll() is None and stack.sim.requests("core/node"), timeout=90)
        port = stack.http_port
        assert stack.upload("demo", "T01") == (200, {"status": "OK"})
        assert stack.upload("demo", "T02") == (200, {"status": "OK"})
        assert wait_until(lambda: tables_in_use(port, ["T01", "T02"]), timeout=60), svc.stderr()
        assert live(port)["readings"] == []

        watch = MqttWatch(stack.mosquitto.port, "data/demo/#")
        try:
            start_ms = int(time.time() * 1000)
            watch.publish("data/demo/T01", '{"id":"T01","fields":{"YW":1235}}')
            watch.publish("data/demo/T02", '{"id":"T02","fields":{"YW":99999}}')
            watch.publish("data/demo/T03", '{"id":"T03","fields":{"YW":1235}}')
            watch.publish("data/demo/P01", '{"id":"P01","fields":{"YW":1235}}')
            got = watch.wait_converted(1, timeout=30)
            assert len(got) == 1, svc.stderr()
            # The converted reading came back on the subscription (no "YW") and has been
            # handled: it must not have replaced T01's record.
            samples_ok = lambda: (value(scrape(port), "kesto_readings_ended_total", project="demo",
                                        outcome="no_level") or 0) >= 1
            assert wait_until(samples_ok, timeout=30), svc.stderr()
            assert wait_until(lambda: len(live(port)["readings"]) == 3, timeout=30), live(port)
            answer = live(port)
            readings = by_tank(answer)
            assert sorted(readings) == ["T01", "T02", "T03"], answer
            t01, t02, t03 = readings["T01"], readings["T02"], readings["T03"]
            assert t01 == {"tank": "T01", "level": 1235, "TJ": 5050, "zhiliang": 4292.5,
                           "time": got[0]["time"], "outcome": "converted", "convertedTime": got[0]["time"]}
            assert (t02["level"], t02["TJ"], t02["zhiliang"], t02["outcome"], t02["convertedTime"]) == \
                (99999, None, None, "no_row", None)
            assert (t03["level"], t03["TJ"], t03["outcome"]) == (1235, None, "no_table")
            for r in readings.values():
                assert start_ms - 1000 <= r["time"] <= answer["now"], (r, answer["now"])
            # Another project's records are its own.
            assert live(port, "other")["readings"] == []

            # A flood of readings of 100,000 asset ids that are no tanks adds no record.
            before = scrape(port)
            received_before = value(before, "kesto_readings_received_total", project="demo")
            n = 100000
            for i in range(n):
                watch.client.publish("data/demo/U%06d" % i, '{"id":"U","fields":{"YW":%d}}' % i, qos=0)
                if i % 2000 == 1999:
                    time.sleep(0.02)
            watch.publish("data/demo/U-last", '{"fields":{"YW":1}}')

            def flood_handled():
                s = scrape(port)
                handled = value(s, "kesto_readings_received_total", project="demo") - received_before
                dropped = value(s, "kesto_readings_dropped_total", reason="queue_full") or 0
                return handled + dropped >= n + 1

            assert wait_until(flood_handled, timeout=120), svc.stderr()[-2000:]
            after = scrape(port)
            handled = value(after, "kesto_readings_received_total", project="demo") - received_before
            assert handled >= n // 2, "most of the flood reached the handler"
            assert by_tank(live(port)) == readings
            # The page polls this route: it writes no request record.
            assert "[http] /kesto-server/tankCapacity/live" not in svc.stderr()
        finally:
            watch.close()
    finally:
        stack.stop()
