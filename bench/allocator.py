"""Allocation-heavy Python: many small dicts and lists and numpy temporaries, on several threads,
so nearly every step passes through the interposed allocator and a sample is taken about once
per MiB allocated per thread.

Compare, as whole processes:
    python bench/allocator.py
    python -m kestrivan run --no-report bench/allocator.py
"""

import sys
import threading

import numpy as np


def churn(rounds: int) -> int:
    total = 0
    for i in range(rounds):
        records = [{"id": j, "tags": [j, j + 1], "name": str(j)} for j in range(200)]
        a = np.arange(20_000, dtype=np.float64)
        b = (a * 2.0 + 1.0) / 3.0  # two temporaries per line
        total += len(records) + int(b[-1])
    return total


if __name__ == "__main__":
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 1500
    results = []
    threads = [threading.Thread(target=lambda: results.append(churn(rounds))) for _ in range(2)]
    for t in threads:
        t.start()
    results.append(churn(rounds))
    for t in threads:
        t.join()
    print(sum(results))
