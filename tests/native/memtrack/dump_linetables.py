"""Dumps real CPython 3.11 location tables with the line CPython itself gives every code unit.

Usage: dump_linetables.py OUTPUT

Compiles a few dozen standard-library modules and a generated module built to need the rarer
entry forms (long-form entries, large line jumps, lines far past 4096), walks every code object,
nested ones included, and writes one line per code object:

    <name> <co_firstlineno> <co_linetable as hex, or "-" when empty> <line of unit 0> <line of unit 1> ...

with "-" for a code unit that CPython gives no line (a no-location entry).
"""

import importlib.util
import sys
import types

MODULES = [
    "_pydecimal", "argparse", "ast", "asyncio.base_events", "asyncio.tasks", "calendar",
    "collections", "configparser", "contextlib", "csv", "dataclasses", "datetime", "difflib",
    "email._header_value_parser", "enum", "fractions", "functools", "http.client", "inspect",
    "ipaddress", "json.decoder", "logging", "pathlib", "pickle", "pprint", "re._compiler",
    "re._parser", "shutil", "statistics", "string", "subprocess", "tarfile", "tempfile",
    "textwrap", "threading", "tokenize", "traceback", "typing", "unittest.case", "urllib.parse",
    "zipfile",
]


def generated_source():
    """Code whose tables need long-form entries, negative deltas and multi-byte varints."""
    wide = " " * 150
    parts = [
        "import functools\n",
        "@functools.lru_cache(\n    maxsize=None,\n)\n",
        "def decorated(a,\n              b):\n"
        "    total = 0\n"
        "    for i in range(a):\n"
        "        for j in range(b):\n"
        "            total += (i *\n                      j)\n"
        "    return total\n",
        "def wide():\n    x = 1\n    if x: y = [" + wide + "x,\n" + wide + "x]\n    return y\n",
        "def handlers(v):\n"
        "    try:\n        return 1 / v\n"
        "    except ZeroDivisionError as e:\n        raise ValueError(v) from e\n"
        "    finally:\n        v = None\n",
        "async def coro(xs):\n    async with xs as x:\n        return [y async for y in x]\n",
        "def far():\n    a = 1\n" + "\n" * 5000 + "    b = 2\n" + "\n" * 70000 + "    return (a,\n" +
        "\n" * 9000 + "            b)\n",
        "\n" * 300000,
        "class Late:\n    def m(self, z=lambda q: q +\n          1):\n        yield from range(3)\n",
    ]
    return "".join(parts)


def code_objects(code):
    yield code
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            yield from code_objects(const)


def sources():
    for name in MODULES:
        spec = importlib.util.find_spec(name)
        if spec is None or not spec.origin or not spec.origin.endswith(".py"):
            raise SystemExit(f"no Python source for standard module {name}")
        with open(spec.origin, "rb") as f:
            yield spec.origin, f.read()
    yield "<generated>", generated_source()


def unit_lines(code):
    lines = [position[0] for position in code.co_positions()]
    if len(lines) != len(code.co_code) // 2:
        raise SystemExit(f"{code.co_qualname}: one position per code unit expected")
    # co_lines describes the same table by ranges; the two views must agree unit by unit.
    for start, end, line in code.co_lines():
        for unit in range(start // 2, end // 2):
            if lines[unit] != line:
                raise SystemExit(f"{code.co_qualname}: co_lines and co_positions disagree at unit {unit}")
    return lines


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    if sys.version_info[:2] != (3, 11):
        raise SystemExit(f"CPython 3.11 required, this is {sys.version.split()[0]}")
    count = 0
    with open(sys.argv[1], "w") as out:
        for filename, source in sources():
            for code in code_objects(compile(source, filename, "exec")):
                name = f"{filename}:{code.co_qualname}".replace(" ", "_")
                table = code.co_linetable.hex() or "-"
                lines = " ".join("-" if line is None else str(line) for line in unit_lines(code))
                out.write(f"{name} {code.co_firstlineno} {table} {lines}\n")
                count += 1
    print(f"{count} code objects", file=sys.stderr)


if __name__ == "__main__":
    main()
