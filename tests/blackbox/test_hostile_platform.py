"""The built binary against a platform that answers badly: answers nested without bound, null
lists (the platform's encoder writes an empty list as null), error answers of many megabytes.
Real mosquitto, Redis and FerretDB; the platform simulator serves the hostile answers."""

import pytest
import requests

from conftest import MqttWatch, READING, wait_until

REFRESH_ENV = {"KESTO_REFRESH_EVERY_SECONDS": "1"}
STARTED = "项目[demo]的开始接收实时数据......"
NODE_ERROR = "查询油罐错误: "
BIG = 8 << 20


def ready(port):
    r = requests.get("http://127.0.0.1:%d/kesto-server/readyz" % port, timeout=10)
    return r.status_code


def lines_with(text, marker):
    return [line for line in text.splitlines() if marker in line]


def wait_asked(stack, svc, path, count):
    """Waits until the simulator has been asked `path` `count` times in all; fails at once,
    naming the exit status, when the process ends first."""
    wait_until(lambda: svc.proc.poll() is not None or len(stack.sim.requests(path)) >= count, 60)
    assert svc.proc.poll() is None, "the process ended with status %s" % svc.proc.poll()
    assert len(stack.sim.requests(path)) >= count


def start_converting(stack, service):
    """The service with the demo table uploaded and live; returns (service, watch)."""
    stack.seed_tokens()
    svc = service(["-c", stack.config()], env=REFRESH_ENV)
    assert svc.wait_for(STARTED, timeout=90), svc.stderr()[-3000:]
    assert stack.upload("demo", "T01") == (200, {"status": "OK"})
    assert svc.wait_for("查询解析罐容数据:{Id:", timeout=30), svc.stderr()[-3000:]
    watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
    watch.publish("data/demo/T01", READING)
    assert watch.wait_converted(1), svc.stderr()[-3000:]
    return svc, watch


def still_serving(stack, svc, watch):
    """Up, ready, and converting from what its caches held before the bad answers."""
    assert svc.proc.poll() is None, "the process ended: %s" % svc.stderr()[-3000:]
    assert ready(stack.http_port) == 200
    before = len(watch.converted())
    watch.publish("data/demo/T01", READING)
    assert len(watch.wait_converted(before + 1)) == before + 1, svc.stderr()[-3000:]
    assert svc.proc.poll() is None


# name, path, simulator mode, record expected in the new output, texts that must not appear in it
WHILE_RUNNING = [
    ("parents nested 100000 levels", "core/node", {"nested_parents": 100000},
     NODE_ERROR, ["json: nesting deeper than 128 levels"], []),
    ("parents nested over the record limit", "core/node", {"nested_parents": 33},
     NODE_ERROR, ["nested deeper than 32 levels"], []),
    ("null node list", "core/node", {"body": "null"},
     "查询油罐: []", [], [NODE_ERROR]),
    ("null model list", "core/model", {"body": "null"},
     "查询油罐模型id为空,未查询到相关数据", [], ["查询油罐模型错误", "type must be"]),
    ("500 with an 8 MiB body", "core/node", {"status": 500, "pad": BIG},
     NODE_ERROR, ["(%d bytes)" % (BIG + len('{"code": 500, "message": ""}'))], []),
]


@pytest.mark.parametrize("name,path,mode,record,record_has,absent", WHILE_RUNNING,
                         ids=[c[0] for c in WHILE_RUNNING])
def test_hostile_answer_while_running(stack, service, name, path, mode, record, record_has, absent):
    svc, watch = start_converting(stack, service)
    try:
        seen = len(svc.stderr())
        asked = len(stack.sim.requests(path))
        stack.sim.mode(path, **mode)
        # Two refreshes with the bad answer, so that the service has lived through one whole.
        wait_asked(stack, svc, path, asked + 2)
        assert wait_until(lambda: lines_with(svc.stderr()[seen:], record), 60), svc.stderr()[-3000:]
        wait_asked(stack, svc, path, asked + 3)
        still_serving(stack, svc, watch)

        new = svc.stderr()[seen:]
        records = lines_with(new, record)
        for text in record_has:
            assert all(text in line for line in records), records[0][:3000]
        for text in absent:
            assert text not in new, new[:3000]
        # Every record stays small whatever the platform sent.
        longest = max(len(line.encode()) for line in new.splitlines())
        assert longest < 16 << 10, "a record of %d bytes" % longest
    finally:
        watch.close()


# name, path, simulator mode, record that shows the start went on
AT_START = [
    ("null project list", "spm/project", {"body": "null"}, "项目[default]的开始接收实时数据......"),
    ("parents nested 100000 levels", "core/node", {"nested_parents": 100000}, STARTED),
]


@pytest.mark.parametrize("name,path,mode,record", AT_START, ids=[c[0] for c in AT_START])
def test_hostile_answer_at_start(stack, service, name, path, mode, record):
    stack.seed_tokens(projects=("demo", "default"))
    stack.sim.mode(path, **mode)
    svc = service(["-c", stack.config()], env=REFRESH_ENV)
    assert svc.wait_for(record, timeout=90), svc.stderr()[-3000:]
    # Some refreshes later the process is still up and ready.
    wait_asked(stack, svc, "core/model", len(stack.sim.requests("core/model")) + 2)
    assert wait_until(lambda: ready(stack.http_port) == 200, 30)
    err = svc.stderr()
    if path == "spm/project":
        # Read as the empty list: the default project, no error about the project list.
        assert "查询项目状态" not in err, err[-3000:]
        assert "项目[demo]" not in err
    else:
        assert "json: nesting deeper than 128 levels" in "".join(lines_with(err, NODE_ERROR)), err[-3000:]
