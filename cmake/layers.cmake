# The layers of src/ as libraries. cmake/layers.json names each layer's folders and the layers
# it uses; orbin_layer(TARGET [LINKS outside libraries...]) builds one from every .cpp under its
# folders (so a new file lands in its folder's layer without a change here) and links the layers
# it uses and the outside libraries given. A layer with no sources yet is an interface library,
# so the layers above can name it already.
#
# The lowest layers (core, text, codecs) are made here with their outside libraries, since the
# fuzz targets (fuzz/CMakeLists.txt) build on them too; the main CMakeLists.txt makes the rest.

cmake_path(ABSOLUTE_PATH CMAKE_CURRENT_LIST_DIR NORMALIZE OUTPUT_VARIABLE _cmake_dir)
cmake_path(GET _cmake_dir PARENT_PATH ORBIN_SOURCE_ROOT)
set(ORBIN_SRC_DIR ${ORBIN_SOURCE_ROOT}/src)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_cmake_dir}/layers.json)
file(READ ${_cmake_dir}/layers.json ORBIN_LAYERS_JSON)

function(orbin_layer target)
  cmake_parse_arguments(arg "" "" "LINKS" ${ARGN})
  string(JSON count LENGTH "${ORBIN_LAYERS_JSON}" layers)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${ORBIN_LAYERS_JSON}" layers ${i} target)
    if(name STREQUAL target)
      set(entry ${i})
    endif()
  endforeach()
  if(NOT DEFINED entry)
    message(FATAL_ERROR "${target} is not a layer of cmake/layers.json")
  endif()

  set(sources)
  string(JSON folders GET "${ORBIN_LAYERS_JSON}" layers ${entry} folders)
  string(JSON n LENGTH "${folders}")
  math(EXPR n "${n} - 1")
  foreach(i RANGE ${n})
    string(JSON folder GET "${folders}" ${i})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${ORBIN_SRC_DIR}/${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  set(uses)
  string(JSON used GET "${ORBIN_LAYERS_JSON}" layers ${entry} uses)
  string(JSON n LENGTH "${used}")
  if(n GREATER 0)
    math(EXPR n "${n} - 1")
    foreach(i RANGE ${n})
      string(JSON layer GET "${used}" ${i})
      list(APPEND uses ${layer})
    endforeach()
  endif()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${uses} ${arg_LINKS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${uses} ${arg_LINKS})
  endif()
endfunction()

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(PkgConfig REQUIRED)

# orbin_system_libraries(TARGET [MODULES pkg-config modules...] [PLAIN library names...]) makes an
# interface library of outside libraries. An executable whose ORBIN_LINK_ARCHIVES property is on
# links their archives where the system has them: a window-less tool that runs one command would
# otherwise spend much of its life mapping and relocating a dozen shared objects. Every other
# executable links the shared objects: the window's toolkit loads most of these libraries
# itself, and a second, static copy in the executable would take over the symbols its libraries
# bind to.
# ORBIN_LINKS_ARCHIVES is true for such an executable, in its own link line.
set(ORBIN_LINKS_ARCHIVES "$<BOOL:$<TARGET_PROPERTY:ORBIN_LINK_ARCHIVES>>")
function(orbin_system_libraries target)
  cmake_parse_arguments(arg "" "" "MODULES;PLAIN" ${ARGN})
  set(shared)
  set(static_names)
  if(arg_MODULES)
    pkg_check_modules(${target} REQUIRED ${arg_MODULES})
    set(shared ${${target}_LINK_LIBRARIES})
    set(static_names ${${target}_STATIC_LIBRARIES})
  endif()
  foreach(lib IN LISTS arg_PLAIN)
    find_library(ORBIN_SHARED_${lib} NAMES ${lib} REQUIRED)
    list(APPEND shared ${ORBIN_SHARED_${lib}})
    list(APPEND static_names ${lib})
  endforeach()
  set(archives)
  foreach(lib IN LISTS static_names)
    # The archives built by cmake/cxx-archives.cmake come first. The C library's own parts stay
    # shared, as does a library that comes without an archive.
    if(ORBIN_CXX_ARCHIVES_DIR AND EXISTS ${ORBIN_CXX_ARCHIVES_DIR}/lib/lib${lib}.a)
      set(ORBIN_ARCHIVE_${lib} ${ORBIN_CXX_ARCHIVES_DIR}/lib/lib${lib}.a)
    elseif(NOT lib MATCHES "^(c|m|dl|pthread|rt)$")
      find_library(ORBIN_ARCHIVE_${lib} NAMES lib${lib}.a HINTS ${${target}_STATIC_LIBRARY_DIRS})
    endif()
    if(ORBIN_ARCHIVE_${lib})
      list(APPEND archives ${ORBIN_ARCHIVE_${lib}})
    else()
      list(APPEND archives ${lib})
    endif()
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${target}_CFLAGS_OTHER})
  target_link_libraries(${target} INTERFACE "$<${ORBIN_LINKS_ARCHIVES}:${archives}>"
    "$<$<NOT:${ORBIN_LINKS_ARCHIVES}>:${shared}>")
endfunction()

# ---- core: dispatch, argument readers, JSON, errors, the task pool, events, logging ----------
# An executable that links archives takes fmt's from cmake/cxx-archives.cmake when there is one,
# and then the C++ runtime's too. It also drops the sections nothing uses: most of them are the
# WebAssembly runtime's, whose addresses the loader would otherwise relocate at every start.
# The layers themselves still compile with fmt::fmt's definitions, whichever is linked.
set(_fmt fmt::fmt)
if(ORBIN_CXX_ARCHIVES_DIR)
  set(_fmt "$<$<NOT:${ORBIN_LINKS_ARCHIVES}>:fmt::fmt>"
    "$<${ORBIN_LINKS_ARCHIVES}:${ORBIN_CXX_ARCHIVES_DIR}/lib/libfmt.a>")
endif()
orbin_layer(orbin_core LINKS Threads::Threads nlohmann_json::nlohmann_json ${_fmt} tl::expected)
target_include_directories(orbin_core PUBLIC ${ORBIN_SRC_DIR})
target_link_options(orbin_core INTERFACE "$<${ORBIN_LINKS_ARCHIVES}:LINKER:--gc-sections>")
if(ORBIN_STATIC_CXX_RUNTIME)
  target_link_options(orbin_core INTERFACE "$<${ORBIN_LINKS_ARCHIVES}:-static-libstdc++;-static-libgcc>")
endif()
target_compile_definitions(orbin_core PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)

# ---- text: UTF-8, Unicode properties, globs, URLs, path syntax -------------------------------
orbin_system_libraries(orbin_icu_libs MODULES icu-uc icu-i18n)
orbin_layer(orbin_text LINKS orbin_icu_libs)

# ---- codecs: ZIP archives, gzip, digests, base64 -------------------------------------------------
orbin_system_libraries(orbin_codec_libs MODULES zlib liblzma libzstd libcrypto PLAIN bz2)
orbin_layer(orbin_codecs LINKS orbin_codec_libs)
