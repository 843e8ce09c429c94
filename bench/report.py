#!/usr/bin/env python3
"""Medians of the repeated runs, side by side with the baseline, as a Markdown table."""
import csv
import statistics
import sys
from collections import defaultdict

path, single, pair = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
runs = defaultdict(list)
with open(path) as f:
    for row in csv.DictReader(f, delimiter="\t"):
        runs[(row["workload"], int(row["connections"]), row["server"])].append(row)


def median(rows, field):
    values = [float(r[field]) for r in rows if r[field]]
    return statistics.median(values) if values else None


print("| workload | connections | qel-statd req/s | baseline req/s | ratio | p50 µs | p99 µs | p99.9 µs | baseline p99 µs | server core busy | server bytes/connection |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
plot = []
for (workload, connections, server) in sorted(runs, key=lambda k: (k[0], k[1])):
    if server != "statd":
        continue
    ours, base = runs[(workload, connections, "statd")], runs[(workload, connections, "baseline")]
    rps, base_rps = median(ours, "rps"), median(base, "rps")
    # The two servers of one repeat ran back to back, so the machine's drift over the whole run
    # cancels out of their ratio: the ratio is the median of the repeats' ratios.
    by_repeat = {r["repeat"]: float(r["rps"]) for r in base}
    ratio = statistics.median(float(r["rps"]) / by_repeat[r["repeat"]] for r in ours)
    rss = median(ours, "rss_bytes_per_connection")
    print(f"| {workload} | {connections} | {rps:,.0f} | {base_rps:,.0f} | {ratio:.2f} | "
          f"{median(ours, 'p50_us'):.1f} | {median(ours, 'p99_us'):.1f} | {median(ours, 'p999_us'):.1f} | "
          f"{median(base, 'p99_us'):.1f} | {median(ours, 'server_cpu'):.2f} | {'' if rss is None else f'{rss:.0f}'} |")
    if workload in ("rtt", "report"):
        plot.append((workload, connections, rps, base_rps, median(ours, "p99_us"), median(base, "p99_us")))
print()
print(f"Generator check (rtt, 64 connections): one qel-bench {single:,.0f} req/s; "
      f"two side by side, 32 connections each, {pair:,.0f} req/s together.")
with open("docs/benchmarks-plot.tsv", "w") as f:
    for workload in ("rtt", "report"):
        for row in plot:
            if row[0] == workload:
                f.write("\t".join(str(v) for v in row) + "\n")
        f.write("\n\n")
