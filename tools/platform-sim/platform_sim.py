#!/usr/bin/python3
"""Platform simulator: answers the platform REST queries kesto-server makes, from fixture data.

    /usr/bin/python3 platform_sim.py --fixture demo.json [--host 127.0.0.1] [--port 0]
                                     [--port-file PATH] [--fail PATH=STATUS] [--delay PATH=SECONDS]

Served (GET, JSON answers):
    /spm/project   the fixture's "projects"
    /core/model    the fixture's "models" of the project named by "x-request-project",
                   filtered by the query's filter.name when given
    /core/node     the fixture's "nodes" of that project, filtered by filter.modelId

Fixture file (JSON):
    {"projects": [{"id": "demo", "name": "演示项目"}],
     "models":   {"demo": [{"id": "m-tank", "name": "油罐"}]},
     "nodes":    {"demo": [{"id": "T01", "name": "1号罐", "modelId": "m-tank"}]}}

Control (for tests and the local demo):
    GET  /_sim/requests        every platform request received so far:
                               [{"path", "query", "headers"}] (query decoded from JSON)
    POST /_sim/reset           forget the recorded requests and every failure mode
    POST /_sim/fixture         replace the fixture with the JSON body
    POST /_sim/mode            {"path": "spm/project", "status": 401}  answer with that status
                               {"path": "core/node", "delay": 10}       answer after 10 s
                               {"path": "core/model", "refuse": true}   close without answering
                               {"path": "core/node"}                    back to normal
                             hostile answers, as a faulty or hostile platform might send:
                               {"path": "core/node", "body": "null"}     this raw text as the JSON
                                                                        answer (with "status", 200
                                                                        when not given)
                               {"path": "core/node", "nested_parents": 100000}
                                                 the normal answer, each asset's "parents"
                                                 nesting that many levels deep
                               {"path": "core/node", "status": 500, "pad": 8388608}
                                                 the status answer's message padded to that size
The --fail and --delay flags set the same modes at start. The chosen port is printed as
"platform-sim listening on HOST:PORT" and written to --port-file when given.

Tokens are not checked: the service reads them from Redis's hash "authToken" (seeded by the
simulator's users) and sends them as "Authorization"; the record shows what arrived.
"""
import argparse
import json
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PLATFORM_PATHS = ("spm/project", "core/model", "core/node")


class State:
    def __init__(self, fixture):
        self.lock = threading.Lock()
        self.fixture = fixture
        self.requests = []
        self.modes = {}

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def mode(self, path):
        with self.lock:
            return dict(self.modes.get(path, {}))


def answer_for(fixture, path, project, query):
    flt = query.get("filter", {}) if isinstance(query, dict) else {}
    if path == "spm/project":
        return fixture.get("projects", [])
    if path == "core/model":
        models = fixture.get("models", {}).get(project, [])
        if "name" in flt:
            models = [m for m in models if m.get("name") == flt["name"]]
        return [{"id": m.get("id", ""), "name": m.get("name", "")} for m in models]
    nodes = fixture.get("nodes", {}).get(project, [])
    if "modelId" in flt:
        nodes = [n for n in nodes if n.get("modelId") == flt["modelId"]]
    return [{k: v for k, v in n.items() if k != "modelId"} for n in nodes]


def nested_parents_text(nodes, levels):
    """The node list as JSON text, each node's "parents" nesting `levels` deep (written by hand:
    the json module recurses and would stop long before a hostile depth)."""
    chain = '[{"id": "p", "name": "p", "parents": ' * levels + "null" + "}]" * levels
    parts = []
    for n in nodes:
        head = json.dumps({k: v for k, v in n.items() if k != "parents"}, ensure_ascii=False)[:-1]
        parts.append(head + (", " if len(head) > 1 else "") + '"parents": ' + chain + "}")
    return "[" + ", ".join(parts) + "]"


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet: the record endpoint tells what came
            pass

        def send_json(self, status, value):
            self.send_raw(status, json.dumps(value, ensure_ascii=False).encode())

        def send_raw(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            path = url.path.strip("/")
            if path == "_sim/requests":
                with state.lock:
                    return self.send_json(200, list(state.requests))
            if path not in PLATFORM_PATHS:
                return self.send_json(404, {"code": 404, "message": "not found"})
            params = urllib.parse.parse_qs(url.query)
            raw = params.get("query", ["{}"])[0]
            try:
                query = json.loads(raw)
            except ValueError:
                query = raw
            project = self.headers.get("x-request-project", "")
            state.record({"path": path, "query": query, "headers": dict(self.headers.items()),
                          "time": time.time()})
            mode = state.mode(path)
            if mode.get("refuse"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if mode.get("delay"):
                time.sleep(float(mode["delay"]))
            if "body" in mode:
                return self.send_raw(int(mode.get("status") or 200), str(mode["body"]).encode())
            if mode.get("status"):
                status = int(mode["status"])
                message = "simulated status %d" % status
                message += "x" * max(0, int(mode.get("pad") or 0) - len(message))
                return self.send_json(status, {"code": status, "message": message})
            with state.lock:
                value = answer_for(state.fixture, path, project, query)
            if mode.get("nested_parents"):
                return self.send_raw(200, nested_parents_text(value, int(mode["nested_parents"])).encode())
            self.send_json(200, value)

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path.strip("/")
            body = self.read_body()
            try:
                value = json.loads(body or b"{}")
            except ValueError as e:
                return self.send_json(400, {"code": 400, "message": str(e)})
            with state.lock:
                if path == "_sim/reset":
                    state.requests.clear()
                    state.modes.clear()
                elif path == "_sim/fixture":
                    state.fixture = value
                elif path == "_sim/mode":
                    mode = {k: v for k, v in value.items() if k != "path"}
                    if mode:
                        state.modes[value["path"]] = mode
                    else:
                        state.modes.pop(value["path"], None)
                else:
                    return self.send_json(404, {"code": 404, "message": "not found"})
            self.send_json(200, {"status": "OK"})

    return Handler


def parse_modes(items, key, convert):
    modes = {}
    for item in items or []:
        path, _, value = item.partition("=")
        modes[path.strip("/")] = {key: convert(value)}
    return modes


def main():
    p = argparse.ArgumentParser(description="platform simulator for kesto-server")
    p.add_argument("--fixture", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--fail", action="append", help="PATH=STATUS")
    p.add_argument("--delay", action="append", help="PATH=SECONDS")
    args = p.parse_args()
    with open(args.fixture, encoding="utf-8") as f:
        state = State(json.load(f))
    state.modes.update(parse_modes(args.fail, "status", int))
    state.modes.update(parse_modes(args.delay, "delay", float))
    server = ThreadingHTTPServer((args.host, args.port), make_handler(state))
    server.daemon_threads = True
    host, port = server.server_address[:2]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print("platform-sim listening on %s:%d" % (host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
