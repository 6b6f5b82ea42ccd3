"""Allocation-heavy: many small objects and numpy temporaries, freed again."""

import numpy as np

for _ in range(200):
    rows = [{"id": i, "name": str(i), "values": [i, i + 1, i + 2]} for i in range(2000)]
    del rows
a = np.ones((512, 512))
for _ in range(300):
    a = (a * 1.0001 + 0.5) / 1.0001
