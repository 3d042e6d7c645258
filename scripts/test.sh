#!/usr/bin/env bash
# Builds and runs every test: the normal build, the unit tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer (with the service binary in the shutdown test), the threaded
# components' tests under ThreadSanitizer, and brief libFuzzer runs. Installs what it needs first.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

"$ROOT/scripts/install-deps.sh"

JOBS="${KESTO_JOBS:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1
summary=()

run_ctest() {  # name, build dir, ctest args...
  local name="$1" dir="$2"
  shift 2
  local log="$dir/ctest-summary.log"
  set +e
  (cd "$dir" && ctest --timeout 900 -j "$JOBS" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  summary+=("$name: $(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1)")
  return "$rc"
}

status=0

echo "== normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$JOBS"
run_ctest normal build || status=1

echo "== sanitizer build (unit tests)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON >/dev/null
ninja -C build-asan -j "$JOBS" kesto_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest sanitizers build-asan -L unit || status=1
# The service binary itself under AddressSanitizer: the shutdown test (stop during a refresh).
ninja -C build-asan -j "$JOBS" kesto-server
run_ctest asan-bin build-asan -L asan-bin || status=1

echo "== thread sanitizer build (bus, live path, scheduler, HTTP server; real servers)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_TSAN=ON -DKESTO_BUILD_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$JOBS" kesto_tsan_tests
if (cd build-tsan && ctest -N -L tsan | grep -q 'Total Tests: [1-9]'); then
  TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1 run_ctest tsan build-tsan -L tsan || status=1
fi

echo "== fuzz build (brief runs)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_BUILD_FUZZ=ON -DKESTO_BUILD_BENCH=OFF >/dev/null
ninja -C build-fuzz -j "$JOBS" kesto_fuzzers
if (cd build-fuzz && ctest -N -L fuzz | grep -q 'Total Tests: [1-9]'); then
  run_ctest fuzz build-fuzz -L fuzz -j 1 || status=1
fi

# One closing line over all runs.
passed=0
failed=0
for line in "${summary[@]}"; do
  echo "$line"
  if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    f=${BASH_REMATCH[1]}
    t=${BASH_REMATCH[2]}
    failed=$((failed + f))
    passed=$((passed + t - f))
  fi
done
# What failed, at the end where a cut log still shows it: CTest's list and pytest's summary lines.
for dir in build build-asan build-tsan build-fuzz; do
  log="$dir/ctest-summary.log"
  [ -f "$log" ] || continue
  if grep -q 'The following tests FAILED' "$log"; then
    echo "-- failed in $dir:"
    sed -n '/The following tests FAILED/,/^$/p' "$log" | grep -E '^\s+[0-9]+ - '
    grep -E '^(FAILED|ERROR) ' "$log" | cut -c1-400 || true
  fi
done
echo "$passed passed, $failed failed"
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then exit 1; fi
