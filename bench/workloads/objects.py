"""Object-heavy: many small dicts, lists, strings and class instances, on three threads."""

from concurrent.futures import ThreadPoolExecutor
import sys

# Repetitions multiplier (first argument), for longer runs where start-up is a small share.
SCALE = int(sys.argv[1]) if len(sys.argv) > 1 else 1


class Point:
    __slots__ = ("x", "y", "label")

    def __init__(self, x: int, y: int, label: str):
        self.x, self.y, self.label = x, y, label


def work() -> int:
    kept = 0
    for r in range(500 * SCALE):
        rows = [{"id": i, "name": str(i), "values": [i, i + 1, i + 2]} for i in range(2000)]
        points = [Point(i, r, f"p{i}") for i in range(2000)]
        kept += len(rows) + len(points)
    return kept


with ThreadPoolExecutor(3) as pool:
    results = [pool.submit(work) for _ in range(3)]
print(sum(f.result() for f in results))
