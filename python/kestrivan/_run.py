# The profiled interpreter's __main__: initialises the profiler and runs the user's program.
# An uncaught exception leaves without the launcher's own frames; a bare ``raise`` adds none, so
# the traceback looks exactly like plain Python's.
from kestrivan._bootstrap import run, strip_own_frames

try:
    run()
except BaseException as e:
    e.__traceback__ = strip_own_frames(e.__traceback__)
    raise
