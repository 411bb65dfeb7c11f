# The WebAssembly runtime and the extension world bindings.
#
# wasmtime's C API is built as one static library by scripts/setup.d/wasmtime.sh into a cache
# outside the clone, keyed by the pinned version and the wrapper crate's files; the world's C++
# types and tables are generated from wit/ with wasm-tools (scripts/setup.d/wasm-tools.sh).
# When a cache is missing (a new checkout that skipped scripts/setup) the script runs here.

# ---- wasmtime ---------------------------------------------------------------------------------
set(_capi ${CMAKE_SOURCE_DIR}/src/wasm/capi)
# The cache folder, keyed by the pinned version and the crate's files (src/wasm/capi/cache-key.sh).
execute_process(COMMAND ${CMAKE_COMMAND} -E env ORBIN_CACHE_DIR=${ORBIN_CACHE_DIR} bash ${_capi}/cache-key.sh
  OUTPUT_VARIABLE ORBIN_WASMTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(GLOB _rust ${_capi}/src/*.rs)
file(GLOB _headers ${_capi}/include/*.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_capi}/Cargo.toml ${_capi}/Cargo.lock ${_capi}/build.rs ${_capi}/cache-key.sh ${_rust} ${_headers})

if(NOT EXISTS ${ORBIN_WASMTIME_DIR}/done)
  message(STATUS "Building the WebAssembly runtime into ${ORBIN_WASMTIME_DIR}")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/setup.d/wasmtime.sh RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${ORBIN_WASMTIME_DIR}/done)
    message(FATAL_ERROR "The WebAssembly runtime could not be built; run scripts/setup")
  endif()
endif()

file(READ ${ORBIN_WASMTIME_DIR}/native-libs.txt _native)
string(STRIP "${_native}" _native)
separate_arguments(_native UNIX_COMMAND "${_native}")
add_library(orbin_wasmtime STATIC IMPORTED GLOBAL)
set_target_properties(orbin_wasmtime PROPERTIES
  IMPORTED_LOCATION ${ORBIN_WASMTIME_DIR}/lib/liborbin_wasmtime.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORBIN_WASMTIME_DIR}/include
  INTERFACE_LINK_LIBRARIES "${_native}")

# orbin_pinned_tool(NAME PIN OUT [PROGRAM P]): OUT is the path of the program P (NAME when not
# given) that scripts/setup.d/NAME.sh installs into the cache at the version of its line
# `PIN=...`; the script runs when it is missing.
function(orbin_pinned_tool name pin out)
  cmake_parse_arguments(arg "" "PROGRAM" "" ${ARGN})
  if(NOT arg_PROGRAM)
    set(arg_PROGRAM ${name})
  endif()
  set(script ${CMAKE_SOURCE_DIR}/scripts/setup.d/${name}.sh)
  file(STRINGS ${script} line REGEX "^${pin}=")
  string(REGEX REPLACE "^${pin}=" "" version "${line}")
  set(tool ${ORBIN_CACHE_DIR}/${name}-${version}/bin/${arg_PROGRAM})
  if(NOT EXISTS ${tool})
    execute_process(COMMAND bash ${script} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${tool})
      message(FATAL_ERROR "${name} could not be installed; run scripts/setup")
    endif()
  endif()
  set(${out} ${tool} PARENT_SCOPE)
endfunction()

# ---- wasm-tools (reads the WIT for the generator, builds the test components) -------------------
orbin_pinned_tool(wasm-tools wasm_tools_version ORBIN_WASM_TOOLS)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# ---- the world bindings, generated from the WIT ------------------------------------------------
set(ORBIN_WIT_DIR ${CMAKE_SOURCE_DIR}/wit)
set(_gen ${CMAKE_BINARY_DIR}/generated/wasm)
set(ORBIN_WORLD_JSON ${_gen}/world.json)
set(_generated ${_gen}/wasm/world_counts.hpp ${_gen}/wasm/world_types.hpp ${_gen}/wasm/world_tables.cpp
  ${_gen}/wasm/host_api.hpp ${_gen}/wasm/host_table.cpp ${_gen}/wasm/extension_api.hpp
  ${_gen}/wasm/recording_host_api.hpp)
add_custom_command(
  OUTPUT ${ORBIN_WORLD_JSON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
  COMMAND ${ORBIN_WASM_TOOLS} component wit --json ${ORBIN_WIT_DIR} > ${ORBIN_WORLD_JSON}
  DEPENDS ${ORBIN_WIT_DIR}/orbin-extension.wit
  COMMENT "Reading the extension world")
# The call wrappers made are those the wasm layer's own sources call.
file(GLOB_RECURSE _wasm_callers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/wasm/*.cpp ${CMAKE_SOURCE_DIR}/src/wasm/*.hpp)
add_custom_command(
  OUTPUT ${_generated}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/src/wasm/gen/generate_bindings.py ${ORBIN_WORLD_JSON} ${_gen}/wasm
          ${_wasm_callers}
  DEPENDS ${ORBIN_WORLD_JSON} ${CMAKE_SOURCE_DIR}/src/wasm/gen/generate_bindings.py ${_wasm_callers}
  COMMENT "Generating the extension world bindings")

# The wasm layer (its sources come from src/wasm by cmake/layers.cmake) holds the generated files.
target_sources(orbin_wasm PRIVATE ${_generated})
target_include_directories(orbin_wasm PUBLIC ${_gen})
target_link_libraries(orbin_wasm PUBLIC orbin_wasmtime)
# A relative language-server argument is tried against the checkout the program was built from.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/wasm/host/bridge/settings.cpp PROPERTIES COMPILE_DEFINITIONS
  "ORBIN_BRIDGE_ARGUMENT_BASE=\"${CMAKE_SOURCE_DIR}\"")

# ---- the C toolchain of the test extensions ------------------------------------------------------
orbin_pinned_tool(wit-bindgen wit_bindgen_version ORBIN_WIT_BINDGEN)
find_program(ORBIN_WASM_CLANG NAMES clang clang-14 REQUIRED)
# Debian's wasi-libc (the sysroot) and the wasm32 compiler runtime, from scripts/setup.
if(NOT EXISTS /usr/lib/wasm32-wasi/libc.a)
  message(FATAL_ERROR "The wasm32 C library is missing (Debian package wasi-libc); run scripts/setup")
endif()

# ---- the TypeScript server the bridge tests talk to (from the npm registry) ---------------------
orbin_pinned_tool(typescript typescript_version ORBIN_TSSERVER PROGRAM tsserver)

# ---- test components, built from the WIT at build time (never committed) ------------------------
# orbin_wasm_fixtures(TARGET): TARGET depends on the components, built into ORBIN_WASM_FIXTURES_DIR.
set(ORBIN_WASM_FIXTURES_DIR ${CMAKE_BINARY_DIR}/wasm-fixtures)
function(orbin_wasm_fixtures target)
  set(out ${ORBIN_WASM_FIXTURES_DIR})
  if(NOT TARGET orbin_wasm_fixtures)
    set(script ${CMAKE_SOURCE_DIR}/tests/wasm/fixtures/make_fixtures.py)
    set(guests ${CMAKE_SOURCE_DIR}/tests/wasm/guests)
    file(GLOB guest_sources CONFIGURE_DEPENDS ${guests}/*)
    add_custom_command(
      OUTPUT ${out}/stamp
      COMMAND ${Python3_EXECUTABLE} ${script} --wasm-tools ${ORBIN_WASM_TOOLS} --world-json ${ORBIN_WORLD_JSON}
              --wit ${ORBIN_WIT_DIR} --clang ${ORBIN_WASM_CLANG} --wit-bindgen ${ORBIN_WIT_BINDGEN}
              --guests ${guests} --out ${out}
      DEPENDS ${script} ${ORBIN_WORLD_JSON} ${ORBIN_WIT_DIR}/orbin-extension.wit ${guest_sources}
      COMMENT "Building the test extension components")
    add_custom_target(orbin_wasm_fixtures DEPENDS ${out}/stamp)
  endif()
  add_dependencies(${target} orbin_wasm_fixtures)
endfunction()
