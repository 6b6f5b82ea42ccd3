"""numpy-heavy: large array temporaries on three threads (most allocations are sampled)."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np


def work() -> float:
    a = np.ones((512, 512))
    for _ in range(2400):
        a = (a * 1.0001 + 0.5) / 1.0001
    return float(a[0, 0])


with ThreadPoolExecutor(3) as pool:
    results = [pool.submit(work) for _ in range(3)]
print(sum(f.result() for f in results))
