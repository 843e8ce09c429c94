#!/usr/bin/env bash
# Does the exporter keep up with a fleet? Runs the server, PHONES phones of one ip reporting
# every INTERVAL seconds, and the exporter at each drain depth, in a network namespace of its
# own (root), and prints what the exporter's own metrics say over SECONDS: passes, entries per
# pass, the mean pass and the drain rate while draining, and how many phones had no report
# drained for three seconds at the end. Asserts nothing.
#   tools/exporter/keep-up.sh BUILD_DIR [PHONES] [INTERVAL] [SECONDS] [DEPTH...]
#   e.g. tools/exporter/keep-up.sh build/release 15000 0.25 15 1 32
set -euo pipefail
bin=$(readlink -f "${1:?build directory}")
phones=${2:-15000}
interval=${3:-0.25}
seconds=${4:-15}
shift $(( $# < 4 ? $# : 4 ))
depths=("${@:-32}")
[ ${#depths[@]} -gt 0 ] || depths=(32)
if [ -z "${QEL_KEEP_UP_NAMESPACE:-}" ]; then
  exec env QEL_KEEP_UP_NAMESPACE=1 unshare -n "$0" "$bin" "$phones" "$interval" "$seconds" "${depths[@]}"
fi
ip link set lo up
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
metric() { curl -s "http://127.0.0.1:9478/metrics" | awk -v name="$1" '$1 == name {print $2}'; }

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $phones phones reporting every $interval s"
for depth in "${depths[@]}"; do
  "$bin/qel-statd" > /dev/null &
  statd=$!
  until grep -q '@qel.clientemulator.statistic' /proc/net/unix; do sleep 0.05; done
  "$bin/qel-phones" --ip 10.0.0.1 --ports "5000-$((5000 + phones - 1))" --interval "$interval" > "$work/phones.log" 2>&1 &
  fleet=$!
  until grep -qs "$phones phones" "$work/phones.log"; do sleep 0.1; done
  "$bin/qel-exporter" --depth "$depth" --listen 127.0.0.1:9478 10.0.0.1 2> "$work/exporter.log" &
  exporter=$!
  until [ -n "$(metric qel_drains_total 2>/dev/null)" ] && [ "$(metric qel_drains_total)" -ge 2 ]; do sleep 0.1; done
  e0=$(metric qel_entries_drained_total); d0=$(metric qel_drains_total); s0=$(metric qel_drain_duration_seconds_sum)
  sleep "$seconds"
  e1=$(metric qel_entries_drained_total); d1=$(metric qel_drains_total); s1=$(metric qel_drain_duration_seconds_sum)
  stale=$(curl -s http://127.0.0.1:9478/api/phones | python3 -c '
import json, sys
doc = json.load(sys.stdin)
print(sum(1 for p in doc["phones"] if doc["now"] - (p["last_report"] or 0) > 3), "of", len(doc["phones"]))')
  python3 -c "
e, d, s = $e1 - $e0, $d1 - $d0, $s1 - $s0
print('depth %4d: %3d passes, %6.0f entries a pass, mean pass %.3f s, %6.0f entries/s while draining; no report for 3 s: $stale'
      % ($depth, d, e / max(d, 1), s / max(d, 1), e / max(s, 1e-9)))"
  kill "$exporter" "$fleet" "$statd"
  wait "$exporter" "$fleet" "$statd" 2>/dev/null || true
done
