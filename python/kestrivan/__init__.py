"""Kestrivan: memory and runtime profiling for Python batch jobs running in production.

Run a program under the profiler with ``kestrivan run script.py`` (or ``-m module``). Importing
this package loads nothing native: the profiler only starts inside a program that the launcher
started.
"""

try:
    from kestrivan._version import __version__
except ImportError:  # running from a source tree that was never built
    __version__ = "0+unknown"

__all__ = ["__version__"]
