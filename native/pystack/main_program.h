// Runs the profiled program as the interpreter's outermost code, the way `python script.py` and
// `python -m module` run it: the launcher's own frames are neither in the program's frame chain
// nor counted against its recursion limit.
#pragma once

struct _object;

namespace kestrivan::pystack {

// A Python function of `_kestrivan_setup`: run_as_main(code, globals) evaluates a code object in
// the given namespace; run_as_main(callable, args) calls `callable(*args)`. Returns the result,
// or null with the exception set.
_object* run_as_main(_object* module, _object* const* args, long nargs);

// Keeps the interpreter's record that the program ended by an unhandled KeyboardInterrupt (which
// makes python die by SIGINT) across the profiler's own work at exit: any Python `eval` of a string,
// such as a namedtuple being defined, clears it.
class KeepUnhandledInterrupt {
 public:
  KeepUnhandledInterrupt() noexcept;
  ~KeepUnhandledInterrupt();
  KeepUnhandledInterrupt(const KeepUnhandledInterrupt&) = delete;
  KeepUnhandledInterrupt& operator=(const KeepUnhandledInterrupt&) = delete;

 private:
  int* flag_;
  int value_;
};

}  // namespace kestrivan::pystack
