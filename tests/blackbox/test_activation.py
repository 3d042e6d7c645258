"""ActivateOnUpload, set in the configuration file of the built binary: on, an uploaded table
converts the next reading at once; off (the default), the reading before the next table refresh
ends as "no table"; when the activation's read of the stored table fails, the upload still
succeeds and the table becomes live with the next refresh. No refresh runs during the tests (the
schedule is the production one)."""
import pymongo
import pytest

from conftest import MqttWatch, READING, scrape, value, wait_until
from mongo_proxy import CLOSE, FORWARD, MongoProxy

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


def test_failed_activation_keeps_the_upload_and_leaves_the_table_to_the_next_refresh(stack, service):
    """The store's connection closes under every read of the one tank after its upload's write:
    the activation fails, the upload's answer does not change, the reading before the next
    refresh ends as "no table", and the refresh (here the restart's) makes the table live."""
    stack.seed_tokens()
    state = {"written": False, "refused": 0}

    def policy(name, coll, body):
        if state["written"] and name == "find" and coll == "guan" and "guanBianHao" in (body.get("filter") or {}):
            state["refused"] += 1
            return CLOSE
        return FORWARD

    def after(name, coll, body):
        if coll == "guan" and name in ("insert", "update"):
            state["written"] = True

    proxy = MongoProxy(stack.mongo.port, policy, after)
    try:
        svc = service(["-c", stack.config(ActivateOnUpload=True, Mongo=proxy.uri_settings())])
        assert svc.wait_for(STARTED, timeout=90), svc.stderr()
        assert stack.upload("demo", "T01") == (200, {"status": "OK"})
        assert state["refused"] >= 1
        assert svc.wait_for("上传后激活罐容表[T01]失败:", timeout=30), svc.stderr()[-3000:]
        assert pymongo.MongoClient(stack.mongo.uri)["demo"]["guan"].count_documents({"guanBianHao": "T01"}) == 1
        ended = lambda: value(scrape(stack.http_port), "kesto_readings_ended_total", project="demo", outcome="no_table")
        watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
        try:
            watch.publish("data/demo/T01", READING)
            assert wait_until(lambda: ended() == 1, 30), svc.stderr()[-3000:]
            assert watch.converted() == []
        finally:
            watch.close()
        svc.stop()
    finally:
        proxy.close()

    svc = service(["-c", stack.config(ActivateOnUpload=True)], name="after-refresh")
    assert svc.wait_for(STARTED, timeout=90), svc.stderr()
    watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
    try:
        watch.publish("data/demo/T01", READING)
        got = watch.wait_converted(1, timeout=30)
        assert [p["fields"] for p in got] == [{"TJ": 5050, "zhiliang": 4292.5}], svc.stderr()[-3000:]
    finally:
        watch.close()
