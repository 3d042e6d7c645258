"""Process-level behaviour of the built binary: command line, exit statuses, signals."""
import json
import signal
import subprocess
import time

import pytest

from conftest import BIN, run

MINIMAL_CONFIG = """
RunMode: release
HTTP:
  Host: 127.0.0.1
  Port: 0
Log:
  Level: 4
  Format: text
  Output: stderr
"""


def wait_file_has(path, text, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return True
        time.sleep(0.05)
    return False


def write_config(tmp_path, text=MINIMAL_CONFIG, name="app.yaml"):
    conf_dir = tmp_path / "conf"
    conf_dir.mkdir(exist_ok=True)
    path = conf_dir / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize(
    "args,status,stdout_has,stderr_has",
    [
        (["--version"], 0, "kesto-server version v3.0.5\n", None),
        (["-v"], 0, "kesto-server version v3.0.5\n", None),
        (["-h"], 0, "配置文件(.json,.yaml,.toml)", None),
        (["--help"], 0, "Quorvel军油业务服务", None),
        ([], 1, "GLOBAL OPTIONS", 'Required flag \\"conf\\" not set'),
        (["-x"], 1, "Incorrect Usage. flag provided but not defined: -x", "flag provided but not defined"),
        (["-c"], 1, "Incorrect Usage.", "flag needs an argument"),
    ],
)
def test_command_line(args, status, stdout_has, stderr_has):
    r = run(args)
    assert r.returncode == status, r
    out = r.stdout.decode()
    err = r.stderr.decode()
    assert stdout_has in out
    if stderr_has:
        assert stderr_has in err
        assert "level=error" in err and "tag=__main__" in err and "version=v3.0.5" in err
    if status == 0:
        assert err == ""


@pytest.mark.parametrize(
    "name,text",
    [
        ("missing.yaml", None),
        ("bad.yaml", "HTTP: [unclosed\n"),
        ("bad.json", '{"HTTP": {"Port": "eighty"}}'),
        ("empty.toml", "[HTTP\n"),
    ],
)
def test_bad_configuration_is_fatal(tmp_path, name, text):
    path = str(tmp_path / "conf" / name)
    if text is not None:
        path = write_config(tmp_path, text, name)
    else:
        (tmp_path / "conf").mkdir(exist_ok=True)
    r = run(["-c", path])
    assert r.returncode == 1
    err = r.stderr.decode()
    assert ("Fatal error config file: " in err) or ("unable to decode into struct: " in err), err
    assert "服务启动" not in err


QUIET_LOG = {"Level": 4, "Format": "text", "Output": "stderr"}


def test_hangup_keeps_running_and_interrupt_stops(stack, service):
    s = service(["--conf", stack.config(Log=QUIET_LOG)])
    assert s.wait_for("服务启动，运行模式：release，版本号：v3.0.5，进程号：%d" % s.proc.pid), s.stderr()
    s.signal(signal.SIGHUP)
    assert s.wait_for("接收到信号[hangup]"), s.stderr()
    time.sleep(0.3)
    assert s.proc.poll() is None, "hang-up must not stop the service"
    started = time.time()
    s.signal(signal.SIGINT)
    assert s.wait(timeout=10) == 0
    elapsed = time.time() - started
    err = s.stderr()
    assert "接收到信号[interrupt]" in err
    assert "服务退出" in err
    assert elapsed >= 0.9, "the exit record is followed by a one-second pause"
    for line in err.splitlines():
        if any(t in line for t in ("服务启动", "接收到信号", "服务退出", "HTTP server is running")):
            assert "version=v3.0.5" in line and "tag=__main__" in line, line


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"), (signal.SIGQUIT, "quit")])
def test_stop_signals(stack, service, sig, name):
    s = service(["-conf=" + stack.config(Log=QUIET_LOG)])
    assert s.wait_for("HTTP server is running at"), s.stderr()
    s.signal(sig)
    assert s.wait(timeout=10) == 0
    assert "接收到信号[%s]" % name in s.stderr()


def test_log_to_file_keeps_start_record_on_stderr(tmp_path, stack, service):
    log_file = tmp_path / "logs" / "app.log"
    s = service(["-c", stack.config(Log={"Level": 4, "Format": "json", "Output": "file", "OutputFile": str(log_file)})])
    assert s.wait_for("服务启动")
    assert wait_file_has(log_file, "HTTP server is running at"), s.stderr()
    s.signal(signal.SIGTERM)
    assert s.wait(timeout=10) == 0
    assert "服务启动" in s.stderr()
    assert "服务退出" not in s.stderr()
    records = [json.loads(l) for l in log_file.read_text().splitlines() if l.strip()]
    assert any(r["msg"] == "服务退出" and r["tag"] == "__main__" and r["version"] == "v3.0.5" for r in records)


def test_failed_logging_setup_exits_1(tmp_path):
    conf = MINIMAL_CONFIG.replace(
        "Output: stderr", "Output: file\n  OutputFile: %s\n  MaxAge: 10080\n  RotationCount: 7" % (tmp_path / "x.log"))
    r = run(["-c", write_config(tmp_path, conf)])
    assert r.returncode == 1
    assert "options MaxAge and RotationCount cannot be both set" in r.stderr.decode()


def test_config_printed_with_masked_secrets(tmp_path):
    conf = MINIMAL_CONFIG + """
PrintConfig: true
Redis:
  Password: s3cret-redis
Mongo:
  Addr: mongodb://user:s3cret-mongo@127.0.0.1:27017
"""
    conf = conf.replace("Level: 4", "Level: 4\n  Output: file\n  OutputFile: %s" % (tmp_path / "l.log"))
    conf = conf.replace("  Output: stderr\n", "")
    p = subprocess.Popen([BIN, "-c", write_config(tmp_path, conf)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    time.sleep(1.0)
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=10)
    text = out.decode()
    assert "s3cret" not in text and "s3cret" not in err.decode()
    printed = json.loads(text[text.index("{"):text.rindex("}") + 1])
    assert printed["RunMode"] == "release"
    assert printed["Redis"]["Password"] not in ("", "s3cret-redis")
    assert "user:" in printed["Mongo"]["Addr"] and "@127.0.0.1:27017" in printed["Mongo"]["Addr"]
