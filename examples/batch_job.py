"""An example batch job: loads data, transforms it in worker threads and writes a summary.

It allocates a few hundred MiB at its peak, spends time both on the CPU and waiting, and uses
numpy, so a report shows memory and runtime in Python and native code.
"""

import argparse
import threading
import time

import numpy as np


def load_data(rows: int) -> np.ndarray:
    rng = np.random.default_rng(42)
    return rng.normal(size=(rows, 64))


def normalise(block: np.ndarray) -> np.ndarray:
    centred = block - block.mean(axis=0)
    return centred / (centred.std(axis=0) + 1e-9)


def summarise(block: np.ndarray) -> dict:
    cov = np.cov(block, rowvar=False)
    return {"trace": float(np.trace(cov)), "max": float(block.max())}


def fetch_reference(delay: float) -> list:
    time.sleep(delay)  # stands in for waiting on a remote service
    return [i * i for i in range(100_000)]


def worker(block: np.ndarray, results: list, index: int) -> None:
    results[index] = summarise(normalise(block))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=400_000)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()

    data = load_data(args.rows)
    reference = fetch_reference(0.3)
    blocks = np.array_split(data, args.threads)
    results: list = [None] * args.threads
    threads = [threading.Thread(target=worker, args=(b, results, i)) for i, b in enumerate(blocks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    total = sum(r["trace"] for r in results)
    print(f"processed {args.rows} rows in {args.threads} blocks; trace sum {total:.1f}; reference {len(reference)}")


if __name__ == "__main__":
    main()
