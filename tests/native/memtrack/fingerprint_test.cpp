/*
 * Pins the bytes that memtrack hashes into stable identifiers by rebuilding them by hand and
 * hashing them with the library's own HighwayHash64. A function id is the hash of the file name, a
 * 0xff byte, the function name, another 0xff byte and the first line as a 4-byte i32. A callstack
 * fingerprint is two hashes under the two fixed key sets of the same input that Callstack feeds a
 * keyed hasher. append_le copies a value's in-memory bytes, so the expected strings assume a
 * little-endian host.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <highwayhash/c_bindings.h>

#include "memtrack/fingerprint.h"

namespace kestrivan {
namespace {

// The library's own one-shot hash of a byte string: an independent reference for what is fed.
uint64_t reference_hash(const HashKeys& keys, const std::string& bytes) {
  alignas(32) uint64_t key[4] = {keys[0], keys[1], keys[2], keys[3]};
  return HighwayHash64(key, bytes.data(), bytes.size());
}

// Appends the raw bytes of a value, for example 4 bytes for an int32_t of -5.
template <class T>
void append_le(std::string& out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.append(raw, sizeof(T));
}

// One frame of each variant, with the BytecodeIndex frame first.
Callstack sample_stack() {
  return Callstack::from_vec({CallSiteId::make(FunctionId::make(0xdeadbeefcafe), BytecodeIndex{-2}),
                              CallSiteId::make(FunctionId::make(7), LineNumber{123456})});
}

TEST(FunctionIdentity, HashOfFileFunctionAndFirstLine) {
  std::string input = "/srv/job.py";
  // The 0xff byte follows each text, keeping file and function apart.
  input += '\xff';
  input += "run";
  input += '\xff';
  append_le<int32_t>(input, -5);
  EXPECT_EQ(compute_function_id("/srv/job.py", "run", -5).as_u64(), reference_hash(FUNCTION_ID_KEYS, input));
}

TEST(FunctionIdentity, EqualOnlyForTheSameFileFunctionAndFirstLine) {
  const FunctionId id = compute_function_id("/a/x.py", "f", 10);
  EXPECT_EQ(compute_function_id("/a/x.py", "f", 10), id);
  EXPECT_NE(compute_function_id("/a/y.py", "f", 10), id);
  EXPECT_NE(compute_function_id("/a/x.py", "g", 10), id);
  EXPECT_NE(compute_function_id("/a/x.py", "f", 11), id);
  // The terminator keeps the two texts apart.
  EXPECT_NE(compute_function_id("/a/x.pyf", "", 10), id);
  EXPECT_NE(compute_function_id("/a/x.py", "f", 10).as_u64(), compute_function_id("/a/x.p", "yf", 10).as_u64());
  // Threads started by native code: no file name, line 0.
  EXPECT_EQ(compute_function_id("libfoo.so", "non-python-thread", 0),
            compute_function_id("libfoo.so", "non-python-thread", 0));
}

TEST(Fingerprint, TwoKeyedHashesOfTheCallstackInput) {
  std::string input;
  // Count 2; frame one: its id, variant 1, payload i32 -2; frame two: id 7, variant 0, payload u32
  // 123456.
  append_le<uint64_t>(input, 2);
  append_le<uint64_t>(input, 0xdeadbeefcafe);
  append_le<uint64_t>(input, 1);
  append_le<int32_t>(input, -2);
  append_le<uint64_t>(input, 7);
  append_le<uint64_t>(input, 0);
  append_le<uint32_t>(input, 123456);

  const CallstackFingerprint fp = callstack_fingerprint(sample_stack());
  EXPECT_EQ(fp.hash1, reference_hash(FINGERPRINT_KEYS_1, input));
  EXPECT_EQ(fp.hash2, reference_hash(FINGERPRINT_KEYS_2, input));
  EXPECT_NE(fp.hash1, fp.hash2);
  // The two key sets differ, so the pair is two independent 64-bit hashes of one input.
  EXPECT_NE(FINGERPRINT_KEYS_1, FINGERPRINT_KEYS_2);
}

TEST(Fingerprint, StableForEqualStacksAndDistinctOtherwise) {
  Callstack same = sample_stack();
  same.cached_callstack_id = std::make_pair(3u, 4u);
  EXPECT_EQ(callstack_fingerprint(sample_stack()), callstack_fingerprint(same));

  Callstack resolved = sample_stack();
  // Casting -2 to uint32_t keeps the same 32 payload bits, so only the variant word (0 instead of
  // 1) differs from the sample.
  resolved.calls[0].line_number = LineNumber{static_cast<uint32_t>(-2)};  // same payload bits, other variant
  Callstack shorter = sample_stack();
  shorter.calls.pop_back();
  for (const Callstack& other : {resolved, shorter, Callstack::make()}) {
    const CallstackFingerprint fp = callstack_fingerprint(other);
    EXPECT_NE(fp.hash1, callstack_fingerprint(sample_stack()).hash1) << fmt::format("{}", other);
    EXPECT_NE(fp.hash2, callstack_fingerprint(sample_stack()).hash2) << fmt::format("{}", other);
  }
  // The empty stack still has a fingerprint of its own (a thread with no Python frames).
  EXPECT_EQ(callstack_fingerprint(Callstack::make()), callstack_fingerprint(Callstack::make()));
}

TEST(Fingerprint, AsMapKeyAndDebugText) {
  const CallstackFingerprint fp{1, 2};
  // As a map key, a fingerprint hashes hash1 then hash2, each as a u64.
  KeyedHasher expected(HashKeys{5, 6, 7, 8});
  expected.write_u64(1);
  expected.write_u64(2);
  EXPECT_EQ(KeyedHash<CallstackFingerprint>(HashKeys{5, 6, 7, 8})(fp), expected.finish());
  EXPECT_EQ(fmt::format("{}", fp), "CallstackFingerprint { hash1: 1, hash2: 2 }");

  HashSet<CallstackFingerprint> seen;
  // The second insert of an equal fingerprint must find the first.
  EXPECT_TRUE(seen.insert(callstack_fingerprint(sample_stack())).second);
  EXPECT_FALSE(seen.insert(callstack_fingerprint(sample_stack())).second);
}

}  // namespace
}  // namespace kestrivan
