"""numpy-heavy: large array temporaries on three threads (most allocations are sampled)."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import sys

# Repetitions multiplier (first argument), for longer runs where start-up is a small share.
SCALE = int(sys.argv[1]) if len(sys.argv) > 1 else 1


def work() -> float:
    a = np.ones((512, 512))
    for _ in range(2400 * SCALE):
        a = (a * 1.0001 + 0.5) / 1.0001
    return float(a[0, 0])


with ThreadPoolExecutor(3) as pool:
    results = [pool.submit(work) for _ in range(3)]
print(sum(f.result() for f in results))
