# Turns a text file into a C++ source defining `std::string_view <FUNCTION>()` with its bytes.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\nnamespace { constexpr char kBytes[] = {${bytes} 0}; }\nstd::string_view ${FUNCTION}() { return std::string_view(kBytes, sizeof(kBytes) - 1); }\n}\n")
