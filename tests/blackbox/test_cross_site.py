"""Uploads that a page of another site makes a visitor's browser send are refused, and so is every
browser request by a host name the operator never listed (DNS rebinding); programs and the
service's own page are served as before. The built binary against real servers."""
import pymongo
import pytest
import requests

from conftest import DEMO_TABLE_CSV, Stack

# name, extra request headers (Host is the service's own "127.0.0.1:PORT"), refused
CASES = [
    ("no browser headers", {}, False),
    ("own page", {"Origin": "http://{host}", "Sec-Fetch-Site": "same-origin"}, False),
    ("another site", {"Origin": "http://attacker.example", "Sec-Fetch-Site": "cross-site"}, True),
    ("another site without fetch metadata", {"Origin": "http://attacker.example"}, True),
    ("cross-site without origin", {"Sec-Fetch-Site": "cross-site"}, True),
]


# name, Host ({port}: the service's port), extra request headers, refused. The service lists
# "Kesto.Test" in HTTP.AllowedHosts.
HOST_CASES = [
    ("rebinding site", "evil.test:{port}", {"Origin": "http://evil.test:{port}"}, True),
    ("rebinding site, fetch metadata only", "evil.test:{port}",
     {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"}, True),
    ("IPv4 address", "127.0.0.1:{port}", {"Origin": "http://127.0.0.1:{port}", "Sec-Fetch-Site": "same-origin"},
     False),
    ("IPv6 address", "[::1]:{port}", {"Origin": "http://[::1]:{port}"}, False),
    ("localhost", "localhost:{port}", {"Origin": "http://localhost:{port}", "Sec-Fetch-Site": "same-origin"}, False),
    ("listed host", "kesto.TEST:{port}", {"Origin": "http://kesto.test:{port}"}, False),
    ("no browser headers (curl)", "evil.test:{port}", {}, False),
]
REBINDING = {"Host": "evil.test:{port}", "Origin": "http://evil.test:{port}", "Sec-Fetch-Site": "same-origin"}


def post(stack, path, tank, headers):
    host = "127.0.0.1:%d" % stack.http_port
    headers = {k: v.format(host=host, port=stack.http_port) for k, v in headers.items()}
    headers["x-request-project"] = "demo"
    return requests.post(
        "http://%s/kesto-server/tankCapacity/%s?x-request-project=demo" % (host, path), headers=headers,
        data={"tankNumber": tank, "type": "cm", "density": "0.85", "measureTime": "2024-01-05 08:30:00"},
        files={"tankCapacity": ("table.csv", DEMO_TABLE_CSV.encode(), "text/csv")}, timeout=30)


@pytest.fixture
def running(tmp_path, service):
    stack = Stack(tmp_path)
    try:
        stack.seed_tokens()
        svc = service(["-c", stack.config(ActivateOnUpload=True, HTTP__AllowedHosts=["Kesto.Test"])])
        assert svc.wait_for("项目[demo]的开始接收实时数据......", timeout=90), svc.stderr()
        yield stack, svc
    finally:
        stack.stop()


def test_cross_site_uploads(running):
    stack, svc = running
    db = pymongo.MongoClient(stack.mongo.uri)["demo"]["guan"]
    for i, (name, headers, refused) in enumerate(CASES):
        tank = "X%d" % i
        r = post(stack, "upload", tank, headers)
        if refused:
            assert r.status_code == 403, name
            assert r.json() == {"code": 403, "message": "跨站请求被拒绝"}, name
            assert db.count_documents({"guanBianHao": tank}) == 0, name
        else:
            assert (r.status_code, r.json()) == (200, {"status": "OK"}), name
            assert db.count_documents({"guanBianHao": tank}) == 1, name
    assert svc.stderr().count("拒绝跨站请求: POST /kesto-server/tankCapacity/upload") == 3
    # Reading stays open to every origin (the page of another site can read nothing it could
    # not already fetch; CORS decides what its script sees).
    r = requests.get("http://127.0.0.1:%d/kesto-server/tankCapacity/X0?x-request-project=demo" % stack.http_port,
                     headers={"Origin": "http://attacker.example", "Sec-Fetch-Site": "cross-site"}, timeout=10)
    assert r.status_code == 200


def test_front_end_allowed_by_cors(tmp_path, service):
    stack = Stack(tmp_path)
    try:
        stack.seed_tokens()
        svc = service(["-c", stack.config(CORS={"Enable": True, "AllowOrigins": ["https://ops.example"],
                                                "AllowMethods": ["GET", "POST"]})])
        assert svc.wait_for("项目[demo]的开始接收实时数据......", timeout=90), svc.stderr()
        ok = post(stack, "upload", "F1", {"Origin": "https://ops.example", "Sec-Fetch-Site": "cross-site"})
        assert (ok.status_code, ok.json()) == (200, {"status": "OK"})
        bad = post(stack, "upload", "F2", {"Origin": "https://other.example", "Sec-Fetch-Site": "cross-site"})
        assert bad.status_code == 403
    finally:
        stack.stop()


def get_table(stack, tank, headers):
    headers = {k: v.format(port=stack.http_port) for k, v in headers.items()}
    return requests.get("http://127.0.0.1:%d/kesto-server/tankCapacity/%s?x-request-project=demo"
                        % (stack.http_port, tank), headers=headers, timeout=10)


def test_browser_requests_by_unlisted_host_names(running, service):
    stack, svc = running
    db = pymongo.MongoClient(stack.mongo.uri)["demo"]["guan"]
    r = post(stack, "upload", "R", {})
    assert (r.status_code, r.json()) == (200, {"status": "OK"})
    assert db.count_documents({"guanBianHao": "R"}) == 1
    for i, (name, host, extra, refused) in enumerate(HOST_CASES):
        headers = dict(extra, Host=host)
        tank = "H%d" % i
        up = post(stack, "upload", tank, headers)
        read = get_table(stack, "R", headers)
        if refused:
            for r in (up, read):
                assert (r.status_code, r.json()) == (403, {"code": 403, "message": "跨站请求被拒绝"}), name
            assert db.count_documents({"guanBianHao": tank}) == 0, name
        else:
            assert (up.status_code, up.json()) == (200, {"status": "OK"}), name
            assert db.count_documents({"guanBianHao": tank}) == 1, name
            assert read.status_code == 200, name
    first = "拒绝未列入 HTTP.AllowedHosts 的主机名: POST /kesto-server/tankCapacity/upload Host[evil.test:%d] " \
            "Origin[http://evil.test:%d] (自上条记录起共拒绝 1 次)" % (stack.http_port, stack.http_port)
    assert first in svc.stderr()

    # "*" turns the check off.
    svc.stop()
    star = service(["-c", stack.config(ActivateOnUpload=True, HTTP__AllowedHosts=["*"])], name="star")
    assert star.wait_for("项目[demo]的开始接收实时数据......", timeout=90), star.stderr()
    up = post(stack, "upload", "S1", REBINDING)
    assert (up.status_code, up.json()) == (200, {"status": "OK"})
    assert db.count_documents({"guanBianHao": "S1"}) == 1
    assert get_table(stack, "R", REBINDING).status_code == 200
    assert "拒绝未列入 HTTP.AllowedHosts" not in star.stderr()
