#!/usr/bin/env python3
"""Ratios of quib-proxy to the direct connection from the shared harness's
metrics files, as the performance table states them: added cold latency,
keep-alive, event-stream and bulk rates as a share of direct, the blind
tunnel against direct bulk h1, and the proxy's memory figures.

usage: bench/shared_bench_ratios.py DIR
(DIR holds direct-N.tsv and quib-N.tsv, one pair per pass)
"""
import glob
import os
import statistics
import sys


def load(paths):
    vals = {}
    for path in paths:
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("\t")
                try:
                    vals.setdefault(key, []).append(float(value))
                except ValueError:
                    pass
    return vals


def med(vals, key):
    xs = vals.get(key)
    return statistics.median(xs) if xs else None


def span(vals, key, scale=1.0):
    xs = vals.get(key)
    if not xs or len(xs) < 2:
        return ""
    return " (%.0f–%.0f)" % (min(xs) * scale, max(xs) * scale)


def main():
    d = sys.argv[1]
    direct = load(sorted(glob.glob(os.path.join(d, "direct-*.tsv"))))
    quib = load(sorted(glob.glob(os.path.join(d, "quib-*.tsv"))))
    rows = []

    def added(key, label):
        a, b = med(direct, key), med(quib, key)
        if a is not None and b is not None:
            rows.append((label, "%.2f ms" % a, "%+.2f ms" % (b - a)))

    def ratio(key, label, base_key=None):
        base_key = base_key or key
        a, b = med(direct, base_key), med(quib, key)
        if a and b is not None:
            # The range shows each quib-proxy sample against the direct median.
            rows.append((label, "%.0f" % a, "%.0f %%%s" % (100 * b / a, span(quib, key, 100 / a))))

    added("cold_p50", "cold request, added p50")
    added("cold_p90", "cold request, added p90")
    added("curlcold_p50", "curl-cold, added p50")
    for key, label in [("warm_h1", "warm h1 (req/s)"), ("warm_h2", "warm h2 (req/s)"),
                       ("sse_h1", "event stream h1 (resp/s)"), ("sse_h2", "event stream h2 (resp/s)"),
                       ("bulk_h1", "bulk h1 (MB/s)"), ("bulk_h2", "bulk h2 (MB/s)")]:
        ratio(key, label)
    ratio("blind", "blind tunnel ÷ direct bulk h1", "bulk_h1")
    per_conn = med(quib, "idle_per_conn_kib")
    if per_conn is not None:
        rows.append(("RSS per idle intercepted connection", "", "%.0f KiB" % per_conn))
    peak, base = med(quib, "peak_rss_mib"), med(quib, "idle_base_mib")
    if peak is not None:
        rows.append(("peak RSS over the bench", "", "%.1f MiB (%.1f MiB at start)" % (peak, base or 0)))

    print("| figure | direct | quib-proxy |")
    print("|---|---|---|")
    for label, a, b in rows:
        print("| %s | %s | %s |" % (label, a, b))


if __name__ == "__main__":
    main()
