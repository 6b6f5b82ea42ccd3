#include "memtrack/callstack.h"
