# cmake -DLIBRARY=<file> -DREADELF=<readelf> -DEXPORTS=<version script> -DALLOWED=<soname;...>
#       -DALLOWED_UNDEFINED=<regex> -P ...
# Fails the build when the preloaded library would bring anything third-party into a program's
# global symbol scope (a needed library beyond the allowed ones, a defined dynamic symbol that the
# version script does not export), or would let a program's symbol into the library's own copy of
# a dependency (an unversioned reference beyond the interpreter's and ALLOWED_UNDEFINED).
execute_process(COMMAND "${READELF}" --dynamic --wide "${LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed_lines "${dynamic}")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" soname "${line}")
  if(NOT soname IN_LIST ALLOWED)
    message(FATAL_ERROR "${LIBRARY} needs ${soname} at load time, which puts its symbols in every "
                        "profiled program's global scope: link it statically (KestrivanDeps.cmake)")
  endif()
endforeach()

file(READ "${EXPORTS}" script)
string(REGEX REPLACE "/\\*[^*]*\\*/" "" script "${script}")
string(REGEX MATCH "global:([^}]*)local:" _ "${script}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" exported "${CMAKE_MATCH_1}")
execute_process(COMMAND "${READELF}" --dyn-syms --wide "${LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name; defined symbols have a section index, not UND.
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +(FUNC|OBJECT|IFUNC|TLS|NOTYPE) +(GLOBAL|WEAK) +[A-Z]+ +[0-9]+ +([^ @]+)")
    set(name "${CMAKE_MATCH_3}")
    if(NOT name IN_LIST exported)
      message(FATAL_ERROR "${LIBRARY} exports ${name}, which exports.map does not list")
    endif()
  elseif(line MATCHES "^ *[0-9]+: +0+ +[0-9]+ +[A-Z]+ +(GLOBAL|WEAK) +[A-Z]+ +UND +([^ @]+)$")
    # Versioned references are glibc's and the C++ runtime's; Python's are weak by design.
    set(name "${CMAKE_MATCH_2}")
    if(NOT name MATCHES "^(_?Py|_ITM_|__gmon_start__$)" AND NOT name MATCHES "${ALLOWED_UNDEFINED}")
      message(FATAL_ERROR "${LIBRARY} refers to ${name} in the program's scope: hide it where it is linked")
    endif()
  endif()
endforeach()
