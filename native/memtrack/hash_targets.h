// The instruction-set builds behind KeyedHasher (internal to the hash).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrivan::hash_targets {

inline constexpr size_t kStateSize = 192;
inline constexpr size_t kStateAlignment = 64;

void avx2_init(unsigned char* storage, const uint64_t (&keys)[4]) noexcept;
void avx2_append(unsigned char* storage, const void* data, size_t size) noexcept;
uint64_t avx2_finish(unsigned char* storage) noexcept;

// Whether this CPU runs the AVX2 build; tests switch it to compare the builds.
bool use_avx2() noexcept;
void set_use_avx2_for_testing(bool use) noexcept;

}  // namespace kestrivan::hash_targets
