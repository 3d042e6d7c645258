#!/usr/bin/env bash
# Builds the service and runs it locally with the example configuration.
# Stop it with Ctrl+C (interrupt), which shuts it down in order.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
"$ROOT/scripts/install-deps.sh"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kesto-server
CONFIG="${1:-configs/yaml/example.yaml}"
exec "$ROOT/build/cmd/kesto-server/kesto-server" --conf "$CONFIG"
