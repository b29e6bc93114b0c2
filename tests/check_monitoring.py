#!/usr/bin/env python3
"""Every metric that the dashboard and the alert rules name is one that
`brakmorctl metrics` writes.  Usage: check_monitoring.py METRICS_FILE FILE..."""
import json
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

metrics_file, *files = sys.argv[1:]
written = set()
for family in text_string_to_metric_families(open(metrics_file).read()):
    for sample in family.samples:
        written.add(sample.name)
bad = []
for path in files:
    text = open(path).read()
    if path.endswith(".json"):
        json.loads(text)  # a dashboard that does not load is no dashboard
    for name in sorted(set(re.findall(r"\bbrakmor_[a-z_]+\b", text))):
        if name not in written:
            bad.append(f"{path}: {name} is not written by brakmorctl metrics")
print("\n".join(bad) if bad else f"{len(files)} files name only metrics that are written")
sys.exit(1 if bad else 0)
