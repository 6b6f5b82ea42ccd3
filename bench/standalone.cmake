# What the standalone benchmark projects share: the project's language settings, an optimised build
# by default, and the unit machinery of the main tree, with the interpreter-side units left out
# (the switch only adds sanitizers in the root project). Adds the units named in KV_BENCH_UNITS.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
get_filename_component(KV_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
list(APPEND CMAKE_MODULE_PATH "${KV_ROOT}/cmake")
include(KestrivanUnits)
include(KestrivanDeps)
set(KESTRIVAN_SANITIZE ON)
foreach(unit IN LISTS KV_BENCH_UNITS)
  add_subdirectory("${KV_ROOT}/native/${unit}" ${unit})
endforeach()
target_include_directories(kv_core PUBLIC "${KV_ROOT}/native")
