#pragma once

#include <string>

#include "core/error.h"

namespace kestrivan {

enum class InitializationMode : int {
  ParentProcessSingleJob = 0,
  ParentProcessMultipleJobs = 1,
  ChildProcessPostFork = 2,
};

// Brings the library up in the given mode. Called once per process: by the Python package, or
// by the fork child handler in a child. Panics come back as errors.
Result<void> kestrivan_initialize(InitializationMode mode);

// The interpreter's full version text, as Python shows it in sys.version.
const std::string& python_version();

}  // namespace kestrivan
