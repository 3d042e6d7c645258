"""ActivateOnUpload, set in the configuration file of the built binary: on, an uploaded table
converts the next reading at once; off (the default), the reading before the next table refresh
ends as "no table"; when the activation's read of the stored table fails, the upload still
succeeds and the table becomes live with the next refresh; a table re-uploaded with the same
measuring time is marked in use only once the live conversion uses it. No refresh runs during
the tests (the schedule is the production one) except where a test asks for one every 10 s."""
import pymongo
import pytest
import requests

from conftest import MqttWatch, READING, Stack, scrape, value, wait_until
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


K9_FIXTURE = {
    "projects": [{"id": "demo", "name": "演示项目"}],
    "models": {"demo": [{"id": "m-tank", "name": "油罐"}]},
    "nodes": {"demo": [{"id": "K9", "name": "9号罐", "modelId": "m-tank"}]},
}


def test_reupload_with_the_same_measuring_time_is_not_in_use_until_the_refresh(tmp_path, service):
    """ActivateOnUpload off, a refresh every 10 s: K9 (a millimetre table: a level converts at a
    height of the table) re-uploaded with other volumes and the same
    measuring time is listed as not in use, and converts with the old rows, until a refresh has
    read it; then it is in use and converts with the new rows."""
    s = Stack(tmp_path, fixture=K9_FIXTURE)
    try:
        s.seed_tokens()
        svc = service(["-c", s.config()], env={"KESTO_REFRESH_EVERY_SECONDS": "10"})
        assert svc.wait_for(STARTED, timeout=90), svc.stderr()
        base = "http://127.0.0.1:%d/kesto-server/tankCapacity" % s.http_port
        demo = {"x-request-project": "demo"}

        def listed():
            j = requests.get(base, headers=demo, timeout=30).json()
            return j["lastRefresh"], {t["tankNumber"]: t["inUse"] for t in j["tanks"]}

        def one_in_use():
            return requests.get(base + "/K9", headers=demo, timeout=30).json()["inUse"]

        def tj():
            j = requests.get(base + "/K9/convert", headers=demo, params={"level": "1000"}, timeout=30).json()
            assert j["converted"], j
            return j["TJ"]

        def next_refresh():
            # Waits for a refresh to end, so that the next one is about 10 s away.
            last = listed()[0]
            assert wait_until(lambda: listed()[0] != last, 30), svc.stderr()[-3000:]

        assert s.upload("demo", "K9", "h,v\n1000,1000\n1010,1010\n", unit="mm") == (200, {"status": "OK"})
        assert wait_until(lambda: listed()[1] == {"K9": True}, 30), svc.stderr()[-3000:]
        assert tj() == 1000

        next_refresh()
        refreshed = listed()[0]
        assert s.upload("demo", "K9", "h,v\n1000,2000\n1010,2010\n", unit="mm") == (200, {"status": "OK"})
        assert listed() == (refreshed, {"K9": False})
        assert one_in_use() is False
        # The version answer: the replaced table, same measuring time, is the one in use.
        vid = requests.get(base + "/K9/versions", headers=demo, timeout=30).json()["versions"][0]["id"]
        version_in_use = lambda: requests.get(base + "/K9/versions/" + vid, headers=demo, timeout=30).json()["inUse"]
        assert version_in_use() is True
        assert tj() == 1000
        assert listed()[0] == refreshed  # no refresh ran meanwhile

        next_refresh()
        assert listed()[1] == {"K9": True}
        assert one_in_use() is True
        assert version_in_use() is False
        assert tj() == 2000
    finally:
        s.stop()
