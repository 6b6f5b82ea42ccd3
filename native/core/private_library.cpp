/*
 * Opens shared libraries through the dynamic loader with their symbols kept local, and looks up
 * functions in them. Each loader failure becomes an error Result whose text names the library, the
 * symbol where there is one, and the loader's own message.
 */
#include "core/private_library.h"

#include <dlfcn.h>

#include <string>

namespace kestrivan::core {
namespace {

std::string last_dl_error() {
  const char* text = dlerror();
  // dlerror() returns null when the loader has recorded no error since the last call, so a fixed
  // text stands in for it then.
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<void*> open_private_library(const char* soname) {
  // RTLD_NODELETE: the functions stay valid for the process whatever else unloads it.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    return fail(std::string("Failed to load ") + soname + " (install it with the system's package manager): " +
                last_dl_error());
  }
  return handle;
}

Result<void> private_symbol(void* handle, const char* soname, const char* name, void*& out) {
  // Clears any pending loader error first, so the dlerror() read after a failed lookup reports
  // this lookup and not an older failure.
  dlerror();
  out = dlsym(handle, name);
  if (out == nullptr) return fail(std::string("Failed to find ") + name + " in " + soname + ": " + last_dl_error());
  return {};
}

}  // namespace kestrivan::core
