// The portable hash headers read 64-bit lanes through 32-bit pointers; with strict aliasing, g++ 12
// at -O2 silently computes wrong hashes from them in some inlining contexts. Every function of this
// file is therefore compiled without that assumption.
#pragma GCC optimize("no-strict-aliasing")

#include "memtrack/hash.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <new>

#include <highwayhash/highwayhash.h>

#include "core/env.h"
#include "core/panic.h"
#include "memtrack/hash_targets.h"

namespace kestrivan {

namespace {

// The result does not depend on the target: the portable build runs where AVX2 is missing.
using HhState = highwayhash::HighwayHashCatT<HH_TARGET_Portable>;

bool cpu_has_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool USE_AVX2 = cpu_has_avx2();

HhState& state_of(unsigned char* storage) noexcept { return *std::launder(reinterpret_cast<HhState*>(storage)); }

std::optional<HashKeys> read_hash_seed() { return hash_seed_from_env_value(env_var("PYTHONHASHSEED")); }

}  // namespace

namespace hash_targets {
bool use_avx2() noexcept { return USE_AVX2; }
void set_use_avx2_for_testing(bool use) noexcept { USE_AVX2 = use && cpu_has_avx2(); }
}  // namespace hash_targets

KeyedHasher::KeyedHasher(const HashKeys& keys) noexcept : avx2_(USE_AVX2) {
  static_assert(sizeof(HhState) <= kStateSize && alignof(HhState) <= 64);
  static_assert(kStateSize == hash_targets::kStateSize);
  static_assert(std::is_trivially_destructible_v<HhState>);
  const uint64_t raw[4] = {keys[0], keys[1], keys[2], keys[3]};
  if (avx2_) {
    hash_targets::avx2_init(state_, raw);
    return;
  }
  alignas(32) highwayhash::HHKey key = {keys[0], keys[1], keys[2], keys[3]};
  ::new (static_cast<void*>(state_)) HhState(key);
}

void KeyedHasher::write_bytes(const void* data, size_t size) noexcept {
  if (avx2_) {
    hash_targets::avx2_append(state_, data, size);
    return;
  }
  state_of(state_).Append(static_cast<const char*>(data), size);
}

void KeyedHasher::write_str(std::string_view text) noexcept {
  write_bytes(text.data(), text.size());
  const unsigned char terminator = 0xff;
  write_bytes(&terminator, 1);
}

uint64_t KeyedHasher::finish() noexcept {
  if (avx2_) return hash_targets::avx2_finish(state_);
  highwayhash::HHResult64 result;
  state_of(state_).Finalize(&result);
  return result;
}

HashKeys random_hash_keys() {
  HashKeys keys;
  auto* out = reinterpret_cast<unsigned char*>(keys.data());
  size_t filled = 0;
  while (filled < sizeof keys) {
    ssize_t n = getrandom(out + filled, sizeof keys - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("the operating system's random source failed");
    }
    filled += static_cast<size_t>(n);
  }
  return keys;
}

std::optional<HashKeys> hash_seed_from_env_value(std::optional<std::string_view> value) {
  if (!value || *value == "random") return std::nullopt;
  std::string_view digits = *value;
  // A leading '+' is accepted, as for any signed decimal; from_chars only knows '-'.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    panic("PYTHONHASHSEED is not a signed 64-bit decimal integer: \"" + std::string(*value) + "\"");
  }
  const uint64_t s = static_cast<uint64_t>(parsed);
  if (s > UINT64_MAX - 3) panic("attempt to add with overflow");
  return HashKeys{s, s + 1, s + 2, s + 3};
}

KV_DEFINE_SAFE_LAZY(std::optional<HashKeys>, HASH_SEED, &read_hash_seed)

}  // namespace kestrivan
