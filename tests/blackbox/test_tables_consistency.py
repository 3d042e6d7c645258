"""Capacity tables stay one per tank across instances: concurrent first uploads of one tank
number through two instances leave a single document, and where duplicates exist already the
refresh converts with the newest upload and says so once."""
import concurrent.futures
import datetime
import shutil
import threading
import time

import bson
import pymongo
import requests

from conftest import DEMO_TABLE_CSV, MqttWatch, Stack, wait_until
from servers import free_port

REFRESH_ENV = {"KESTO_REFRESH_EVERY_SECONDS": "1"}
STARTED = "项目[demo]的开始接收实时数据......"
DUPLICATE = "有2条罐容表记录,使用上传时间最新的一条"


def start_instance(stack, service, name, http_port, **overrides):
    """One instance with a configuration and output files of its own, once it serves and its
    project "demo" has started."""
    path = stack.config(HTTP__Port=http_port, **overrides)
    own = path.replace("kesto.json", name + ".json")
    shutil.copy(path, own)
    svc = service(["-c", own], env=REFRESH_ENV, name=name)
    assert svc.wait_for(STARTED, 90), svc.stderr()
    url = "http://127.0.0.1:%d/kesto-server/readyz" % http_port
    assert wait_until(lambda: requests.get(url, timeout=5).status_code == 200, 30), svc.stderr()
    return svc


def upload(port, tank, density):
    r = requests.post("http://127.0.0.1:%d/kesto-server/tankCapacity/upload" % port,
                      headers={"x-request-project": "demo"},
                      data={"tankNumber": tank, "type": "cm", "density": density,
                            "measureTime": "2024-01-05 08:30:00", "userId": "u1", "userName": "测试"},
                      files={"tankCapacity": ("table.csv", DEMO_TABLE_CSV.encode(), "text/csv")}, timeout=60)
    return r.status_code, r.json()


def test_concurrent_first_uploads_through_two_instances_leave_one_document(stack, service):
    stack.seed_tokens()
    port_a, port_b = stack.http_port, free_port()
    start_instance(stack, service, "a", port_a)
    start_instance(stack, service, "b", port_b)
    guan = pymongo.MongoClient(stack.mongo.uri, serverSelectionTimeoutMS=10000)["demo"]["guan"]

    # A few new tank numbers, each uploaded 20 times at once: 10 through each instance.
    for tank in ("N1", "N2", "N3"):
        go = threading.Barrier(20)

        def one(i):
            go.wait()
            return upload(port_a if i % 2 else port_b, tank, "0.%02d" % (i + 1))

        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            answers = list(pool.map(one, range(20)))
        assert answers == [(200, {"status": "OK"})] * 20
        docs = list(guan.find({"guanBianHao": tank}))
        assert len(docs) == 1, [d["_id"] for d in docs]
        # The one document is one whole upload: every row has that upload's density.
        assert len({row["midu"] for row in docs[0]["guanDatas"]}) == 1

    # Every turn was given back.
    assert stack.redis.client().keys("kesto:lock:guan:*") == []


def test_upload_fails_without_storing_when_the_lock_store_is_down(stack, service):
    stack.seed_tokens()
    svc = start_instance(stack, service, "a", stack.http_port)
    stack.redis.stop()
    status, body = upload(stack.http_port, "N9", "0.85")
    assert status == 400
    assert body["message"].startswith("根据罐编号查询罐容表记录失败:"), body
    guan = pymongo.MongoClient(stack.mongo.uri, serverSelectionTimeoutMS=10000)["demo"]["guan"]
    assert guan.count_documents({"guanBianHao": "N9"}) == 0
    assert svc.proc.poll() is None


# Two documents for each tank, the one that must win inserted first so that a walk which keeps
# the last one read keeps the wrong table: (tank, winner, loser). The winner converts 1235 mm
# to TJ 5050, the loser to 5150.
WINNER_ROWS = [{"yeweiGaodu": 123.0, "guanTiJi": 5000.0, "midu": 0.85},
               {"yeweiGaodu": 124.0, "guanTiJi": 5100.0, "midu": 0.85}]
LOSER_ROWS = [{"yeweiGaodu": 123.0, "guanTiJi": 5100.0, "midu": 0.85},
              {"yeweiGaodu": 124.0, "guanTiJi": 5200.0, "midu": 0.85}]
JAN = datetime.datetime(2024, 1, 5, 0, 30)
FEB = datetime.datetime(2024, 2, 5, 0, 30)
DUPLICATES = [
    # newer upload wins although its id is smaller
    ("T01", (bson.ObjectId("000000000000000000000001"), FEB), (bson.ObjectId("0000000000000000000000ff"), JAN)),
    # same upload time: the larger id wins
    ("T02", (bson.ObjectId("0000000000000000000000fe"), JAN), (bson.ObjectId("000000000000000000000002"), JAN)),
]
FIXTURE = {
    "projects": [{"id": "demo", "name": "演示项目"}],
    "models": {"demo": [{"id": "m-tank", "name": "油罐"}]},
    "nodes": {"demo": [{"id": "T01", "name": "1号罐", "modelId": "m-tank"},
                       {"id": "T02", "name": "2号罐", "modelId": "m-tank"}]},
}


def test_refresh_converts_with_the_newest_of_duplicate_documents(tmp_path, service):
    s = Stack(tmp_path, fixture=FIXTURE)
    try:
        s.seed_tokens()
        guan = pymongo.MongoClient(s.mongo.uri, serverSelectionTimeoutMS=10000)["demo"]["guan"]
        for tank, (win_id, win_time), (lose_id, lose_time) in DUPLICATES:
            for _id, when, rows in ((win_id, win_time, WINNER_ROWS), (lose_id, lose_time, LOSER_ROWS)):
                guan.insert_one({"_id": _id, "guanBianHao": tank, "guanDatas": rows, "type": "cm",
                                 "userId": "u1", "userName": "测试", "uploadTime": when})
        svc = start_instance(s, service, "a", s.http_port)
        watch = MqttWatch(s.mosquitto.port, "data/demo/+")
        try:
            for tank, _, _ in DUPLICATES:
                watch.publish("data/demo/" + tank, '{"id":"%s","fields":{"YW":1235},"time":1}' % tank)
            got = {m["id"]: m["fields"]["TJ"] for m in watch.wait_converted(len(DUPLICATES))}
            assert got == {"T01": 5050, "T02": 5050}
        finally:
            watch.close()
        # Several refreshes later the duplicates were still reported once per tank.
        time.sleep(3)
        err = svc.stderr()
        assert err.count("罐编号[T01]在项目[demo]" + DUPLICATE) == 1, err[-4000:]
        assert err.count("罐编号[T02]在项目[demo]" + DUPLICATE) == 1, err[-4000:]
    finally:
        s.stop()
