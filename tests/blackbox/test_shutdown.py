"""Stopping the service while a refresh job waits on the platform: the run ends on live objects
before the clients it uses close, and the process exits cleanly.

KESTO_ASAN_BIN, when set, names a build of the service with AddressSanitizer; the test then runs
that binary, so that a run touching released memory ends the process with a report."""
import os
import signal
import time

import requests

from conftest import Service, wait_until

ASAN_BIN = os.environ.get("KESTO_ASAN_BIN", "")
STARTED = "项目[demo]的开始接收实时数据......"
# The platform's answer to the tank-model query comes this long after the query; the stop is
# sent so that the answer arrives while the process is shutting down.
DELAY = 3.0
ANSWER_AFTER_STOP = 0.6


def test_stop_while_a_node_refresh_waits_on_the_platform(stack, tmp_path):
    stack.seed_tokens()
    env = {"KESTO_REFRESH_EVERY_SECONDS": "1", "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1"}
    svc = Service(tmp_path, ["-c", stack.config()], env=env, binary=ASAN_BIN or None)
    try:
        assert svc.wait_for(STARTED, 120), svc.stderr()
        ready = "http://127.0.0.1:%d/kesto-server/readyz" % stack.http_port
        assert wait_until(lambda: requests.get(ready, timeout=5).status_code == 200, 30), svc.stderr()

        # The next node refresh waits on the platform; stop the service shortly before the answer.
        stack.sim.mode("core/model", delay=DELAY)
        asked = len(stack.sim.requests("core/model"))
        assert wait_until(lambda: len(stack.sim.requests("core/model")) > asked, 30)
        since = stack.sim.requests("core/model")[-1]["time"]
        time.sleep(max(0.0, since + DELAY - ANSWER_AFTER_STOP - time.time()))
        svc.signal(signal.SIGTERM)
        status = svc.wait(timeout=90)
    finally:
        svc.stop()

    err = svc.stderr()
    assert "AddressSanitizer" not in err, err[-8000:]
    assert status == 0, err[-8000:]
    # The run that was waiting ended before the exit record, with the platform's answer (the
    # node query that follows still found its clients open).
    stopping = err.index("接收到信号[terminated]")
    exited = err.index("服务退出")
    assert "查询油罐: [" in err[stopping:exited], err[stopping:]
