"""Capacity table versions: a replaced table is kept whole in "guan_history" before the
replacement, can be listed, read and restored through the upload's store path, survives a
process killed between the copy and the replacement, is bounded per tank by Mongo.HistoryLimit,
and the current table downloads as CSV that uploads back to the very same doubles."""
import datetime
import glob
import shutil
import threading
import time

import bson
import pymongo
import requests

from conftest import MqttWatch, wait_until
from servers import free_port
from mongo_proxy import FORWARD, HOLD, MongoProxy

STARTED = "项目[demo]的开始接收实时数据......"
TABLE_A = "高度,容积\n123,5000\n124,5100\n"   # level 1235 mm → TJ 5050
TABLE_B = "高度,容积\n123,6000\n124,6100\n"   # level 1235 mm → TJ 6050
READING = '{"id":"T01","fields":{"YW":1235},"time":1}'


def base(port):
    return "http://127.0.0.1:%d/kesto-server/tankCapacity" % port


def upload(port, tank, csv_text, user="u1", name="测试", unit="cm", density="0.85",
           time_text="2024-01-05 08:30:00"):
    r = requests.post(base(port) + "/upload", headers={"x-request-project": "demo"},
                      data={"tankNumber": tank, "type": unit, "density": density, "measureTime": time_text,
                            "userId": user, "userName": name},
                      files={"tankCapacity": ("table.csv", csv_text.encode(), "text/csv")}, timeout=60)
    assert r.status_code == 200, r.text
    return r


def get(port, path, **params):
    return requests.get(base(port) + path, headers={"x-request-project": "demo"}, params=params, timeout=30)


def versions(port, tank):
    r = get(port, "/%s/versions" % tank)
    assert r.status_code == 200, r.text
    return r.json()


def start(stack, service, **overrides):
    stack.seed_tokens()
    svc = service(["-c", stack.config(**overrides)])
    assert svc.wait_for(STARTED, 90), svc.stderr()
    return svc


def raw_guan(db):
    """The collection "guan" read as the stored bytes."""
    from bson.codec_options import CodecOptions
    from bson.raw_bson import RawBSONDocument
    return db.get_collection("guan", codec_options=CodecOptions(document_class=RawBSONDocument))


def store(stack):
    return pymongo.MongoClient(stack.mongo.uri, serverSelectionTimeoutMS=10000)["demo"]


def test_upload_twice_then_restore_keeps_both_tables_and_restored_table_is_live(stack, service):
    svc = start(stack, service, ActivateOnUpload=True)
    watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
    try:
        db = store(stack)
        upload(stack.http_port, "T01", TABLE_A, user="u1", name="张三")
        first_raw = db.guan.find_one({"guanBianHao": "T01"})
        first_bytes = raw_guan(db).find_one({"guanBianHao": "T01"}).raw
        upload(stack.http_port, "T01", TABLE_B, user="u2", name="李四", time_text="2024-02-01 09:00:00")

        # One version: the first table whole, as it was stored, and who replaced it.
        listed = versions(stack.http_port, "T01")
        assert len(listed["versions"]) == 1 and not listed["more"]
        v = listed["versions"][0]
        assert (v["rows"], v["heightMin"], v["heightMax"], v["userId"], v["userName"]) == (2, 123, 124, "u1", "张三")
        assert v["replacedBy"]["action"] == "upload"
        assert (v["replacedBy"]["userId"], v["replacedBy"]["userName"]) == ("u2", "李四")
        assert v["replacedBy"]["clientAddress"] == "127.0.0.1"
        assert v["current"] is False
        copies = list(db.guan_history.find())
        assert len(copies) == 1 and bytes(copies[0]["table"]) == first_bytes
        one = get(stack.http_port, "/T01/versions/" + v["id"])
        assert one.status_code == 200, one.text
        assert one.json()["rows"] == [[123, 5000, 0.85], [124, 5100, 0.85]]
        assert one.json()["versionId"] == v["id"]

        # Restore by another user: the current table is the first again (same document id),
        # live at once, and the history holds both tables.
        r = requests.post(base(stack.http_port) + "/T01/versions/%s/restore" % v["id"],
                          headers={"x-request-project": "demo"}, data={"userId": "u3", "userName": "王五"},
                          timeout=60)
        assert r.status_code == 200 and r.json() == {"status": "OK"}, r.text
        assert raw_guan(db).find_one({"guanBianHao": "T01"}).raw == first_bytes
        listed = versions(stack.http_port, "T01")["versions"]
        assert [x["userId"] for x in listed] == ["u2", "u1"]
        assert listed[0]["replacedBy"]["action"] == "restore"
        assert listed[0]["replacedBy"]["restoredVersion"] == v["id"]
        assert listed[0]["replacedBy"]["userName"] == "王五"
        # The first table's copy is now byte for byte the current table again.
        assert [x["current"] for x in listed] == [False, True]
        assert db.guan_history.count_documents({}) == 2
        conv = get(stack.http_port, "/T01/convert", level="1235").json()
        assert conv["converted"] and conv["TJ"] == 5050, conv
        watch.publish("data/demo/T01", READING)
        assert wait_until(lambda: watch.converted(), 30), svc.stderr()
        assert watch.converted()[0]["fields"]["TJ"] == 5050

        # Unknown versions and wrong methods.
        assert get(stack.http_port, "/T01/versions/0123456789abcdef01234567").status_code == 404
        assert get(stack.http_port, "/T01/versions/zz").status_code == 404
        r = requests.post(base(stack.http_port) + "/T01/versions/0123456789abcdef01234567/restore",
                          headers={"x-request-project": "demo"}, timeout=30)
        assert r.status_code == 404 and "未找到罐编号为[T01]的罐容表版本" in r.json()["message"]
        assert get(stack.http_port, "/T01/versions/%s/restore" % v["id"]).status_code == 405
        # Another tank never sees T01's versions.
        assert get(stack.http_port, "/T02/versions").status_code == 404
    finally:
        watch.close()


# ---------------------------------------------------------------------------------------------
# A store connection that stops forwarding the service's messages once a copy into
# "guan_history" has been acknowledged: the replacement that follows never reaches the store.

class HoldAfterHistoryCopy:
    def __init__(self, upstream_port):
        self.armed = False
        self.copied = threading.Event()
        self.held = []            # (name, collection) of messages not forwarded
        self.held_update = threading.Event()
        self.proxy = MongoProxy(upstream_port, self._policy, self._after)
        self.port = self.proxy.port

    def _policy(self, name, coll, body):
        if not (self.armed and self.copied.is_set()):
            return FORWARD
        self.held.append((name, coll))
        if name == "update" and coll == "guan":
            self.held_update.set()
        return HOLD  # never forwarded

    def _after(self, name, coll, body):
        if self.armed and name == "insert" and coll == "guan_history":
            # Holding starts with the next message: the service sends its replacement only
            # after this copy's answer has arrived.
            self.copied.set()

    def close(self):
        self.proxy.close()


def test_killed_between_history_copy_and_replacement_loses_neither_table(stack, service, tmp_path):
    proxy = HoldAfterHistoryCopy(stack.mongo.port)
    try:
        svc = start(stack, service, Mongo={"Addr": "mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=3000" % proxy.port,
                                           "DBName": "kesto", "PoolSize": 20, "HeartbeatInterval": 10,
                                           "MaxConnIdleTime": 60})
        upload(stack.http_port, "T01", TABLE_A)
        db = store(stack)
        first_raw = db.guan.find_one({"guanBianHao": "T01"})

        proxy.armed = True
        def replace():
            try:
                requests.post(base(stack.http_port) + "/upload", headers={"x-request-project": "demo"},
                              data={"tankNumber": "T01", "type": "cm", "density": "0.85",
                                    "measureTime": "2024-02-01 09:00:00"},
                              files={"tankCapacity": ("t.csv", TABLE_B.encode(), "text/csv")}, timeout=60)
            except requests.ConnectionError:
                pass  # the service is killed before it answers

        threading.Thread(target=replace, daemon=True).start()
        assert proxy.held_update.wait(30), (proxy.held, svc.stderr())
        svc.proc.kill()  # SIGKILL while the replacement is on its way
        svc.proc.wait()

        # The old table is still the current one, its copy is in the history.
        assert db.guan.find_one({"guanBianHao": "T01"}) == first_raw
        copies = list(db.guan_history.find())
        assert len(copies) == 1 and bson.decode(copies[0]["table"]) == first_raw
    finally:
        proxy.close()

    # Restarted (straight to the store): the leftover copy is listed and marked as the current
    # table; the next upload replaces the table as usual.
    svc = start(stack, service)
    listed = versions(stack.http_port, "T01")["versions"]
    assert len(listed) == 1 and listed[0]["current"] is True
    # The killed process's turn of the tank would run out with its lease (60 s).
    assert stack.redis.client().delete("kesto:lock:guan:demo:T01") == 1
    upload(stack.http_port, "T01", TABLE_B)
    listed = versions(stack.http_port, "T01")["versions"]
    assert [x["current"] for x in listed] == [False, False]
    assert get(stack.http_port, "/T01").json()["rows"] == [[123, 6000, 0.85], [124, 6100, 0.85]]


def test_bounded_history_keeps_the_newest_versions(stack, service):
    start(stack, service, Mongo={"Addr": stack.mongo.uri + "?serverSelectionTimeoutMS=3000", "DBName": "kesto",
                                 "PoolSize": 20, "HeartbeatInterval": 10, "MaxConnIdleTime": 60,
                                 "HistoryLimit": 2})
    for k in range(1, 6):  # tables 1 … 5; tables 1 … 4 are replaced
        upload(stack.http_port, "T01", "h,v\n%d,1000\n" % k)
    upload(stack.http_port, "T09", TABLE_A)
    upload(stack.http_port, "T09", TABLE_B)
    listed = versions(stack.http_port, "T01")["versions"]
    assert [x["heightMin"] for x in listed] == [4, 3]
    db = store(stack)
    assert db.guan_history.count_documents({"guanBianHao": "T01"}) == 2
    # Another tank's history is not touched by T01's bound.
    assert db.guan_history.count_documents({"guanBianHao": "T09"}) == 1


AWKWARD = [1e-7, 0.1 + 0.2, 1.2345678901234568e20, 5e-324, 1.7976931348623157e308, -2.5, 123456789.12345679,
           2 ** 53 + 2, 1e16, 1e15, 100.0, 0.0]


def test_csv_download_uploads_back_to_the_same_doubles(stack, service):
    start(stack, service)
    rows = "h,v\n" + "".join("%r,%r\n" % (AWKWARD[i], AWKWARD[-1 - i]) for i in range(len(AWKWARD)))
    upload(stack.http_port, "T01", rows, unit="mm")
    db = store(stack)
    stored = db.guan.find_one({"guanBianHao": "T01"})["guanDatas"]
    assert [(r["yeweiGaodu"], r["guanTiJi"]) for r in stored] == [(AWKWARD[i], AWKWARD[-1 - i])
                                                                   for i in range(len(AWKWARD))]

    r = get(stack.http_port, "/T01", format="csv")
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"].startswith("text/csv")
    assert 'filename="T01.csv"' in r.headers["Content-Disposition"]
    csv_text = r.content.decode("utf-8")
    lines = csv_text.splitlines()
    assert [tuple(float(x) for x in line.split(",")) for line in lines[1:]] == \
        [(r["yeweiGaodu"], r["guanTiJi"]) for r in stored]

    # Download → upload → download is byte-exact, and the stored doubles are the same.
    upload(stack.http_port, "T01", csv_text, unit="mm")
    again = get(stack.http_port, "/T01", format="csv")
    assert again.content == r.content
    assert db.guan.find_one({"guanBianHao": "T01"})["guanDatas"] == stored
    assert get(stack.http_port, "/T404", format="csv").status_code == 404


# ---------------------------------------------------------------------------------------------
# Two instances sharing the store, one with its clock 10 minutes behind (libfaketime from
# Debian's faketime package, preloaded into that instance only).

def faketime_env(offset):
    libs = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
    assert libs, "libfaketime is missing: install Debian's faketime (scripts/install-deps.sh)"
    # Only the wall clock is shifted: the waits and deadlines run on the monotonic clock.
    return {"LD_PRELOAD": libs[0], "FAKETIME": offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def start_instance(stack, service, name, port, env=None, **overrides):
    path = stack.config(HTTP__Port=port, **overrides)
    own = path.replace("kesto.json", name + ".json")
    shutil.copy(path, own)
    svc = service(["-c", own], env=env, name=name)
    assert svc.wait_for(STARTED, 90), svc.stderr()
    return svc


def test_bound_keeps_the_table_just_replaced_by_an_instance_whose_clock_is_behind(stack, service):
    stack.seed_tokens()
    mongo = {"Addr": stack.mongo.uri + "?serverSelectionTimeoutMS=3000", "DBName": "kesto", "PoolSize": 20,
             "HeartbeatInterval": 10, "MaxConnIdleTime": 60, "HistoryLimit": 1}
    port_a, port_b = stack.http_port, free_port()
    start_instance(stack, service, "a", port_a, Mongo=mongo)
    b = start_instance(stack, service, "b", port_b, env=faketime_env("-10m"), Mongo=mongo)
    db = store(stack)
    # A version written before versions were numbered, dated in the future: it still sorts
    # before every numbered one and goes at the first bound.
    db.guan_history.insert_one({"guanBianHao": "T02", "replacedAt": datetime.datetime.now(datetime.timezone.utc)
                                + datetime.timedelta(days=1), "action": "upload", "tableHash": "", "rows": 0})

    for port, height in ((port_a, 1), (port_a, 2), (port_b, 3)):  # v1, v2 by A; v3 by B
        upload(port, "T01", "h,v\n%d,1000\n" % height)
        upload(port, "T02", "h,v\n%d,1000\n" % height)

    for tank in ("T01", "T02"):
        # v3 replaced v2: v2 is the version kept, in the store and in the list.
        kept = list(db.guan_history.find({"guanBianHao": tank}))
        assert [bson.decode(k["table"])["guanDatas"][0]["yeweiGaodu"] for k in kept] == [2], (tank, kept)
        assert [x["heightMin"] for x in versions(port_a, tank)["versions"]] == [2]
        assert [x["heightMin"] for x in versions(port_b, tank)["versions"]] == [2]
    # A version the store holds at the top of the numbering, dated in the future: the copy just
    # written shares its number (never stepped past) and sorts after it, yet the bound keeps it.
    db.guan_history.insert_one({"guanBianHao": "T03", "seq": bson.int64.Int64(2**63 - 1), "replacedAt":
                                datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1),
                                "action": "upload", "tableHash": "", "rows": 0})
    upload(port_a, "T03", "h,v\n1,1000\n")
    upload(port_a, "T03", "h,v\n2,1000\n")
    kept = [bson.decode(k["table"])["guanDatas"][0]["yeweiGaodu"]
            for k in db.guan_history.find({"guanBianHao": "T03"}) if "table" in k]
    assert kept == [1], kept
    # B's clock was behind indeed: its copy is dated about 10 minutes ago.
    replaced_at = db.guan_history.find_one({"guanBianHao": "T01"})["replacedAt"]
    behind = time.time() - replaced_at.replace(tzinfo=datetime.timezone.utc).timestamp()
    assert 500 < behind < 700, (behind, b.stderr()[-2000:])
