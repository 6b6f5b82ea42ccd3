// The one keyed 64-bit hash of the profiler (four 64-bit keys), its streaming form, and the hash
// maps built on it.
//
// Values are fed as fixed-width native-order integers and raw bytes, so a result depends only on
// the keys and the fed values: identities and fingerprints computed in different processes agree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/lazy.h"

namespace kestrivan {

using HashKeys = std::array<uint64_t, 4>;

// Streaming keyed hasher. Feeding a then b hashes exactly the concatenated bytes.
class KeyedHasher {
 public:
  explicit KeyedHasher(const HashKeys& keys) noexcept;
  KeyedHasher(const KeyedHasher&) = delete;
  KeyedHasher& operator=(const KeyedHasher&) = delete;

  void write_bytes(const void* data, size_t size) noexcept;
  void write_u64(uint64_t value) noexcept { write_bytes(&value, sizeof value); }
  void write_u32(uint32_t value) noexcept { write_bytes(&value, sizeof value); }
  void write_i32(int32_t value) noexcept { write_bytes(&value, sizeof value); }
  // Text: its bytes, then one 0xff byte so that ("ab", "c") and ("a", "bc") differ.
  void write_str(std::string_view text) noexcept;

  // The hash of everything fed so far; feeding may continue afterwards.
  uint64_t finish() noexcept;

 private:
  static constexpr size_t kStateSize = 192;
  alignas(64) unsigned char state_[kStateSize];
  bool avx2_;  // which build's state this is, fixed at construction
};

// hash_append overloads: found by ordinary lookup for built-in types, by argument-dependent lookup
// for the profiler's own types (declared next to each type).
template <class T>
  requires std::is_integral_v<T> || std::is_enum_v<T>
void hash_append(KeyedHasher& hasher, T value) noexcept {
  hasher.write_bytes(&value, sizeof value);
}
inline void hash_append(KeyedHasher& hasher, std::string_view text) noexcept { hasher.write_str(text); }
inline void hash_append(KeyedHasher& hasher, const std::string& text) noexcept { hasher.write_str(text); }
template <class A, class B>
void hash_append(KeyedHasher& hasher, const std::pair<A, B>& pair) noexcept {
  hash_append(hasher, pair.first);
  hash_append(hasher, pair.second);
}

template <class T>
uint64_t keyed_hash(const HashKeys& keys, const T& value) noexcept {
  KeyedHasher hasher(keys);
  hash_append(hasher, value);
  return hasher.finish();
}

// Fresh keys from the operating system's random source.
HashKeys random_hash_keys();

// Hash functor for absl containers. Default-constructed, it draws its own random keys.
template <class K>
class KeyedHash {
 public:
  KeyedHash() : keys_(random_hash_keys()) {}
  explicit KeyedHash(const HashKeys& keys) noexcept : keys_(keys) {}

  size_t operator()(const K& key) const noexcept { return keyed_hash(keys_, key); }
  const HashKeys& keys() const noexcept { return keys_; }

 private:
  HashKeys keys_;
};

template <class K, class V>
using HashMap = absl::flat_hash_map<K, V, KeyedHash<K>>;
template <class K>
using HashSet = absl::flat_hash_set<K, KeyedHash<K>>;

// The map keys implied by a PYTHONHASHSEED value: none (independent random keys per map) when
// unset or "random", else s, s+1, s+2, s+3 for the decimal signed 64-bit s. Panics on a value
// that does not parse and on -1, -2, -3 (whose key sequence would wrap).
std::optional<HashKeys> hash_seed_from_env_value(std::optional<std::string_view> value);

// Read from the environment once per process, on first use.
KV_DECLARE_SAFE_LAZY(std::optional<HashKeys>, HASH_SEED);

// An empty map whose iteration order is reproducible between runs when PYTHONHASHSEED fixes it.
template <class K, class V>
HashMap<K, V> new_hashmap() {
  const std::optional<HashKeys>& seed = HASH_SEED.get();
  if (seed) return HashMap<K, V>(0, KeyedHash<K>(*seed));
  return HashMap<K, V>();
}

}  // namespace kestrivan
