/*
 * Gives the header's constants their values from build macros; including the header matters,
 * because its extern declarations keep these const objects from being local to this file.
 */
#include "support/build_paths.hpp"

namespace orbin::build_paths {

const char* const invoke = ORBIN_INVOKE_PATH;
const char* const editor = ORBIN_EDITOR_PATH;
const char* const fixture_shell = ORBIN_FIXTURE_SHELL_PATH;
const char* const menu_probe = ORBIN_MENU_PROBE_PATH;
const char* const frontend_dir = ORBIN_FRONTEND_DIR;
const char* const source_dir = ORBIN_SOURCE_DIR;
const char* const testdata_dir = ORBIN_TESTDATA_DIR;
const char* const wasm_fixtures = ORBIN_WASM_FIXTURES;
const char* const tsserver = ORBIN_TSSERVER;

}  // namespace orbin::build_paths
