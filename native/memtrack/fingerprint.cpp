/*
 * Computes the cross-process identities: a function id hashes its file, name and first line under
 * fixed keys, and a stack fingerprint pairs two differently keyed hashes.
 */
#include "memtrack/fingerprint.h"

namespace kestrivan {

FunctionId compute_function_id(std::string_view filename, std::string_view function_name, int32_t first_line) noexcept {
  KeyedHasher hasher(FUNCTION_ID_KEYS);
  // write_str ends each string with a 0xff byte, so bytes cannot shift between file and name.
  hasher.write_str(filename);
  hasher.write_str(function_name);
  hasher.write_i32(first_line);
  return FunctionId::make(hasher.finish());
}

CallstackFingerprint callstack_fingerprint(const Callstack& callstack) noexcept {
  return {keyed_hash(FINGERPRINT_KEYS_1, callstack), keyed_hash(FINGERPRINT_KEYS_2, callstack)};
}

}  // namespace kestrivan
