# Archives of oneTBB and fmt, the C++ libraries Debian ships only as shared objects, built from
# Debian's sources by scripts/setup.d/cxx-archives.sh into the cache (run here when missing). With
# them, an executable whose ORBIN_LINK_ARCHIVES property is on links the C++ runtime as archives
# too, and so maps no C++ shared object at all; without them (no source packages reachable) it
# links the shared objects, as every other executable does. A library opened on first use may
# still bring the shared C++ runtime (GIO's proxy module does); it binds to that runtime alone,
# since the executable exports none of its own C++ symbols.
set(_script ${CMAKE_SOURCE_DIR}/scripts/setup.d/cxx-archives.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_script})
execute_process(COMMAND ${CMAKE_COMMAND} -E env ORBIN_CACHE_DIR=${ORBIN_CACHE_DIR} bash ${_script} --print-dir
  OUTPUT_VARIABLE ORBIN_CXX_ARCHIVES_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(_rc EQUAL 0 AND NOT EXISTS ${ORBIN_CXX_ARCHIVES_DIR}/done)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ORBIN_CACHE_DIR=${ORBIN_CACHE_DIR} bash ${_script}
    RESULT_VARIABLE _rc)
endif()
# A sanitized build keeps the shared runtime the sanitizers' own runtime is made for.
if(_rc EQUAL 0 AND EXISTS ${ORBIN_CXX_ARCHIVES_DIR}/done AND NOT ORBIN_SANITIZE)
  set(ORBIN_STATIC_CXX_RUNTIME ON)
else()
  set(ORBIN_STATIC_CXX_RUNTIME OFF)
  set(ORBIN_CXX_ARCHIVES_DIR "")
  if(NOT ORBIN_SANITIZE)
    message(WARNING "No archives of oneTBB and fmt (scripts/setup.d/cxx-archives.sh failed): "
      "orbin-invoke links their shared objects and the shared C++ runtime")
  endif()
endif()
