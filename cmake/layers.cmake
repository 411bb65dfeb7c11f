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
find_package(BZip2 REQUIRED)

# ---- core: dispatch, argument readers, JSON, errors, the task pool, events, logging ----------
orbin_layer(orbin_core LINKS Threads::Threads nlohmann_json::nlohmann_json fmt::fmt tl::expected)
target_include_directories(orbin_core PUBLIC ${ORBIN_SRC_DIR})
target_compile_definitions(orbin_core PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)

# ---- text: UTF-8, Unicode properties, globs, URLs, path syntax -------------------------------
pkg_check_modules(ORBIN_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
orbin_layer(orbin_text LINKS PkgConfig::ORBIN_ICU)

# ---- codecs: ZIP archives, gzip, digests, base64 -------------------------------------------------
pkg_check_modules(ORBIN_CODEC_LIBS REQUIRED IMPORTED_TARGET zlib liblzma libzstd libcrypto)
orbin_layer(orbin_codecs LINKS PkgConfig::ORBIN_CODEC_LIBS BZip2::BZip2)
