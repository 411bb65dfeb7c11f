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
  // Opens the library by its file name (its soname) and fills a `Table` of its functions, each
  // named by `bind_each` (found in the library or the libraries it loaded):
  //   SharedLibrary::load<Table>("libx.so.1", [](auto& bind, Table& t) { bind(t.run, "x_run"); });
  // The error is the loader's text, for the library or the first function not found.
  template <class Table, class BindEach>
  static Result<Table> load(const char* soname, BindEach bind_each) {
    auto library = open(soname);
    if (!library) return fail(library.error());
    Table table;
    std::string error;
    auto bind = [&]<class F>(F*& function, const char* name) {
      if (!error.empty()) return;
      if (void* address = library->symbol(name, error)) function = reinterpret_cast<F*>(address);
    };
    bind_each(bind, table);
    if (!error.empty()) return fail(error);
    return table;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  static Result<SharedLibrary> open(const char* soname);
  void* symbol(const char* name, std::string& error) const;

  void* handle_;
};

}  // namespace orbin
