"""Call-heavy pure Python: every call passes through the frame hook."""


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


fib(27)
