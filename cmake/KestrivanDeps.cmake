# Every external dependency, installed from Debian packages by scripts/setup.sh. Imported targets
# are named kvdep::<name> so units link them the same way whatever the package ships.
#
# The library is preloaded, so whatever it needs at load time joins the program's global symbol
# scope, where a program's own copy of zstd, say (loaded RTLD_LOCAL, as Python loads extensions),
# would bind its internal calls to ours. Third-party code needed at load time therefore comes from
# headers alone or from static archives, whose symbols the library's link hides.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(tsl-ordered-map CONFIG REQUIRED)
pkg_check_modules(KV_SODIUM REQUIRED libsodium)
pkg_check_modules(KV_ZSTD REQUIRED libzstd)
pkg_check_modules(KV_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(KV_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(KV_TOML REQUIRED tomlplusplus)

# kestrivan_static_dependency(<name> <include dir> <archive>...): kvdep::<name>, linked from the
# archives (in that order). Debian builds them as PIE rather than PIC, which links into a shared
# object only because the library's link makes every symbol in them hidden
# (KESTRIVAN_HIDDEN_ARCHIVES, used by kestrivan_assemble_library).
function(kestrivan_static_dependency name include_dir)
  set(paths)
  foreach(archive IN LISTS ARGN)
    find_library(_kv_path NAMES ${archive} REQUIRED NO_CACHE)
    list(APPEND paths "${_kv_path}")
    unset(_kv_path)
    set_property(GLOBAL APPEND PROPERTY KESTRIVAN_HIDDEN_ARCHIVES ${archive})
  endforeach()
  add_library(kvdep_${name} INTERFACE)
  if(include_dir)
    target_include_directories(kvdep_${name} SYSTEM INTERFACE ${include_dir})
  endif()
  target_link_libraries(kvdep_${name} INTERFACE ${paths})
  add_library(kvdep::${name} ALIAS kvdep_${name})
endfunction()

kestrivan_static_dependency(sodium "${KV_SODIUM_INCLUDE_DIRS}" libsodium.a)
kestrivan_static_dependency(zstd "${KV_ZSTD_INCLUDE_DIRS}" libzstd.a)
find_path(KV_HIGHWAYHASH_INCLUDE highwayhash/highwayhash.h REQUIRED)
kestrivan_static_dependency(highwayhash "${KV_HIGHWAYHASH_INCLUDE}" libhighwayhash.a)
# absl's hash and its hash tables. raw_hash_set's archive cannot be linked into a shared object
# at all: its seed counter is a thread-local accessed with the local-exec model, which only an
# executable can resolve. That one library (three functions and a constant, all inside absl's
# Debian-versioned inline namespace) stays a shared dependency.
get_target_property(_kv_absl_include absl::config INTERFACE_INCLUDE_DIRECTORIES)
kestrivan_static_dependency(absl_static "${_kv_absl_include}"
  libabsl_hash.a libabsl_city.a libabsl_low_level_hash.a libabsl_throw_delegate.a)
find_library(KV_ABSL_RAW_HASH_SET NAMES absl_raw_hash_set REQUIRED)
add_library(kvdep_absl INTERFACE)
target_link_libraries(kvdep_absl INTERFACE kvdep::absl_static "${KV_ABSL_RAW_HASH_SET}")
add_library(kvdep::absl ALIAS kvdep_absl)

# fmt has no archive: its header-only form. toml++'s pkg-config asks for its shared build.
add_library(kvdep::fmt ALIAS fmt::fmt-header-only)
add_library(kvdep_tomlplusplus INTERFACE)
target_compile_definitions(kvdep_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
add_library(kvdep::tomlplusplus ALIAS kvdep_tomlplusplus)

find_path(KV_PCG_INCLUDE pcg_random.hpp REQUIRED)
add_library(kvdep_pcg INTERFACE)
target_include_directories(kvdep_pcg SYSTEM INTERFACE "${KV_PCG_INCLUDE}")
add_library(kvdep::pcg ALIAS kvdep_pcg)

find_path(KV_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(kvdep_asio INTERFACE)
target_include_directories(kvdep_asio SYSTEM INTERFACE "${KV_ASIO_INCLUDE}")
target_compile_definitions(kvdep_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
add_library(kvdep::asio ALIAS kvdep_asio)


# libarchive and libcurl are needed only when a job ends: the library opens them then (see
# core/private_library.h), so units get their headers and the file name to open, not a link.
function(kestrivan_private_dependency name prefix)
  set(target kvdep_${name})
  find_library(_kv_${prefix}_file NAMES ${ARGN} HINTS ${${prefix}_LIBRARY_DIRS} REQUIRED)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${_kv_${prefix}_file}" OUTPUT_VARIABLE _kv_dump RESULT_VARIABLE _kv_rc)
  if(NOT _kv_rc EQUAL 0 OR NOT _kv_dump MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "Could not read the SONAME of ${_kv_${prefix}_file}")
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${${prefix}_INCLUDE_DIRS})
  string(TOUPPER "${name}" _kv_upper)
  target_compile_definitions(${target} INTERFACE KESTRIVAN_${_kv_upper}_SONAME="${CMAKE_MATCH_1}")
endfunction()
kestrivan_private_dependency(archive KV_ARCHIVE archive)
kestrivan_private_dependency(curl KV_CURL curl)
add_library(kvdep::archive ALIAS kvdep_archive)
add_library(kvdep::curl ALIAS kvdep_curl)
