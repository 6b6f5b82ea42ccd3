// Libraries needed only when a job ends (HTTP, tar reading) are opened then, with their symbols
// kept out of the process's global scope, rather than linked: linked, they and their dozens of
// dependencies would be mapped and relocated at every profiled program's start, and the program's
// own symbol lookups (a bundled TLS library, say) could bind to them.
#pragma once

#include <expected>
#include <utility>

#include "core/error.h"

namespace kestrivan::core {

// The library's handle, opened on first use and never closed.
Result<void*> open_private_library(const char* soname);

// Points `out` at the function `name` of the library `handle`.
Result<void> private_symbol(void* handle, const char* soname, const char* name, void*& out);

template <class Function>
Result<void> resolve_private(void* handle, const char* soname, const char* name, Function*& out) {
  void* address = nullptr;
  if (auto r = private_symbol(handle, soname, name, address); !r) return r;
  out = reinterpret_cast<Function*>(address);
  return {};
}

}  // namespace kestrivan::core

// A table `Name` with one pointer per function that LIST (an X-macro over function names) names,
// typed from the library's own header, and `Name::load(soname)`, which opens the library and
// resolves them all.
#define KV_PRIVATE_LIBRARY(Name, LIST)                                                  \
  struct Name {                                                                         \
    LIST(KV_PRIVATE_LIBRARY_DECLARE)                                                    \
    static ::kestrivan::Result<Name> load(const char* soname) {                         \
      auto handle = ::kestrivan::core::open_private_library(soname);                    \
      if (!handle) return std::unexpected(std::move(handle.error()));                   \
      Name api;                                                                         \
      LIST(KV_PRIVATE_LIBRARY_RESOLVE)                                                  \
      return api;                                                                       \
    }                                                                                   \
  };
#define KV_PRIVATE_LIBRARY_DECLARE(name) decltype(&::name) name = nullptr;
#define KV_PRIVATE_LIBRARY_RESOLVE(name)                                                        \
  if (auto r = ::kestrivan::core::resolve_private(*handle, soname, #name, api.name); !r) { \
    return std::unexpected(std::move(r.error()));                                                \
  }
