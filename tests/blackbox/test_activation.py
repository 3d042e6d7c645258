"""ActivateOnUpload, set in the configuration file of the built binary: on, an uploaded table
converts the next reading at once; off (the default), the reading before the next table refresh
ends as "no table". No refresh runs during the test (the schedule is the production one)."""
import pymongo
import pytest

from conftest import MqttWatch, READING, scrape, value, wait_until

STARTED = "项目[demo]的开始接收实时数据......"


@pytest.mark.parametrize("activate", [True, False])
def test_activate_on_upload_from_the_configuration(stack, service, activate):
    stack.seed_tokens()
    overrides = {"ActivateOnUpload": True} if activate else {}
    svc = service(["-c", stack.config(**overrides)])
    assert svc.wait_for(STARTED, timeout=90), svc.stderr()
    # Nothing is cached yet: the store was empty at start-up.
    assert value(scrape(stack.http_port), "kesto_cached_tables", project="demo") == 0

    assert stack.upload("demo", "T01") == (200, {"status": "OK"})
    assert pymongo.MongoClient(stack.mongo.uri)["demo"]["guan"].count_documents({"guanBianHao": "T01"}) == 1

    watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
    try:
        watch.publish("data/demo/T01", READING)
        ended = lambda outcome: value(scrape(stack.http_port), "kesto_readings_ended_total",
                                      project="demo", outcome=outcome)
        converted = lambda: value(scrape(stack.http_port), "kesto_readings_converted_total", project="demo")
        if activate:
            got = watch.wait_converted(1, timeout=30)
            assert [p["fields"] for p in got] == [{"TJ": 5050, "zhiliang": 4292.5}], svc.stderr()[-3000:]
            assert wait_until(lambda: converted() == 1, 10)
            assert ended("no_table") == 0
        else:
            assert wait_until(lambda: ended("no_table") == 1, 30), svc.stderr()[-3000:]
            assert converted() == 0
            assert watch.converted() == []
    finally:
        watch.close()
