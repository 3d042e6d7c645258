#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the local stack need on a
# fresh Debian 12 machine. Idempotent: packages already present are left alone.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev librabbitmq-dev
  libmongoc-dev libbson-dev libhiredis-dev nlohmann-json3-dev libyaml-cpp-dev
  libtomlplusplus-dev libfmt-dev libssl-dev zlib1g-dev
  libmosquitto-dev libsimdjson-dev
  libbenchmark-dev libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev
  mosquitto mosquitto-clients redis-server redis-tools rabbitmq-server
  python3 python3-pytest python3-requests python3-paho-mqtt python3-pymongo python3-redis
  python3-prometheus-client python3-selenium chromium-driver fonts-noto-cjk faketime
  openssl wrk nginx-light chromium golang-go nodejs npm
  dpkg-dev lintian systemd man-db adduser python3-yaml
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  # A machine image may already carry newer Go, Node.js or CMake outside apt; keep those.
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in
      golang-go) command -v go >/dev/null 2>&1 && continue ;;
      nodejs|npm) command -v npm >/dev/null 2>&1 && continue ;;
      cmake) command -v cmake >/dev/null 2>&1 && continue ;;
    esac
    filtered+=("$p")
  done
  if [ "${#filtered[@]}" -gt 0 ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
  fi
fi

# The Debian service units are not wanted: tests and the local stack start their own servers
# on free loopback ports. Stop any instance the package installation started.
for svc in mosquitto redis-server rabbitmq-server nginx; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
    $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
  fi
done

# MongoDB-wire test server: a real mongod when one is on PATH, otherwise FerretDB with its
# embedded SQLite backend, built once from the Go module proxy into tools/bin.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TOOLS_BIN="${KESTO_TOOLS_BIN:-$ROOT/.tools/bin}"
mkdir -p "$TOOLS_BIN"
# A plain `go install ...@v1.24.2` builds a binary that panics at start: the module lacks its
# generated build/version/version.txt. So the module source is fetched through the module
# proxy, that one file is written, and the program is built from the copy.
ferretdb_works() { [ -x "$1" ] && "$1" --version >/dev/null 2>&1; }
if ! command -v mongod >/dev/null 2>&1 && ! ferretdb_works "$TOOLS_BIN/ferretdb"; then
  if ferretdb_works "$HOME/go/bin/ferretdb"; then
    cp "$HOME/go/bin/ferretdb" "$TOOLS_BIN/ferretdb"
  else
    FERRET_MOD="$(cd /tmp && go mod download -json github.com/FerretDB/FerretDB@v1.24.2 \
      | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
    FERRET_SRC="$(mktemp -d)"
    cp -r "$FERRET_MOD/." "$FERRET_SRC/"
    chmod -R u+w "$FERRET_SRC"
    echo v1.24.2 >"$FERRET_SRC/build/version/version.txt"
    (cd "$FERRET_SRC" && go build -o "$TOOLS_BIN/ferretdb" ./cmd/ferretdb)
    rm -rf "$FERRET_SRC"
  fi
fi

echo "install-deps: done"
