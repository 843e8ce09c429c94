#!/usr/bin/env bash
# A short run of every workload, so that the benchmark keeps working. Asserts nothing about
# speed: only that each run completes.   bench/smoke.sh BUILD_DIR   (root: own namespace)
set -euo pipefail
bin=${1:?build directory}
if [ -z "${QEL_BENCH_NAMESPACE:-}" ]; then
  exec env QEL_BENCH_NAMESPACE=1 unshare -n "$0" "$@"
fi
"$bin/qel-statd" >/dev/null &
server=$!
"$bin/qel-bench-baseline" qel.bench.baseline &
baseline=$!
trap 'kill $server $baseline 2>/dev/null || true' EXIT
for _ in $(seq 500); do
  grep -q '@qel.clientemulator.statistic' /proc/net/unix && grep -q '@qel.bench.baseline' /proc/net/unix && break
  sleep 0.01
done
for socket in qel.clientemulator.statistic qel.bench.baseline; do
  "$bin/qel-bench" rtt -c 16 -n 1000000 -t 1 --socket "$socket"
  "$bin/qel-bench" get -c 4 -n 20000 -t 1 --socket "$socket"
  "$bin/qel-bench" report -c 16 -n 1000000 -t 1 --socket "$socket"
  "$bin/qel-bench" connect -c 1000 --socket "$socket"
done
