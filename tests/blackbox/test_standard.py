"""Standard volume at 20 °C and commercial mass on the live path: the built binary against real
mosquitto, Redis and FerretDB with the platform simulator."""
import json
import time

import requests

from conftest import MqttWatch, Stack, scrape, value, wait_until

REFRESH_ENV = {"KESTO_REFRESH_EVERY_SECONDS": "1"}

FIXTURE = {
    "projects": [{"id": "demo", "name": "演示项目"}],
    "models": {"demo": [{"id": "m-tank", "name": "油罐"}]},
    "nodes": {"demo": [{"id": "T01", "name": "1号罐", "modelId": "m-tank"}]},
}

# The demo table at density 0.85 kg/L: the level 1235 mm gives TJ 5050 and zhiliang 4292.5.
# ρ20 850 kg/m³ is a diesel (ρ15 853.53); at 35 °C the tables' factor is 0.98748, published
# rounded as 0.9875 (computed from the tables' formula).
VCF20_35 = 0.9875
TJ20_35 = 5050 * VCF20_35                     # 4986.875
ZHILIANG20_35 = TJ20_35 * (0.85 - 0.0011)      # mass in air


def tables_in_use(port):
    r = requests.get("http://127.0.0.1:%d/kesto-server/tankCapacity" % port,
                     headers={"x-request-project": "demo"}, timeout=10)
    return any(t.get("inUse") and t["tankNumber"] == "T01" for t in r.json().get("tanks", []))


def converted_raw(watch, reading_id, timeout=30):
    """The raw payload of the converted reading with `reading_id`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with watch.lock:
            for m in watch.messages:
                if '"TJ"' in m and json.loads(m)["id"] == reading_id:
                    return m
        time.sleep(0.05)
    return None


def start(stack, service, **standard):
    stack.seed_tokens()
    overrides = {"Standard": standard} if standard else {}
    svc = service(["-c", stack.config(**overrides)], env=REFRESH_ENV)
    assert wait_until(lambda: svc.proc.poll() is None and stack.sim.requests("core/node"), timeout=90)
    assert stack.upload("demo", "T01") == (200, {"status": "OK"})
    assert wait_until(lambda: tables_in_use(stack.http_port), timeout=60), svc.stderr()
    return svc


READINGS = [
    # id, fields sent
    ("a", {"YW": 1235, "WD": 35.0}),
    ("b", {"YW": 1235}),
    ("c", {"YW": 1235, "WD": "35"}),
    ("d", {"YW": 1235, "WD": 150.5}),
]


def publish_all(watch, readings):
    got = {}
    for reading_id, fields in readings:
        watch.publish("data/demo/T01", json.dumps({"id": reading_id, "fields": fields}))
        got[reading_id] = converted_raw(watch, reading_id)
        assert got[reading_id] is not None, reading_id
    return got


def today(reading_id, raw):
    """Today's published form of the demo conversion, with the time the service gave it."""
    t = json.loads(raw)["time"]
    return '{"id":"%s","fields":{"TJ":5050,"zhiliang":4292.5},"time":%d}' % (reading_id, t)


def test_standard_values_published_with_the_setting_on(tmp_path, service):
    stack = Stack(tmp_path, fixture=FIXTURE)
    try:
        svc = start(stack, service, Enable=True, Product="refined")
        watch = MqttWatch(stack.mosquitto.port, "data/demo/#")
        try:
            got = publish_all(watch, READINGS)
        finally:
            watch.close()
        a = json.loads(got["a"])
        assert list(a["fields"]) == ["TJ", "TJ20", "VCF20", "zhiliang", "zhiliang20"], got["a"]
        assert a["fields"] == {"TJ": 5050, "TJ20": TJ20_35, "VCF20": VCF20_35, "zhiliang": 4292.5,
                               "zhiliang20": ZHILIANG20_35}, got["a"]
        # Numbers written as "TJ" is: the shortest text that reads back to the same double.
        assert '"TJ20":4986.875,"VCF20":0.9875,' in got["a"], got["a"]
        # Without a usable temperature: today's reading, byte for byte.
        for reading_id in ("b", "c", "d"):
            assert got[reading_id] == today(reading_id, got[reading_id]), got[reading_id]

        port = stack.http_port
        reasons = {"computed": 1, "no_temperature": 1, "temperature_not_number": 1,
                   "temperature_out_of_range": 1, "density_out_of_range": 0}
        counted = lambda: {r: value(scrape(port), "kesto_readings_standard_total", project="demo", reason=r)
                           for r in reasons}
        assert wait_until(lambda: counted() == reasons, timeout=30), counted()

        # The last reading (out of range) in the live readings route, then a computed one.
        r = requests.get("http://127.0.0.1:%d/kesto-server/tankCapacity/live" % port,
                         headers={"x-request-project": "demo"}, timeout=10).json()["readings"][0]
        assert (r["temperature"], r["VCF20"], r["TJ20"], r["zhiliang20"], r["standard"]) == \
            (150.5, None, None, None, "temperature_out_of_range"), r
        watch = MqttWatch(stack.mosquitto.port, "data/demo/#")
        try:
            publish_all(watch, [("e", {"YW": 1235, "WD": 35})])
        finally:
            watch.close()
        r = requests.get("http://127.0.0.1:%d/kesto-server/tankCapacity/live" % port,
                         headers={"x-request-project": "demo"}, timeout=10).json()["readings"][0]
        assert (r["TJ"], r["temperature"], r["VCF20"], r["TJ20"], r["zhiliang20"], r["standard"]) == \
            (5050, 35, VCF20_35, TJ20_35, ZHILIANG20_35, "computed"), r
        assert svc.proc.poll() is None, svc.stderr()
    finally:
        stack.stop()


def test_setting_off_publishes_todays_readings(tmp_path, service):
    stack = Stack(tmp_path, fixture=FIXTURE)
    try:
        svc = start(stack, service)
        watch = MqttWatch(stack.mosquitto.port, "data/demo/#")
        try:
            got = publish_all(watch, READINGS)
        finally:
            watch.close()
        for reading_id, raw in got.items():
            assert raw == today(reading_id, raw), raw
        # Nothing of the standard values in the route or the metrics.
        r = requests.get("http://127.0.0.1:%d/kesto-server/tankCapacity/live" % stack.http_port,
                         headers={"x-request-project": "demo"}, timeout=10).json()["readings"][0]
        assert sorted(r) == ["TJ", "convertedTime", "level", "outcome", "tank", "time", "zhiliang"], r
        assert value(scrape(stack.http_port), "kesto_readings_standard_total", project="demo",
                     reason="computed") is None
        assert svc.proc.poll() is None, svc.stderr()
    finally:
        stack.stop()


def test_unknown_product_stops_start_up(tmp_path, service):
    stack = Stack(tmp_path, fixture=FIXTURE)
    try:
        svc = service(["-c", stack.config(Standard={"Enable": True, "Product": "diesel"})])
        assert svc.wait(timeout=30) == 1
        assert 'Standard.Product: unknown value "diesel" ("refined" or "crude")' in svc.stderr()
    finally:
        stack.stop()
