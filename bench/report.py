#!/usr/bin/env python3
"""The tables of bench/compare.sh's figures, in Markdown, and the plot's data.

   report.py DATA.tsv PLOT.tsv

Every figure is the median of the repeats. A ratio is the median of the repeats' own ratios:
the runs of one repeat are back to back, so the machine's drift over the whole run cancels
out of them."""
import csv
import statistics
import sys
from collections import defaultdict

data_path, plot_path = sys.argv[1], sys.argv[2]
def number(row, field):
    return float(row[field]) if row.get(field) else None


def median(rows, field):
    values = [number(r, field) for r in rows if r.get(field)]
    return statistics.median(values) if values else None


def paired(ours, theirs, field="rps"):
    """Median over the repeats of ours[field] / theirs[field]."""
    by_repeat = {r["repeat"]: number(r, field) for r in theirs if r.get(field)}
    ratios = [number(r, field) / by_repeat[r["repeat"]] for r in ours
              if r.get(field) and by_repeat.get(r["repeat"])]
    return statistics.median(ratios) if ratios else None


def add_cost(row):
    """The server's processor time per request, in µs: what throughput would be bound by if the
    server had its core to itself, whatever else the machine ran."""
    busy, rps = number(row, "server_busy"), number(row, "rps")
    row["cost_us"] = f"{busy / rps * 1e6:.3f}" if busy and rps else ""


def efficiency(ours, theirs):
    """Median over the repeats of their cost per request over ours: above 1, ours is cheaper."""
    ratio = paired(theirs, ours, "cost_us")
    return None if ratio is None else ratio


def fmt(value, style):
    return "" if value is None else format(value, style)


def limit(rows):
    """What the run's length went to: the server's core, the generator's loop, the machine's other
    processes (which kept one of the two waiting for its core), or neither (latency)."""
    server, generator = median(rows, "server_busy"), median(rows, "generator_busy")
    waited = max(median(rows, "server_kept_waiting") or 0, median(rows, "generator_kept_waiting") or 0)
    if server is not None and server >= 0.9:
        return "server"
    if generator is not None and generator >= 0.9:
        return "generator"
    if waited >= 0.1:
        return "machine"
    return "latency"


def target(met):
    return "**met**" if met else "**not met**"


runs = defaultdict(list)
# The unattacked partner of an attacked run is a second run of a case measured before in the same
# repeat: compare.sh runs the cases of the servers' comparison first, then the attacked pairs.
calm = defaultdict(list)
seen = set()
with open(data_path) as f:
    for row in csv.DictReader(f, delimiter="\t"):
        key = (row["workload"], int(row["connections"]) if row["workload"] != "scale" else 0,
               int(row["depth"]), int(row["stallers"]), row["server"])
        add_cost(row)
        if (key, row["repeat"]) in seen:
            calm[key].append(row)
        else:
            seen.add((key, row["repeat"]))
            runs[key].append(row)

cases = sorted({k[:3] for k in runs if k[3] == 0 and k[0] != "scale"},
               key=lambda k: (["rtt", "report", "get", "connect"].index(k[0]), k[1], k[2]))
print("| workload | connections | depth | qel-statd req/s | one-record req/s | batching req/s "
      "| ratio to one-record | ratio to batching | p50 µs | p99 µs | one-record p99 µs | batching p99 µs "
      "| busy: server, generator | kept waiting: server, generator | limit: qel-statd, one-record, batching "
      "| server µs per request: qel-statd, one-record, batching | by server time: ratio to one-record | to batching "
      "| bytes/connection |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|---|---:|---:|---:|")
ratios = {}
costs = {}
plot = defaultdict(list)
for case in cases:
    ours, one, batch = (runs.get(case + (0, s), []) for s in ("statd", "baseline", "batching"))
    to_one, to_batch = paired(ours, one), paired(ours, batch)
    cheaper_one, cheaper_batch = efficiency(ours, one), efficiency(ours, batch)
    ratios[case] = (to_one, to_batch)
    costs[case] = (cheaper_one, cheaper_batch)
    print(f"| {case[0]} | {case[1]} | {case[2]} | {fmt(median(ours, 'rps'), ',.0f')} | {fmt(median(one, 'rps'), ',.0f')} "
          f"| {fmt(median(batch, 'rps'), ',.0f')} | {fmt(to_one, '.2f')} | {fmt(to_batch, '.2f')} "
          f"| {fmt(median(ours, 'p50_us'), '.1f')} | {fmt(median(ours, 'p99_us'), '.1f')} "
          f"| {fmt(median(one, 'p99_us'), '.1f')} | {fmt(median(batch, 'p99_us'), '.1f')} "
          f"| {fmt(median(ours, 'server_busy'), '.2f')}, {fmt(median(ours, 'generator_busy'), '.2f')} "
          f"| {fmt(median(ours, 'server_kept_waiting'), '.2f')}, {fmt(median(ours, 'generator_kept_waiting'), '.2f')} "
          f"| {limit(ours)}, {limit(one)}, {limit(batch)} "
          f"| {fmt(median(ours, 'cost_us'), '.2f')}, {fmt(median(one, 'cost_us'), '.2f')}, {fmt(median(batch, 'cost_us'), '.2f')} "
          f"| {fmt(cheaper_one, '.2f')} | {fmt(cheaper_batch, '.2f')} "
          f"| {fmt(median(ours, 'bytes_per_connection'), '.0f')} |")
    if case[0] in ("rtt", "report") and case[2] == 1:
        plot[case[0]].append((case[1], median(ours, "rps"), median(one, "rps"), median(batch, "rps"),
                              median(ours, "p99_us"), median(one, "p99_us"), median(batch, "p99_us")))

print()
print("Stalling peers (qel-statd alone; each attacked run paired with the unattacked run beside it):")
print()
print("| workload | connections | stallers | req/s | p50 µs | p99 µs | p99.9 µs | throughput ratio | p99 ratio "
      "| busy: server, generator | kept waiting: server, generator | ended by the server in the run (one repeat) |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|")
attack_results = []
for key in sorted(k for k in runs if k[3] > 0):
    workload, connections, depth, stallers, server = key
    partner, attacked = calm.get((workload, connections, depth, 0, server), []), runs[key]
    throughput, p99 = paired(attacked, partner), paired(attacked, partner, "p99_us")
    attack_results.append((workload, connections, stallers, throughput, p99))
    for label, rows, t, p in (("0", partner, None, None), (str(stallers), attacked, throughput, p99)):
        notes = sorted({r["note"] for r in rows if r["note"]})
        print(f"| {workload} | {connections} | {label} | {fmt(median(rows, 'rps'), ',.0f')} | {fmt(median(rows, 'p50_us'), '.1f')} "
              f"| {fmt(median(rows, 'p99_us'), '.1f')} | {fmt(median(rows, 'p999_us'), '.1f')} | {fmt(t, '.2f')} | {fmt(p, '.2f')} "
              f"| {fmt(median(rows, 'server_busy'), '.2f')}, {fmt(median(rows, 'generator_busy'), '.2f')} "
              f"| {fmt(median(rows, 'server_kept_waiting'), '.2f')}, {fmt(median(rows, 'generator_kept_waiting'), '.2f')} "
              f"| {notes[0] if notes else ''} |")

scale = runs.get(("scale", 0, 1, 0, "statd"), [])
print()
if scale:
    notes = sorted({r["note"] for r in scale})
    print(f"Scale: {fmt(median(scale, 'connections'), ',.0f')} announced phones held at once (median of {len(scale)}; "
          f"stopped by {'; '.join(notes)}), the server's resident memory growing by "
          f"{fmt(median(scale, 'bytes_per_connection'), '.0f')} bytes per phone.")
    print()

print("Against the targets (ratios are medians of paired repeats; in brackets the same ratios reckoned from the "
      "servers' processor time per request, which the machine's other load does not enter):")
print()


def cost_note(case):
    one, batch = costs.get(case, (None, None))
    return f" [by server time: {fmt(one, '.2f')} of one-record, {fmt(batch, '.2f')} of batching]"


for connections in (16, 64, 256):
    to_one, to_batch = ratios.get(("report", connections, 1), (None, None))
    if to_one is not None and to_batch is not None:
        print(f"- `report` at {connections}: {to_batch:.2f} of the batching baseline (target 0.9), "
              f"{to_one:.2f} of the one-record baseline (target 2): {target(to_batch >= 0.9 and to_one >= 2)}"
              f"{cost_note(('report', connections, 1))}")
for (workload, connections, depth), (to_one, to_batch) in ratios.items():
    if workload == "rtt" and to_one is not None and to_batch is not None:
        print(f"- `rtt` at {connections}: {to_one:.2f} of the one-record baseline, {to_batch:.2f} of the batching "
              f"baseline (target 0.95 of both): {target(min(to_one, to_batch) >= 0.95)}"
              f"{cost_note((workload, connections, depth))}")
for (workload, connections, depth), (to_one, to_batch) in ratios.items():
    if workload == "connect" and to_one is not None:
        print(f"- `connect` {connections}: {to_one:.2f} of the one-record baseline, {fmt(to_batch, '.2f')} of the "
              f"batching one (target 0.9): {target(to_one >= 0.9)}{cost_note((workload, connections, depth))}")
for workload, connections, stallers, throughput, p99 in attack_results:
    if throughput is not None and p99 is not None:
        print(f"- `{workload}` at {connections} with {stallers} stallers: {throughput:.2f} of the unattacked throughput "
              f"(target 0.9), p99 {p99:.2f} times the unattacked (target at most 2): {target(throughput >= 0.9 and p99 <= 2)}")
if scale:
    per_phone = median(scale, "bytes_per_connection")
    print(f"- memory per announced phone at {fmt(median(scale, 'connections'), ',.0f')} phones: {per_phone:.0f} bytes "
          f"(target under 1024): {target(per_phone < 1024)}")

with open(plot_path, "w") as f:
    for workload in ("rtt", "report"):
        for row in plot[workload]:
            f.write("\t".join("" if v is None else str(v) for v in row) + "\n")
        f.write("\n\n")
