// The AVX2 build of the keyed hash, compiled for that instruction set alone and chosen at run
// time when the CPU has it (HighwayHash gives the same results on every target).
#pragma GCC optimize("no-strict-aliasing")

#include <new>
#include <type_traits>

#include <highwayhash/highwayhash.h>

#include "memtrack/hash_targets.h"

#ifndef __AVX2__
#error "this file is compiled with -mavx2"
#endif

namespace kestrivan::hash_targets {

namespace {
using State = highwayhash::HighwayHashCatT<HH_TARGET_AVX2>;
State& state_of(unsigned char* storage) noexcept { return *std::launder(reinterpret_cast<State*>(storage)); }
}  // namespace

static_assert(sizeof(State) <= kStateSize && alignof(State) <= kStateAlignment);
static_assert(std::is_trivially_destructible_v<State>);

void avx2_init(unsigned char* storage, const uint64_t (&keys)[4]) noexcept {
  alignas(32) highwayhash::HHKey key = {keys[0], keys[1], keys[2], keys[3]};
  ::new (static_cast<void*>(storage)) State(key);
}

void avx2_append(unsigned char* storage, const void* data, size_t size) noexcept {
  state_of(storage).Append(static_cast<const char*>(data), size);
}

uint64_t avx2_finish(unsigned char* storage) noexcept {
  highwayhash::HHResult64 result;
  state_of(storage).Finalize(&result);
  return result;
}

}  // namespace kestrivan::hash_targets
