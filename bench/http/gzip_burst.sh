#!/usr/bin/env bash
# Memory under a gzip burst, run by hand (not in CI): N clients (default 32) at once POST a
# gzip body of about 65 KB that inflates to the whole body limit (64 MiB of zeros) to the
# upload route of the benchmark server (the service's engine and middleware; the route
# answers 500 without a store behind it, after the body copy has decoded the body).
# Prints the answers by status, the server's peak RSS (VmHWM) and its RSS 30 s later.
#
#   bench/http/gzip_burst.sh [SERVER_BINARY] [CLIENTS] [SETTLE_SECONDS]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SERVER="${1:-$ROOT/build/bench/http/kesto_http_bench_server}"
CLIENTS="${2:-32}"
SETTLE="${3:-30}"

PORT="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
"$SERVER" "$PORT" &
PID=$!
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true' EXIT

/usr/bin/python3 - "$PORT" "$PID" "$CLIENTS" "$SETTLE" <<'PY'
import collections, gzip, http.client, socket, sys, threading, time

port, pid, clients, settle = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def status_kb(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.1)

body = gzip.compress(bytes(64 << 20), 9)
start_rss = status_kb("VmRSS")
answers = collections.Counter()
lock = threading.Lock()

def post():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        c.request("POST", "/kesto-server/tankCapacity/upload", body=body,
                  headers={"Content-Encoding": "gzip", "Content-Type": "application/octet-stream"})
        r = c.getresponse()
        r.read()
        key = r.status
    except Exception as e:  # noqa: BLE001 - counted, not raised
        key = type(e).__name__
    with lock:
        answers[key] += 1
    c.close()

t0 = time.time()
threads = [threading.Thread(target=post) for _ in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
took = time.time() - t0
peak = status_kb("VmHWM")
time.sleep(settle)
after = status_kb("VmRSS")
print(f"{clients} gzip bodies of {len(body)} bytes (each 64 MiB decoded) in {took:.1f}s; answers {dict(answers)}")
print(f"RSS before {start_rss/1024:.0f} MiB, peak {peak/1024:.0f} MiB, {settle}s after {after/1024:.0f} MiB")
PY
