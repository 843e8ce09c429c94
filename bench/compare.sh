#!/usr/bin/env bash
# Builds in release mode and measures qel-statd against the two baseline servers (one record per
# readiness event, and batching: every whole record of one read), interleaved so that machine
# noise hits all alike, then qel-statd with and without stalling peers, then the largest number
# of announced phones the descriptor limit allows. Every figure [repeats] times (default 3);
# the tables print medians, and ratios as medians of the repeats' paired ratios.
#   bench/compare.sh [repeats]      (root: it runs in a network namespace of its own)
# Writes docs/benchmarks-data.tsv, docs/benchmarks-plot.tsv, docs/benchmarks.png and prints the
# tables.
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-3}

if [ -z "${QEL_BENCH_NAMESPACE:-}" ]; then
  scripts/install-deps gnuplot-nox
  cmake --preset release >/dev/null
  cmake --build --preset release --target qel-statd qel-bench qel-bench-baseline >/dev/null
  # Abstract socket names belong to a network namespace: the servers measured here meet no
  # other server of the machine's.
  exec env QEL_BENCH_NAMESPACE=1 unshare -n "$0" "$@"
fi

bin=build/release
out=docs/benchmarks-data.tsv
mkdir -p docs
printf 'workload\tconnections\tdepth\tstallers\tserver\trepeat\trps\tp50_us\tp99_us\tp999_us\tserver_busy\tgenerator_busy\tserver_kept_waiting\tgenerator_kept_waiting\tbytes_per_connection\tnote\n' > "$out"

# workload connections depth: against all three servers.
cases=("rtt 1 1" "rtt 16 1" "rtt 64 1" "rtt 256 1"
       "report 1 1" "report 16 1" "report 64 1" "report 256 1"
       "get 16 1" "get 64 1" "get 1 64"
       "connect 10000 1")
# workload connections: qel-statd alone, without and with 100 stallers, back to back.
attacked=("rtt 16" "report 16")
stallers=100

# The server on one core, the generator on the other, so that neither takes the other's time
# and every server meets the same conditions. The machine has two cores: a second generator
# could only share the first one's core, so it cannot show whether the generator is the limit.
# qel-bench reports how busy each side was over the run instead (the side near 1.0 is the
# limit), and how long each was kept waiting for its core by the machine's other processes.
server_cpu=1
bench_cpu=0

socket_of() {
  case $1 in
    statd) echo qel.clientemulator.statistic ;;
    baseline) echo qel.bench.baseline ;;
    batching) echo qel.bench.batching ;;
  esac
}

start_server() {  # which -> sets pid
  case $1 in
    statd) taskset -c $server_cpu "$bin/qel-statd" >/dev/null & ;;
    baseline) taskset -c $server_cpu "$bin/qel-bench-baseline" qel.bench.baseline & ;;
    batching) taskset -c $server_cpu "$bin/qel-bench-baseline" --batching qel.bench.batching & ;;
  esac
  pid=$!
  local name
  name=$(socket_of "$1")
  for _ in $(seq 500); do
    grep -q "@$name" /proc/net/unix && return 0
    sleep 0.01
  done
  echo "server $1 did not start" >&2
  exit 1
}

stop_server() {
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

value() { echo "$line" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

record() {  # workload connections depth stallers server repeat
  local note=""
  [ "$1" = scale ] && note="$(value stopped_by | tr -d '"') (limit $(value descriptor_limit))"
  [ "$4" -gt 0 ] && note="staller drops $(value staller_drops), deaf drops $(value deaf_drops), stop bursts $(value stop_bursts)"
  [ -n "$(value unanswered)" ] && note="$note; unanswered $(value unanswered)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" \
    "$(value rps)" "$(value p50_us)" "$(value p99_us)" "$(value p999_us)" "$(value server_busy)" \
    "$(value generator_busy)" "$(value server_kept_waiting)" "$(value generator_kept_waiting)" \
    "$(value rss_bytes_per_connection)$(value rss_bytes_per_phone)" "$note" >> "$out"
}

run_case() {  # server workload connections depth stallers repeat
  local server=$1 workload=$2 connections=$3 depth=$4 attack=$5 repeat=$6 requests=1000000
  [ "$workload" = get ] && requests=200000
  start_server "$server"
  # An attacked run may fail outright against a server that waits on its peers: keep its line.
  line=$(taskset -c $bench_cpu "$bin/qel-bench" "$workload" -c "$connections" -d "$depth" -n $requests -t 2 \
           --stallers "$attack" --socket "$(socket_of "$server")" --server-pid "$pid" || true)
  stop_server
  record "$workload" "$connections" "$depth" "$attack" "$server" "$repeat"
}

servers=(statd baseline batching)
for repeat in $(seq "$repeats"); do
  # The order of the servers turns from repeat to repeat, so that none always runs first.
  order=("${servers[@]:$(( (repeat - 1) % 3 ))}" "${servers[@]:0:$(( (repeat - 1) % 3 ))}")
  for c in "${cases[@]}"; do
    set -- $c
    for server in "${order[@]}"; do
      echo "repeat $repeat: $server $*" >&2
      run_case "$server" "$1" "$2" "$3" 0 "$repeat"
    done
  done
  for c in "${attacked[@]}"; do
    set -- $c
    runs=(0 $stallers)
    [ $((repeat % 2)) -eq 0 ] && runs=($stallers 0)
    for attack in "${runs[@]}"; do
      echo "repeat $repeat: statd $* with $attack stallers" >&2
      run_case statd "$1" "$2" 1 "$attack" "$repeat"
    done
  done
  echo "repeat $repeat: statd scale" >&2
  start_server statd
  line=$(taskset -c $bench_cpu "$bin/qel-bench" scale -t 60 --server-pid "$pid" || true)
  stop_server
  record scale "$(value phones)" 1 0 statd "$repeat"
done

python3 bench/report.py "$out" docs/benchmarks-plot.tsv
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='docs/benchmarks-plot.tsv'" bench/plot.gp > docs/benchmarks.png
fi
