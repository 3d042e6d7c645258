#!/usr/bin/env bash
# Runs the whole service locally on loopback: mosquitto, redis-server, FerretDB (the
# MongoDB-wire server from .tools/bin), the platform simulator with one demo project ("demo")
# and one demo tank ("T01"), and kesto-server with configs/local/kesto-server.yaml.
# Ctrl+C stops everything this script started.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
"$ROOT/scripts/install-deps.sh"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kesto-server

LOCAL="$ROOT/configs/local"
HTTP_PORT=18080 MQTT_PORT=11883 REDIS_PORT=16379 MONGO_PORT=27027 SIM_PORT=19000
WORK="$(mktemp -d /tmp/kesto-local.XXXXXX)"
PIDS=()

stop_all() {
  trap - INT TERM EXIT
  echo
  echo "stopping the local stack ..."
  # Newest first: the service before the servers it uses.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null || true
    wait "${PIDS[i]}" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap stop_all INT TERM EXIT

wait_port() {  # name port pid
  for _ in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then return 0; fi
    if ! kill -0 "$3" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$1 did not start on port $2; its log:" >&2
  cat "$WORK/$1.log" >&2 || true
  exit 1
}

FERRETDB="$(command -v ferretdb || echo "$ROOT/.tools/bin/ferretdb")"
mkdir -p "$WORK/ferretdb"

mosquitto -p "$MQTT_PORT" >"$WORK/mosquitto.log" 2>&1 &
PIDS+=($!); wait_port mosquitto "$MQTT_PORT" $!
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK" >"$WORK/redis.log" 2>&1 &
PIDS+=($!); wait_port redis "$REDIS_PORT" $!
"$FERRETDB" --handler=sqlite --sqlite-url="file:$WORK/ferretdb/" --state-dir="$WORK/ferretdb" \
  --listen-addr="127.0.0.1:$MONGO_PORT" --debug-addr=127.0.0.1:0 --telemetry=disable --log-level=warn \
  >"$WORK/ferretdb.log" 2>&1 &
PIDS+=($!); wait_port ferretdb "$MONGO_PORT" $!
/usr/bin/python3 "$ROOT/tools/platform-sim/platform_sim.py" --fixture "$LOCAL/platform-fixture.json" \
  --port "$SIM_PORT" >"$WORK/platform-sim.log" 2>&1 &
PIDS+=($!); wait_port platform-sim "$SIM_PORT" $!

# The platform's access tokens, as its token writer keeps them.
EXPIRES=$(( $(date +%s) + 30 * 86400 ))
for field in baseToken demo; do
  redis-cli -p "$REDIS_PORT" HSET authToken "$field" \
    "{\"tokenType\":\"Bearer\",\"accessToken\":\"local-$field\",\"expiresAt\":$EXPIRES}" >/dev/null
done

# Refresh every 5 s instead of 300 s, so that an uploaded table is live at once.
KESTO_REFRESH_EVERY_SECONDS=5 "$ROOT/build/cmd/kesto-server/kesto-server" --conf "$LOCAL/kesto-server.yaml" &
PIDS+=($!); wait_port kesto-server "$HTTP_PORT" $!

cat <<EOT

The local stack runs (logs of the servers in $WORK). Try:

  # 1. upload the demo tank's capacity table (project "demo", tank "T01", centimetres)
  curl -s -H 'x-request-project: demo' -F tankCapacity=@$LOCAL/demo-table.csv \\
       -F tankNumber=T01 -F type=cm -F density=0.85 -F 'measureTime=2024-01-05 08:30:00' \\
       http://127.0.0.1:$HTTP_PORT/kesto-server/tankCapacity/upload

  # 2. watch the tank's readings, then publish a level of 1235 mm (within 5 s of the upload)
  mosquitto_sub -p $MQTT_PORT -t 'data/demo/T01' -v &
  mosquitto_pub -p $MQTT_PORT -t data/demo/T01 -m '{"id":"T01","fields":{"YW":1235}}'
  #    → data/demo/T01 {"id":"T01","fields":{"TJ":5050,"zhiliang":4292.5},"time":...}

Ctrl+C stops everything.
EOT
# Wait for the service; Ctrl+C ends the wait and the trap stops everything.
wait "${PIDS[-1]}" || true
