// Deterministic identities of functions and call stacks: equal in every process of a profiling
// run, so children can name them to the parent without translation.
#pragma once

#include <cstdint>
#include <string_view>

#include "memtrack/callstack.h"
#include "memtrack/hash.h"
#include "memtrack/linetable.h"

namespace kestrivan {

// Fixed so that all processes agree. They only make identities well spread; nothing relies on
// them being secret.
inline constexpr HashKeys FUNCTION_ID_KEYS = {0x5bb665d8219b3f2c, 0x8b4bcbb95af42243, 0xc223078f0a0fa364,
                                              0xbc9e7f7d324d4ac7};
inline constexpr HashKeys FINGERPRINT_KEYS_1 = {0x01169526db80a9a8, 0x54b9a186d531a351, 0x55d245ac4ab6c350,
                                                0x71fb03d7f6ae6d23};
inline constexpr HashKeys FINGERPRINT_KEYS_2 = {0xf097dbe8c0d48bca, 0x68413c66d29ae090, 0x7e005f84ca22b2d9,
                                                0x75c80bf8110d06f2};

// The identity of the function defined at `first_line` of `filename` under `function_name`. Code
// objects agreeing in all three (a function redefined in a loop) share it.
FunctionId compute_function_id(std::string_view filename, std::string_view function_name, int32_t first_line) noexcept;

// A 128-bit key of the frames of `callstack` (its cache slot plays no part).
CallstackFingerprint callstack_fingerprint(const Callstack& callstack) noexcept;

}  // namespace kestrivan
