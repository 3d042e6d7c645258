"""Real servers on free loopback ports for the black-box tests, and the platform simulator.

Each starter raises when its server cannot start (the test then fails) and stops only the
processes it started, by pid.
"""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port, free_ports, start_on_free_port  # noqa: E402,F401 (free_port: for the tests)

ROOT = os.environ.get("KESTO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIM = os.path.join(ROOT, "tools", "platform-sim", "platform_sim.py")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Proc:
    """One child process with its output in a file."""

    def __init__(self, argv, log_path, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.log_path = log_path
        self.log_file = open(log_path, "ab")
        self.p = subprocess.Popen(argv, stdout=self.log_file, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, env=full_env, cwd=cwd)

    @property
    def pid(self):
        return self.p.pid

    def running(self):
        return self.p.poll() is None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_port(self, port, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if port_open(port):
                return
            if not self.running():
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("%s did not open port %d:\n%s" % (self.p.args[0], port, self.log()))

    def kill(self):
        if self.running():
            self.p.send_signal(signal.SIGKILL)
            self.p.wait()

    def stop(self, timeout=10):
        if self.running():
            self.p.terminate()
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log_file.close()


def listening(argv_for, log_path):
    """A start function for start_on_free_port: runs argv_for(port) and waits for the port;
    returns (port, Proc)."""
    def start(port):
        proc = Proc(argv_for(port), log_path)
        proc.wait_port(port)
        return port, proc
    return start


class Mosquitto:
    def __init__(self, workdir):
        self.port, self.proc = start_on_free_port(listening(
            lambda port: ["mosquitto", "-v", "-p", str(port)], os.path.join(workdir, "mosquitto.log")))

    def stop(self):
        self.proc.stop()


class PersistentMosquitto:
    """mosquitto with persistence and no per-client queue limit, restartable on the same port."""

    def __init__(self, workdir):
        self.port = free_port()
        # Not below the test folder: the broker may drop its privileges to "mosquitto", which
        # must reach its folder.
        self.dir = tempfile.mkdtemp(prefix="kesto-bb-mosquitto-")
        os.chmod(self.dir, 0o777)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
            f.write("persistence true\npersistence_location %s/\n" % self.dir)
            f.write("max_queued_messages 0\nmax_inflight_messages 100\n")
        os.chmod(self.conf, 0o644)
        self.log_path = os.path.join(workdir, "mosquitto.log")
        self.start()

    def start(self):
        self.proc = Proc(["mosquitto", "-c", self.conf], self.log_path)
        self.proc.wait_port(self.port)

    def restart(self):
        self.proc.stop()  # SIGTERM: the broker writes its sessions and queued messages to disk
        self.start()

    def stop(self):
        self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Redis:
    def __init__(self, workdir, appendonly=False):
        # `appendonly`: every write goes to an append-only file in `workdir`, so the data
        # survives stop and restart, as on a production server with persistence.
        self.port, self.proc = start_on_free_port(listening(
            lambda port: ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                          "--appendonly", "yes" if appendonly else "no", "--dir", workdir],
            os.path.join(workdir, "redis.log")))

    def stop(self):
        self.proc.stop()

    def restart(self):
        """Starts the server again on the same port (after stop)."""
        self.proc = Proc(self.proc.p.args, self.proc.log_path)
        self.proc.wait_port(self.port)

    def client(self):
        import redis
        return redis.Redis(host="127.0.0.1", port=self.port, decode_responses=True)


def ferretdb_binary():
    found = shutil.which("ferretdb")
    if found:
        return found
    path = os.path.join(ROOT, ".tools", "bin", "ferretdb")
    if os.access(path, os.X_OK):
        return path
    raise RuntimeError("ferretdb not found on PATH or in .tools/bin; run scripts/install-deps.sh")


class FerretDB:
    def __init__(self, workdir):
        self.dir = tempfile.mkdtemp(prefix="ferretdb-", dir=workdir)
        binary = ferretdb_binary()
        self.port, self.proc = start_on_free_port(listening(
            lambda port: [binary, "--handler=sqlite", "--sqlite-url=file:%s/" % self.dir,
                          "--state-dir=%s" % self.dir, "--listen-addr=127.0.0.1:%d" % port,
                          "--debug-addr=127.0.0.1:%d" % free_port(), "--telemetry=disable",
                          "--log-level=warn"], os.path.join(workdir, "ferretdb.log")))

    @property
    def uri(self):
        return "mongodb://127.0.0.1:%d/" % self.port

    def stop(self):
        self.proc.stop()

    def restart(self):
        """Starts the server again on the same port and data (after stop)."""
        self.proc = Proc(self.proc.p.args, self.proc.log_path)
        self.proc.wait_port(self.port)


class RabbitMQ:
    """A node of its own (own epmd, ports, folders), with the MQTT plugin on `mqtt_port`: readings
    published over MQTT arrive on the exchange "amq.topic"."""

    def __init__(self, workdir):
        self.port, self.dist_port, self.epmd_port, self.mqtt_port = free_ports(4)
        self.node = "kesto-bb-%d@localhost" % self.port
        # Not below the test folder: the server runs as "rabbitmq", which must reach its folder.
        self.dir = tempfile.mkdtemp(prefix="kesto-bb-rabbitmq-")
        os.makedirs(self.dir + "/mnesia")
        os.makedirs(self.dir + "/log")
        with open(self.dir + "/rabbitmq.conf", "w") as f:
            f.write("listeners.tcp.default = 127.0.0.1:%d\n" % self.port)
            f.write("mqtt.listeners.tcp.default = 127.0.0.1:%d\n" % self.mqtt_port)
            f.write("mqtt.allow_anonymous = true\nloopback_users.guest = true\n")
        with open(self.dir + "/enabled_plugins", "w") as f:
            f.write("[rabbitmq_mqtt].\n")
        open(self.dir + "/rabbitmq-env.conf", "w").close()
        os.chmod(self.dir, 0o755)
        rabbit = pwd.getpwnam("rabbitmq")
        for base, dirs, files in os.walk(self.dir):
            for name in [base] + [os.path.join(base, n) for n in dirs + files]:
                os.chown(name, rabbit.pw_uid, rabbit.pw_gid)
        self.home = rabbit.pw_dir
        self.epmd = Proc(["epmd", "-port", str(self.epmd_port), "-address", "127.0.0.1"],
                         os.path.join(workdir, "epmd.log"))
        self.epmd.wait_port(self.epmd_port)
        self.proc = Proc(self.command("rabbitmq-server"), os.path.join(workdir, "rabbitmq.log"), env=self.env())
        deadline = time.time() + 120
        while time.time() < deadline and self.proc.running():
            if port_open(self.port) and port_open(self.mqtt_port):
                r = subprocess.run(self.command("rabbitmq-diagnostics", "-n", self.node, "-q",
                                                "check_port_connectivity"), env=self.full_env(),
                                   capture_output=True)
                if r.returncode == 0:
                    return
            time.sleep(0.25)
        log = self.proc.log()
        self.stop()
        raise RuntimeError("rabbitmq-server did not become ready:\n" + log)

    def env(self):
        d = self.dir
        return {"RABBITMQ_NODENAME": self.node, "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
                "RABBITMQ_NODE_PORT": str(self.port), "RABBITMQ_DIST_PORT": str(self.dist_port),
                "RABBITMQ_MNESIA_BASE": d + "/mnesia", "RABBITMQ_LOG_BASE": d + "/log",
                "RABBITMQ_CONFIG_FILE": d + "/rabbitmq.conf", "RABBITMQ_ENABLED_PLUGINS_FILE": d + "/enabled_plugins",
                "RABBITMQ_PID_FILE": d + "/rabbitmq.pid", "RABBITMQ_CONF_ENV_FILE": d + "/rabbitmq-env.conf",
                "ERL_EPMD_PORT": str(self.epmd_port), "HOME": self.home}

    def full_env(self):
        e = dict(os.environ)
        e.update(self.env())
        return e

    def command(self, name, *args):
        script = "/usr/lib/rabbitmq/bin/" + name
        if not os.access(script, os.X_OK):
            script = shutil.which(name) or "/usr/sbin/" + name
        argv = []
        if os.geteuid() == 0:
            argv = ["setpriv", "--reuid=rabbitmq", "--regid=rabbitmq", "--init-groups"]
        return argv + ["/bin/sh", "-c", 'cd "$HOME" && exec "$0" "$@"', script] + list(args)

    def stop(self):
        if self.proc.running():
            subprocess.run(self.command("rabbitmqctl", "-n", self.node, "stop", self.dir + "/rabbitmq.pid"),
                           env=self.full_env(), capture_output=True, timeout=60)
        self.proc.stop(timeout=15)
        self.epmd.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class PlatformSim:
    """tools/platform-sim/platform_sim.py on a free port, with a fixture file."""

    def __init__(self, workdir, fixture, extra_args=()):
        self.fixture_path = os.path.join(workdir, "platform-fixture.json")
        with open(self.fixture_path, "w") as f:
            json.dump(fixture, f, ensure_ascii=False)
        self.port, self.proc = start_on_free_port(listening(
            lambda port: ["/usr/bin/python3", SIM, "--fixture", self.fixture_path, "--port", str(port)]
            + list(extra_args), os.path.join(workdir, "platform-sim.log")))

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://%s/%s" % (self.host, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def requests(self, path=None):
        return [r for r in self.call("GET", "_sim/requests") if path is None or r["path"] == path]

    def mode(self, path, **mode):
        self.call("POST", "_sim/mode", dict(mode, path=path))

    def restart(self):
        """Starts the simulator again on the same port and fixture (after stop)."""
        self.proc = Proc(self.proc.p.args, self.proc.log_path)
        self.proc.wait_port(self.port)

    def stop(self):
        self.proc.stop()


def paho_client(client_id, clean):
    import paho.mqtt.client as mqtt
    c = mqtt.Client(client_id=client_id, clean_session=clean)
    c.max_inflight_messages_set(1000)
    c.max_queued_messages_set(0)
    c.reconnect_delay_set(0.2, 2)
    return c


def forget_session(port, client_id):
    """Ends the broker's stored session of `client_id` (connect with a clean session)."""
    c = paho_client(client_id, True)
    c.connect("127.0.0.1", port, keepalive=60)
    c.loop_start()
    time.sleep(0.3)
    c.disconnect()
    c.loop_stop()
