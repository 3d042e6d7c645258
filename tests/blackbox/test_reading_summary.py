"""Log.ReadingSummary on the built binary at info level: the per-reading info records (an asset
that is no tank, a tank reading without a level) give way to one summary record per project
and interval, whose counts add up to what arrived; without it, one record per reading."""
import re

import pytest
import requests

from conftest import MqttWatch, READING, scrape, value, wait_until

NOT_TANK = "消息队列接收到的资产[P01]不是油罐的实时数据"
SUMMARY = re.compile(r"项目\[demo\]实时数据汇总\(1秒\): 接收(\d+)条(.*?)\"?$")


@pytest.mark.parametrize("summary", [1, 0])
def test_reading_summary(stack, service, summary):
    stack.seed_tokens()
    log = {"Level": 4, "Format": "text", "Output": "stderr", "ReadingSummary": summary}
    svc = service(["-c", stack.config(Log=log, ActivateOnUpload=True)])
    # At info level nothing tells that the project subscribed: a pump reading is sent until
    # one arrives (its series exist from the project's start on).
    def received():
        try:
            return value(scrape(stack.http_port), "kesto_readings_received_total", project="demo") or 0
        except requests.ConnectionError:  # not listening yet
            return 0
    watch = MqttWatch(stack.mosquitto.port, "data/demo/#")
    try:
        assert wait_until(lambda: watch.publish("data/demo/P01", READING) or received() > 0, 90, step=0.2), \
            svc.stderr()
        assert stack.upload("demo", "T01") == (200, {"status": "OK"})
        pumps, tanks = 30, 5
        for _ in range(pumps):
            watch.publish("data/demo/P01", READING)
        for _ in range(tanks):
            watch.publish("data/demo/T01", READING)
        assert len(watch.wait_converted(tanks)) == tanks, svc.stderr()[-3000:]
    finally:
        watch.close()
    # Every reading handled, the conversions coming back included; the metrics say how each ended.
    ended = lambda outcome: value(scrape(stack.http_port), "kesto_readings_ended_total", project="demo",
                                  outcome=outcome)
    assert wait_until(lambda: ended("no_level") == tanks, 30), svc.stderr()[-3000:]
    total, not_tank = received(), ended("not_tank")
    assert not_tank >= pumps and total == not_tank + 2 * tanks

    if summary:
        def summed():
            lines = [m for m in (SUMMARY.search(l) for l in svc.stderr().splitlines()) if m]
            return sum(int(m.group(1)) for m in lines), " ".join(m.group(2) for m in lines)
        assert wait_until(lambda: summed()[0] == total, 30), svc.stderr()[-3000:]
        outcomes = summed()[1]
        counts = {}
        for name, n in re.findall(r", (\w+) (\d+)", outcomes):
            counts[name] = counts.get(name, 0) + int(n)
        assert counts == {"converted": tanks, "not_tank": not_tank, "no_level": tanks}, outcomes
        assert NOT_TANK not in svc.stderr()
        assert "无液位数据点数据" not in svc.stderr()
    else:
        assert svc.stderr().count(NOT_TANK) == not_tank
        assert svc.stderr().count("油罐[T01]无液位数据点数据") == tanks
        assert "实时数据汇总" not in svc.stderr()
