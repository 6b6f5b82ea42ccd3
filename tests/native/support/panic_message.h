// Test helper: the message of the internal failure that `f` raises.
#pragma once

#include <string>

#include "core/panic.h"

namespace kestrivan::testing_support {

inline std::string panic_message(auto&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

}  // namespace kestrivan::testing_support
