# kestrivan_unit(<name> SOURCES ... [LINKS ...] [PYTHON])
#   One static library per subsystem folder, named kv_<name>. Units marked PYTHON may include the
#   CPython headers; they are left out of the sanitizer build, which has no interpreter.
function(kestrivan_unit name)
  cmake_parse_arguments(U "PYTHON" "" "SOURCES;LINKS" ${ARGN})
  if(KESTRIVAN_SANITIZE AND U_PYTHON)
    return()
  endif()
  add_library(kv_${name} STATIC ${U_SOURCES})
  target_include_directories(kv_${name} PUBLIC "${PROJECT_SOURCE_DIR}/native")
  target_compile_definitions(kv_${name} PUBLIC KESTRIVAN_VERSION="${PROJECT_VERSION}")
  target_link_libraries(kv_${name} PUBLIC ${U_LINKS})
  if(U_PYTHON)
    target_link_libraries(kv_${name} PUBLIC Python::Module pybind11::headers)
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRIVAN_UNITS ${name})
  set_property(GLOBAL PROPERTY KESTRIVAN_UNIT_${name}_PYTHON ${U_PYTHON})
endfunction()

# Links every unit into the one shared library. Undefined CPython symbols are made weak first, so
# the library loads (and stays inert) in programs that are not Python, without linking libpython.
function(kestrivan_assemble_library)
  get_property(units GLOBAL PROPERTY KESTRIVAN_UNITS)
  set(weak_archives)
  foreach(u IN LISTS units)
    set(out "${CMAKE_BINARY_DIR}/weak/libkv_${u}.a")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/weak"
      COMMAND ${CMAKE_OBJCOPY} --wildcard --weaken-symbol=!PyInit_* --weaken-symbol=Py* --weaken-symbol=_Py*
              "$<TARGET_FILE:kv_${u}>" "${out}"
      DEPENDS kv_${u}
      VERBATIM)
    list(APPEND weak_archives "${out}")
  endforeach()
  add_custom_target(kv_weak_archives DEPENDS ${weak_archives})

  add_library(kestrivan SHARED "${PROJECT_SOURCE_DIR}/native/bindings/library.cpp")
  add_dependencies(kestrivan kv_weak_archives)
  set(link_deps)
  foreach(u IN LISTS units)
    get_target_property(deps kv_${u} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND link_deps ${deps})
    endif()
  endforeach()
  list(FILTER link_deps EXCLUDE REGEX "^kv_")
  list(FILTER link_deps EXCLUDE REGEX "^(Python::|pybind11::)")
  list(REMOVE_DUPLICATES link_deps)
  set(version_script "${PROJECT_SOURCE_DIR}/native/bindings/exports.map")
  # Third-party archives: every symbol hidden, whatever its own visibility (see KestrivanDeps).
  get_property(hidden GLOBAL PROPERTY KESTRIVAN_HIDDEN_ARCHIVES)
  list(JOIN hidden ":" hidden)
  target_link_libraries(kestrivan PRIVATE
    "-Wl,--whole-archive" ${weak_archives} "-Wl,--no-whole-archive"
    ${link_deps}
    "-Wl,--exclude-libs,${hidden}"
    "-Wl,--version-script=${version_script}")
  target_include_directories(kestrivan PRIVATE "${PROJECT_SOURCE_DIR}/native")
  set_target_properties(kestrivan PROPERTIES LINK_DEPENDS "${version_script};${weak_archives}")
  # glibc's libraries and the C++ runtime, and absl's hash-table library (KestrivanDeps says why).
  set(allowed libc.so.6 libm.so.6 ld-linux-x86-64.so.2 libstdc++.so.6 libgcc_s.so.1 libabsl_raw_hash_set.so.20220623)
  add_custom_command(TARGET kestrivan POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:kestrivan> -DREADELF=${CMAKE_READELF}
            -DEXPORTS=${version_script} "-DALLOWED=${allowed}"
            "-DALLOWED_UNDEFINED=^_ZN4absl7debian318container_internal"
            -P "${PROJECT_SOURCE_DIR}/cmake/CheckLibraryIsolation.cmake"
    VERBATIM)
  install(TARGETS kestrivan LIBRARY DESTINATION kestrivan)
endfunction()

# kestrivan_unit_test(<unit>): tests/native/<unit>/*.cpp as one GoogleTest binary.
function(kestrivan_unit_test unit)
  if(NOT TARGET kv_${unit})
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${unit}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${unit} ${sources})
  target_link_libraries(test_${unit} PRIVATE kv_${unit} GTest::gtest_main)
  # Helpers shared by the tests of several units: tests/native/support/.
  target_include_directories(test_${unit} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(test_${unit} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
