"""Text processing: regular expressions, JSON and string methods over log-like lines."""

import json
import re

LINE = re.compile(r"(?P<time>\d+:\d+:\d+) (?P<level>[A-Z]+) (?P<who>\w+)=(?P<value>[\d.]+) (?P<text>.*)")

lines = [f"{i % 24:02}:{i % 60:02}:{i % 59:02} {('INFO', 'WARN', 'ERROR')[i % 3]} user{i % 97}={i * 0.37:.2f} "
         f"request {i} took {i % 1000} ms for /api/v{i % 3}/items/{i}" for i in range(60000)]
counts: dict = {}
for line in lines:
    match = LINE.match(line)
    if match is None:
        continue
    record = match.groupdict()
    words = record.pop("text").lower().split()
    record["words"] = len(words)
    record["path"] = next((w for w in words if w.startswith("/")), "").strip("/").split("/")
    encoded = json.dumps(record, sort_keys=True)
    key = json.loads(encoded)["level"]
    counts[key] = counts.get(key, 0) + len(encoded)
print(sorted(counts.items()))
