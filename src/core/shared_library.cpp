/*
 * Wraps dlopen and dlsym, reporting failures as text; the handle is not closed on destruction, so
 * bound functions outlive the object.
 */
#include "core/shared_library.hpp"

#include <dlfcn.h>

namespace orbin {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(::dlerror());
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name, std::string& error) const {
  ::dlerror();
  // The dlerror call before this clears any older message, so the text read below belongs to this
  // lookup.
  void* address = ::dlsym(handle_, name);
  if (!address) {
    const char* text = ::dlerror();
    error = text ? text : std::string(name) + ": not found";
  }
  return address;
}

}  // namespace orbin
