#pragma once
// A shared library opened while the program runs rather than when it starts, for libraries that
// few commands use: every library loaded at start-up, with the libraries it loads in turn, adds
// to the start-up of every process, most of which never call it. Once opened, a library stays
// for the life of the process.
#include <string>

#include "core/result.hpp"

namespace orbin {

class SharedLibrary {
 public:
  // The library by its file name (its soname); the error is the loader's text.
  static Result<SharedLibrary> open(const char* soname);

  // Sets `function` to the library's function `name` (found in the library or the libraries it
  // loaded). After a failure `error` holds its text, and later calls leave their functions be.
  template <class F>
  void bind(F*& function, const char* name, std::string& error) const {
    if (!error.empty()) return;
    if (void* address = symbol(name, error)) function = reinterpret_cast<F*>(address);
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name, std::string& error) const;

  void* handle_;
};

}  // namespace orbin
