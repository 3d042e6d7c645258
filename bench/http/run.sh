#!/usr/bin/env bash
# HTTP load benchmark, run by hand (not in CI): wrk with 64 connections against
#   - the service's engine on a path under "/kesto-server/" that answers 404 (trace, body copy,
#     request log and recovery all run; log records are formatted and dropped),
#   - the same engine on a path outside it (404 through the short chain),
#   - the server alone with a trivial 404 handler run on a worker thread (what every route with
#     a handler of its own costs; unknown paths are answered on the I/O thread),
# and, as the anchor in the same run, Debian's nginx answering a static 404 with the same body.
#
#   bench/http/run.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to build-bench (configured RelWithDebInfo on demand). Prints requests/s,
# p99 latency, requests per CPU-second of the server process(es), and the ratios to nginx.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${1:-$ROOT/build-bench}"
DURATION="${2:-10}"
CONNECTIONS=64
THREADS=2

for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "bench/http: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD_DIR" kesto_http_bench_server >/dev/null
SERVER="$(find "$BUILD_DIR" -name kesto_http_bench_server -type f -perm -u+x | head -n 1)"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kesto-bench-http.XXXXXX")"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench/http: nothing listens on port $1" >&2
  return 1
}

BODY='{"code":404,"message":"资源不存在"}'

# nginx: a non-daemon child with its own prefix, configuration and logs.
NGINX_PORT="$(free_port)"
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type "application/json; charset=utf-8";
      return 404 '$BODY';
    }
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

ENGINE_PORT="$(free_port)"
"$SERVER" "$ENGINE_PORT" &
PIDS+=($!)
TRIVIAL_PORT="$(free_port)"
"$SERVER" "$TRIVIAL_PORT" trivial &
PIDS+=($!)

wait_port "$NGINX_PORT"
wait_port "$ENGINE_PORT"
wait_port "$TRIVIAL_PORT"

# The answers must match before their speed means anything.
for url in "http://127.0.0.1:$NGINX_PORT/outside" "http://127.0.0.1:$ENGINE_PORT/outside" \
  "http://127.0.0.1:$ENGINE_PORT/kesto-server/nope" "http://127.0.0.1:$TRIVIAL_PORT/outside"; do
  got="$(curl -s -o "$WORK/body" -w '%{http_code}' "$url")"
  if [ "$got" != 404 ] || [ "$(cat "$WORK/body")" != "$BODY" ]; then
    echo "bench/http: $url answered $got $(cat "$WORK/body")" >&2
    exit 1
  fi
done

# CPU time (clock ticks) used so far by the given processes, all their threads.
cpu_ticks() {
  local t=0 f
  for pid in "$@"; do
    for stat in /proc/"$pid"/task/*/stat; do
      read -r -a f <"$stat" || continue
      t=$((t + f[13] + f[14]))
    done
  done
  echo "$t"
}

# wrk against URL, watching the CPU of PIDS → "requests/s p99-ms requests-per-CPU-second".
# The last figure holds up better than requests/s on a machine busy with other work.
measure() {
  local url="$1"
  shift
  local c0 c1
  c0="$(cpu_ticks "$@")"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$url" >"$WORK/wrk.txt"
  c1="$(cpu_ticks "$@")"
  local rps p99 total
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")"
  total="$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")"
  p99="$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")"
  p99="$(echo "$p99" | awk '{
    v = $1; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v = v / 1000; else if (u == "s") v = v * 1000; else if (u == "m") v = v * 60000;
    printf "%.2f", v }')"
  local per_cpu
  per_cpu="$(echo "$total $c0 $c1 $(getconf CLK_TCK)" | awk '{ d = ($3 - $2) / $4; if (d > 0) printf "%.0f", $1 / d; else print 0 }')"
  echo "$rps $p99 $per_cpu"
}

# A short warm-up of each, then the measured runs.
for port in "$NGINX_PORT" "$ENGINE_PORT" "$TRIVIAL_PORT"; do
  wrk -t1 -c8 -d1s "http://127.0.0.1:$port/warmup" >/dev/null
done

NGINX_PIDS=("${PIDS[0]}" $(pgrep -P "${PIDS[0]}" || true))
read -r nginx_rps nginx_p99 nginx_cpu < <(measure "http://127.0.0.1:$NGINX_PORT/outside" "${NGINX_PIDS[@]}")
read -r out_rps out_p99 out_cpu < <(measure "http://127.0.0.1:$ENGINE_PORT/outside" "${PIDS[1]}")
read -r in_rps in_p99 in_cpu < <(measure "http://127.0.0.1:$ENGINE_PORT/kesto-server/nope" "${PIDS[1]}")
read -r triv_rps triv_p99 triv_cpu < <(measure "http://127.0.0.1:$TRIVIAL_PORT/outside" "${PIDS[2]}")

echo
echo "wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-42s %11s %8s %9s %13s %9s\n' "target" "requests/s" "p99 ms" "vs nginx" "req/CPU-sec" "vs nginx"
row() {
  printf '%-42s %11.0f %8s %8.2fx %13s %8.2fx\n' "$1" "$2" "$3" "$(echo "$2 $nginx_rps" | awk '{print $1/$2}')" \
    "$4" "$(echo "$4 $nginx_cpu" | awk '{ if ($2 > 0) print $1/$2; else print 0 }')"
}
row "nginx static 404" "$nginx_rps" "$nginx_p99" "$nginx_cpu"
row "kesto engine, outside /kesto-server/" "$out_rps" "$out_p99" "$out_cpu"
row "kesto engine, /kesto-server/nope (chain)" "$in_rps" "$in_p99" "$in_cpu"
row "kesto server alone, 404 via a worker" "$triv_rps" "$triv_p99" "$triv_cpu"
