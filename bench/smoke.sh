#!/usr/bin/env bash
# A short run of every workload against qel-statd and both baselines, qel-statd under stalling
# peers, and as many announced phones as this machine's descriptors allow within 20 seconds,
# so that the benchmark keeps working and the machine's figures are printed. Asserts nothing
# about speed: only that each run completes.   bench/smoke.sh BUILD_DIR   (root: own namespace)
set -euo pipefail
bin=${1:?build directory}
if [ -z "${QEL_BENCH_NAMESPACE:-}" ]; then
  exec env QEL_BENCH_NAMESPACE=1 unshare -n "$0" "$@"
fi
"$bin/qel-statd" >/dev/null &
server=$!
"$bin/qel-bench-baseline" qel.bench.baseline &
baseline=$!
"$bin/qel-bench-baseline" --batching qel.bench.batching &
batching=$!
trap 'kill $server $baseline $batching 2>/dev/null || true' EXIT
for _ in $(seq 500); do
  grep -q '@qel.clientemulator.statistic' /proc/net/unix && grep -q '@qel.bench.baseline' /proc/net/unix &&
    grep -q '@qel.bench.batching' /proc/net/unix && break
  sleep 0.01
done
for socket in qel.clientemulator.statistic qel.bench.baseline qel.bench.batching; do
  "$bin/qel-bench" rtt -c 16 -n 1000000 -t 1 --socket "$socket"
  "$bin/qel-bench" get -c 4 -n 20000 -t 1 --socket "$socket"
  "$bin/qel-bench" get -c 1 -d 32 -n 20000 -t 1 --socket "$socket"
  "$bin/qel-bench" report -c 16 -n 1000000 -t 1 --socket "$socket"
  "$bin/qel-bench" connect -c 1000 --socket "$socket"
done
"$bin/qel-bench" rtt -c 16 -n 1000000 -t 1 --stallers 20 --warmup 0.5 --server-pid $server
# A fresh server, so that its memory growth is the phones' alone.
kill $server
wait $server 2>/dev/null || true
"$bin/qel-statd" >/dev/null &
server=$!
for _ in $(seq 500); do
  grep -q '@qel.clientemulator.statistic' /proc/net/unix && break
  sleep 0.01
done
"$bin/qel-bench" scale -t 20 --server-pid $server
