#pragma once
// Where the build put the programs and data the tests use. They are compiled into one source
// file only, so that no other file's compilation depends on where the checkout is: a clone in
// another folder then reuses the compiler cache.
namespace orbin::build_paths {

extern const char* const invoke;         // orbin-invoke
extern const char* const editor;         // orbin
extern const char* const fixture_shell;  // orbin-fixture-shell
extern const char* const menu_probe;     // orbin-menu-probe
extern const char* const frontend_dir;   // the built front end
extern const char* const source_dir;     // the checkout
extern const char* const testdata_dir;   // tests/data: the conformance data
extern const char* const wasm_fixtures;  // the test extension components
extern const char* const tsserver;       // the pinned TypeScript package's tsserver

}  // namespace orbin::build_paths
