#!/usr/bin/env bash
# Builds in release mode and measures qel-statd against the baseline server, interleaved so
# that machine noise hits both alike: every figure three times, the median printed.
#   bench/compare.sh [repeats]      (root: it runs in a network namespace of its own)
# Writes docs/benchmarks-data.tsv, docs/benchmarks.png and prints the results table.
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-3}

if [ -z "${QEL_BENCH_NAMESPACE:-}" ]; then
  scripts/install-deps gnuplot-nox bc
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  # Abstract socket names belong to a network namespace: the servers measured here meet no
  # other server of the machine's.
  exec env QEL_BENCH_NAMESPACE=1 unshare -n "$0" "$@"
fi

bin=build/release
out=docs/benchmarks-data.tsv
mkdir -p docs
printf 'workload\tconnections\tserver\trepeat\trps\tp50_us\tp99_us\tp999_us\trss_bytes_per_connection\tserver_cpu\n' > "$out"

cases=("rtt 1" "rtt 16" "rtt 64" "rtt 256" "get 16" "get 64" "report 1" "report 16" "report 64" "report 256" "connect 10000")

# The server on one core, the generator on the other, so that neither takes the other's time
# and the two servers meet the same conditions.
server_cpu=1
bench_cpu=0

start_server() {  # which -> sets pid
  if [ "$1" = statd ]; then
    taskset -c $server_cpu "$bin/qel-statd" >/dev/null &
  else
    taskset -c $server_cpu "$bin/qel-bench-baseline" qel.bench.baseline &
  fi
  pid=$!
  local name=qel.clientemulator.statistic
  [ "$1" = statd ] || name=qel.bench.baseline
  for _ in $(seq 200); do
    grep -q "@$name" /proc/net/unix && return 0
    sleep 0.01
  done
  echo "server $1 did not start" >&2
  exit 1
}

cpu_ticks() {  # user + system time of a process, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

run_case() {  # server workload connections repeat
  local server=$1 workload=$2 connections=$3 repeat=$4 socket=qel.clientemulator.statistic line
  [ "$server" = statd ] || socket=qel.bench.baseline
  start_server "$server"
  local ticks_before started
  ticks_before=$(cpu_ticks "$pid")
  started=$(date +%s.%N)
  line=$(taskset -c $bench_cpu "$bin/qel-bench" "$workload" -c "$connections" -n 300000 -t 3 --socket "$socket" --server-pid "$pid")
  # How busy the server's core was: near 1.0, the server is the limit, not the generator.
  local busy
  busy=$(echo "($(cpu_ticks "$pid") - $ticks_before) / $(getconf CLK_TCK) / ($(date +%s.%N) - $started)" | bc -l)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  value() { echo "$line" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$connections" "$server" "$repeat" \
    "$(value rps)" "$(value p50_us)" "$(value p99_us)" "$(value p999_us)" "$(value rss_bytes_per_connection)" \
    "$(printf '%.2f' "$busy")" >> "$out"
}

for repeat in $(seq "$repeats"); do
  for c in "${cases[@]}"; do
    set -- $c
    for server in statd baseline; do
      echo "repeat $repeat: $server $1 $2" >&2
      run_case "$server" "$1" "$2" "$repeat"
    done
  done
done

# Is the generator the bottleneck? Two instances side by side against one at the same load.
start_server statd
single=$(taskset -c $bench_cpu "$bin/qel-bench" rtt -c 64 -n 300000 -t 3 | tr ' ' '\n' | sed -n 's/^rps=//p')
taskset -c $bench_cpu "$bin/qel-bench" rtt -c 32 -n 150000 -t 3 > /tmp/qel-bench-a.$$ &
taskset -c $bench_cpu "$bin/qel-bench" rtt -c 32 -n 150000 -t 3 > /tmp/qel-bench-b.$$
wait %2 2>/dev/null || wait
pair=$(cat /tmp/qel-bench-a.$$ /tmp/qel-bench-b.$$ | tr ' ' '\n' | sed -n 's/^rps=//p' | paste -sd+ | bc)
rm -f /tmp/qel-bench-a.$$ /tmp/qel-bench-b.$$
kill "$pid"; wait "$pid" 2>/dev/null || true

python3 bench/report.py "$out" "$single" "$pair"
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='docs/benchmarks-plot.tsv'" bench/plot.gp > docs/benchmarks.png
fi
