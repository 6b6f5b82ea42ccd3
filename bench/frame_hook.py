"""Call-heavy pure Python: every call passes through the frame-evaluation hook.

Compare, as whole processes:
    python bench/frame_hook.py
    python -m kestrivan run --no-report bench/frame_hook.py
"""

import sys


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 27
    print(fib(n))
