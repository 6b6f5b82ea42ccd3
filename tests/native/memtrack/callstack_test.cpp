/*
 * Tests the memtrack callstack layer end to end. It checks the streaming keyed HighwayHash hasher
 * against the library's one-shot function on both the portable and AVX2 paths, and pins the exact
 * byte sequence a Callstack feeds into it. It also covers equality that ignores the cached id
 * slot, the interner that hands out dense ids, rendering a stack to text (optionally with source
 * lines fetched through a global line or file provider and memoised by a LineCacher), and turning
 * PYTHONHASHSEED into map keys. The rendering tests share module-level recordings of provider
 * calls, which the Rendering fixture clears and unhooks around each test. HashSeedEnv re-reads the
 * process-wide seed after every environment change, because maps take it only once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <highwayhash/c_bindings.h>

#include "core/panic.h"
#include "memtrack/callstack.h"
#include "memtrack/hash.h"
#include "memtrack/hash_targets.h"
#include "memtrack/interner.h"

namespace kestrivan {
namespace {

// Builds a frame from a raw function number and either line variant (LineNumber or BytecodeIndex),
// so tests can write stacks inline.
CallSiteId site(uint64_t function, LineNumberInfo line) { return CallSiteId::make(FunctionId::make(function), line); }

Callstack stack_of(std::vector<CallSiteId> calls) { return Callstack::from_vec(std::move(calls)); }

// ---- keyed hash -----------------------------------------------------------------------------

// Both builds of the hash (the portable one and, on CPUs that have it, AVX2) against the
// reference implementation.
TEST(KeyedHash, IsHighwayHashOfTheFedBytesWhateverTheSplit) {
  // Saved so the loop's forced choice can be put back at the end; otherwise every later test would
  // run on whichever path the last iteration forced.
  const bool native = hash_targets::use_avx2();
  for (const bool avx2 : {false, true}) {
    hash_targets::set_use_avx2_for_testing(avx2);
    // The trace reads use_avx2() rather than the loop flag, so a failure names the path that
    // actually ran.
    SCOPED_TRACE(hash_targets::use_avx2() ? "AVX2" : "portable");
    std::string data;
    // 130 bytes allow lengths 0 to 130: four full 32-byte packets plus a 2-byte tail at the top,
    // with every partial packet size on the way.
    for (int i = 0; i < 130; ++i) data.push_back(static_cast<char>(i * 37 + 11));
    const HashKeys keys = {0x0706050403020100, 0x0f0e0d0c0b0a0908, 0x1716151413121110, 0x1f1e1d1c1b1a1918};
    // Same four key words, copied into a 32-byte-aligned plain array for the C binding.
    alignas(32) uint64_t reference_key[4] = {keys[0], keys[1], keys[2], keys[3]};

    // Every length around the hash's 32-byte packets, fed whole and in uneven pieces.
    for (size_t length = 0; length <= data.size(); ++length) {
      const uint64_t reference = HighwayHash64(reference_key, data.data(), length);
      KeyedHasher whole(keys);
      whole.write_bytes(data.data(), length);
      EXPECT_EQ(whole.finish(), reference) << length;

      KeyedHasher pieces(keys);
      size_t pos = 0;
      // Piece sizes run 1, 4, 13, 3, 10, 31, 20, 24, 36, 35, …, some below and some above 32, so
      // writes start and end at many offsets inside a packet; min() clips the last piece to what
      // is left.
      for (size_t piece = 1; pos < length; piece = piece * 3 % 37 + 1) {
        const size_t n = std::min(piece, length - pos);
        pieces.write_bytes(data.data() + pos, n);
        pos += n;
      }
      EXPECT_EQ(pieces.finish(), reference) << length;
    }

    // Swapping only the first two key words must change the result, which shows each key word is
    // used in its own position.
    KeyedHasher swapped(HashKeys{keys[1], keys[0], keys[2], keys[3]});
    swapped.write_bytes(data.data(), data.size());
    EXPECT_NE(swapped.finish(), HighwayHash64(reference_key, data.data(), data.size()));
  }
  hash_targets::set_use_avx2_for_testing(native);
}

// write_str ends each text with a terminator, so "ab"+"c" and "a"+"bc" feed different bytes even
// though both spell "abc".
TEST(KeyedHash, TextIsTerminatedSoThatSplitsDiffer) {
  const HashKeys keys = {9, 9, 9, 9};
  KeyedHasher a(keys), b(keys);
  a.write_str("ab");
  a.write_str("c");
  b.write_str("a");
  b.write_str("bc");
  EXPECT_NE(a.finish(), b.finish());
  // The std::string and std::string_view overloads must feed the same bytes.
  EXPECT_EQ(keyed_hash(keys, std::string("abc")), keyed_hash(keys, std::string_view("abc")));
}

// ---- records: equality and hashing --------------------------------------------------------

TEST(Callstack, EqualityAndHashIgnoreTheCacheSlotButNotTheLineVariant) {
  Callstack a = stack_of({site(1, LineNumber{5}), site(2, BytecodeIndex{8})});
  Callstack b = a;
  // cached_callstack_id is a memo slot; two stacks differing only there must compare equal and
  // hash equal, or interning would split one stack into two ids.
  b.cached_callstack_id = std::make_pair(7u, 9u);
  const KeyedHash<Callstack> hash(HashKeys{11, 12, 13, 14});
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash(a), hash(b));

  // Same payload, other variant; same frames, other order; a prefix.
  const std::vector<Callstack> different = {
      stack_of({site(1, BytecodeIndex{5}), site(2, BytecodeIndex{8})}),
      stack_of({site(2, BytecodeIndex{8}), site(1, LineNumber{5})}),
      stack_of({site(1, LineNumber{5})}),
      Callstack::make(),
  };
  for (const Callstack& other : different) {
    EXPECT_NE(a, other) << fmt::format("{}", other);
    EXPECT_NE(hash(a), hash(other)) << fmt::format("{}", other);
  }
}

// The expected input, built by hand: the frame count as u64, then for each frame the function id
// as u64, the variant index as u64 (0 for LineNumber, 1 for BytecodeIndex), then the payload as
// u32 or i32.
TEST(Callstack, HashInputIsLengthThenIdVariantAndPayloadPerFrame) {
  const HashKeys keys = {21, 22, 23, 24};
  Callstack stack = stack_of({site(0x1122334455667788, LineNumber{40000}), site(3, BytecodeIndex{-2})});
  KeyedHasher expected(keys);
  expected.write_u64(2);
  expected.write_u64(0x1122334455667788);
  expected.write_u64(0);
  expected.write_u32(40000);
  expected.write_u64(3);
  expected.write_u64(1);
  expected.write_i32(-2);
  EXPECT_EQ(keyed_hash(keys, stack), expected.finish());

  // Long stacks are fed in buffered pieces: the hash must stay that of the frame-by-frame input,
  // also where a piece ends inside a frame.
  for (size_t frames : {23u, 24u, 25u, 100u}) {
    // Every frame is 20 bytes of input (8 + 8 + 4) whichever variant it has, so 100 frames make 8
    // + 2000 bytes, and piece ends fall at many offsets inside a frame.
    std::vector<CallSiteId> sites;
    KeyedHasher piecewise(keys);
    piecewise.write_u64(frames);
    for (size_t i = 0; i < frames; ++i) {
      // Odd i gets a LineNumber and even i a BytecodeIndex of -i (0 for i = 0), so both variants
      // and both payload types are exercised.
      sites.push_back(i % 2 ? site(i * 7919, LineNumber{static_cast<uint32_t>(i)})
                            : site(i * 104729, BytecodeIndex{-static_cast<int32_t>(i)}));
      // hash_append feeds one frame exactly as Callstack hashing does, giving the frame-by-frame
      // reference.
      hash_append(piecewise, sites.back());
    }
    EXPECT_EQ(keyed_hash(keys, Callstack::from_vec(sites)), piecewise.finish()) << frames;
  }

  // A ProcessUid hashes as its u32 value alone, and orders by that value.
  KeyedHasher pid_input(keys);
  pid_input.write_u32(77);
  EXPECT_EQ(keyed_hash(keys, ProcessUid{77}), pid_input.finish());
  EXPECT_LT(ProcessUid{3}, ProcessUid{4});
}

TEST(Callstack, ConstructorsLeaveTheCacheAbsentAndToVecCopies) {
  std::vector<CallSiteId> calls = {site(1, LineNumber{1}), site(2, LineNumber{2})};
  Callstack stack = Callstack::from_vec(calls);
  EXPECT_FALSE(stack.cached_callstack_id);
  EXPECT_FALSE(Callstack::make().cached_callstack_id);
  EXPECT_TRUE(Callstack::make().calls.empty());
  // to_vec returns a separate vector: shrinking it must leave stack.calls untouched.
  std::vector<CallSiteId> copy = stack.to_vec();
  copy.pop_back();
  EXPECT_EQ(stack.calls, calls);
}

TEST(DebugText, RecordsAndNewtypes) {
  Callstack stack = stack_of({site(3, LineNumber{12}), site(4, BytecodeIndex{-2})});
  // The largest u64 prints in full as an unsigned number.
  EXPECT_EQ(fmt::format("{}", FunctionId::make(18446744073709551615u)), "FunctionId(18446744073709551615)");
  EXPECT_EQ(fmt::format("{}", ProcessUid{4242}), "ProcessUid(4242)");
  EXPECT_EQ(fmt::format("{}", stack),
            "Callstack { calls: [CallSiteId { function: FunctionId(3), line_number: LineNumber(12) }, "
            "CallSiteId { function: FunctionId(4), line_number: BytecodeIndex(-2) }], cached_callstack_id: None }");
  stack.calls.clear();
  // The cache slot prints as None when absent and as Some((first, second)) when set.
  stack.cached_callstack_id = std::make_pair(1u, 2u);
  EXPECT_EQ(fmt::format("{}", stack), "Callstack { calls: [], cached_callstack_id: Some((1, 2)) }");
}

// ---- interning ------------------------------------------------------------------------------

TEST(CallstackInterner, IssuesIdsInOrderOfFirstSightAndCallsBackOncePerNewStack) {
  CallstackInterner interner = CallstackInterner::make();
  int new_stacks = 0;
  auto on_new = [&] { ++new_stacks; };

  const Callstack a = stack_of({site(1, LineNumber{1})});
  const Callstack b = stack_of({site(1, LineNumber{1}), site(2, LineNumber{9})});
  Callstack a_cached = a;
  a_cached.cached_callstack_id = std::make_pair(5u, 5u);

  // Ids are dense and given in order of first sight: a gets 0, b gets 1, the empty stack gets 2.
  // The callback runs only for those three new stacks.
  EXPECT_EQ(interner.get_or_insert_id(a, on_new), 0u);
  // Passing a temporary copy exercises the rvalue call; it must still find or store the stack by
  // value.
  EXPECT_EQ(interner.get_or_insert_id(Callstack(b), on_new), 1u);
  // a_cached equals a apart from the cache slot, so it finds id 0 and does not run the callback.
  EXPECT_EQ(interner.get_or_insert_id(a_cached, on_new), 0u);
  EXPECT_EQ(interner.get_or_insert_id(Callstack::make(), on_new), 2u);
  EXPECT_EQ(interner.get_or_insert_id(b, on_new), 1u);
  EXPECT_EQ(new_stacks, 3);

  // The callback runs after the stack is stored: it sees the grown interner.
  size_t size_seen = 0;
  // The callback reads size() during insertion and sees 4, which proves the stack is stored before
  // the callback is invoked.
  interner.get_or_insert_id(stack_of({site(7, LineNumber{7})}), [&] { size_seen = interner.size(); });
  EXPECT_EQ(size_seen, 4u);

  // The reverse map is indexed by id; each entry is dereferenced to compare it with the stored
  // stack.
  auto reverse = interner.get_reverse_map();
  ASSERT_EQ(reverse.size(), 4u);
  EXPECT_EQ(*reverse.at(0), a);
  EXPECT_EQ(*reverse.at(1), b);
  EXPECT_EQ(*reverse.at(2), Callstack::make());
  EXPECT_EQ(*reverse.at(3), stack_of({site(7, LineNumber{7})}));
}

// ---- rendering ------------------------------------------------------------------------------

class FakeLocations : public ReadFunctionLocations {
 public:
  // Ids 1 and 2 resolve to a function name, a readable path and a display name; any other id gets
  // "UNKNOWN" in all three fields, so it renders as "UNKNOWN:line (UNKNOWN)".
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override {
    if (id.as_u64() == 1) return {"f", "/a/b.py", "b.py"};
    if (id.as_u64() == 2) return {"<module>", "/a/main.py", "main.py"};
    return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
  }
};

// One recorded call to the line provider: the file name it was given and the line number.
struct ProviderCall {
  std::string filename;
  uint32_t line;
};
// Calls seen by recording_provider, oldest first; the Rendering fixture clears the list before
// each test.
std::vector<ProviderCall> provider_calls;
// The text recording_provider hands back for every request; tests set it before rendering.
std::string provider_line;

std::string recording_provider(std::string_view filename, uint32_t line) {
  provider_calls.push_back({std::string(filename), line});
  return provider_line;
}

class Rendering : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_calls.clear();
    set_source_line_provider(&recording_provider);
  }
  // Unhooks the recorder so no later test renders through a provider that records into these
  // globals.
  void TearDown() override { set_source_line_provider(nullptr); }

  // A fresh LineCacher on each call, so nothing fetched in one render is reused by the next.
  std::string render(const Callstack& stack, bool with_source_lines, std::string_view separator = ";") {
    return stack.as_string(with_source_lines, locations_, separator, LineCacher());
  }

  FakeLocations locations_;
};

TEST_F(Rendering, EmptyStackWhateverTheArguments) {
  // The empty stack renders as this fixed text with or without source lines and whatever the
  // separator, and never asks the provider for a line.
  EXPECT_EQ(render(Callstack::make(), false), "[No Python stack]");
  EXPECT_EQ(render(Callstack::make(), true, " / "), "[No Python stack]");
  EXPECT_TRUE(provider_calls.empty());
}

TEST_F(Rendering, WithoutSourceLinesOutermostFirstJoinedBySeparator) {
  Callstack stack = stack_of({site(2, LineNumber{3}), site(1, LineNumber{12}), site(99, LineNumber{0})});
  // Frames render as "display name:line (function)" in vector order, with the first element
  // outermost. A single frame has no separator.
  EXPECT_EQ(render(stack, false), "main.py:3 (<module>);b.py:12 (f);UNKNOWN:0 (UNKNOWN)");
  EXPECT_EQ(render(stack_of({site(1, LineNumber{12})}), false, "|"), "b.py:12 (f)");
  EXPECT_TRUE(provider_calls.empty());
}

TEST_F(Rendering, SourceLineTransforms) {
  // E replaces each whitespace character kept inside a source line. A tab becomes 8 Es, and each
  // ';' becomes a different semicolon character so it cannot be read as a frame separator.
  const std::string E = "\u12E4";
  auto E8 = [&] {
    std::string s;
    for (int i = 0; i < 8; ++i) s += E;
    return s;
  };
  struct Case {
    std::string source;
    std::string shown;
  };
  // Trailing whitespace is trimmed before the substitution. A line that is all whitespace, or
  // empty, leaves only the marker.
  const std::vector<Case> cases = {
      {"    x = 1; y = 2  ", E + E + E + E + "x" + E + "=" + E + "1\uFF1B" + E + "y" + E + "=" + E + "2"},
      {"\treturn a;\t\n", E8() + "return" + E + "a\uFF1B"},
      {"   \t \n", ""},
      // Trailing whitespace in Unicode's sense goes too; a no-break space inside stays as it is.
      {"s = 'a\u00A0b'\u3000\u00A0", "s" + E + "=" + E + "'a\u00A0b'"},
      {"", ""},
  };
  for (const Case& c : cases) {
    provider_line = c.source;
    // With source lines, each frame gives two boxes: the location, then a marker followed by the
    // transformed line.
    EXPECT_EQ(render(stack_of({site(1, LineNumber{12})}), true), "b.py:12 (f);\u2800" + c.shown) << c.source;
  }
  // The provider gets the readable file name, not the display name.
  ASSERT_FALSE(provider_calls.empty());
  EXPECT_EQ(provider_calls.back().filename, "/a/b.py");
  EXPECT_EQ(provider_calls.back().line, 12u);
}

TEST_F(Rendering, TwoBoxesPerFrameAndLineZeroNeverAsksForSource) {
  provider_line = "pass";
  Callstack stack = stack_of({site(2, LineNumber{0}), site(1, LineNumber{4})});
  EXPECT_EQ(render(stack, true), "main.py:0 (<module>);\u2800;b.py:4 (f);\u2800pass");
  ASSERT_EQ(provider_calls.size(), 1u);
  EXPECT_EQ(provider_calls[0].line, 4u);

  set_source_line_provider(nullptr);
  // With no provider installed, the source box is the bare marker.
  EXPECT_EQ(render(stack_of({site(1, LineNumber{4})}), true), "b.py:4 (f);\u2800");
}

std::vector<std::string> file_provider_calls;
std::vector<std::string> recording_file_provider(std::string_view filename) {
  file_provider_calls.emplace_back(filename);
  if (filename == "/a/b.py") return {"first", "  second;", "third"};
  return {"import x"};
}

// A report asks for each file (or, with only the line provider, each line) once, whatever the
// number of frames that show it; past the file's end a line is empty, as the line provider's.
TEST_F(Rendering, OneLineCacherFetchesEachFileOrLineOnce) {
  const LineCacher cacher;
  const Callstack repeated = stack_of({site(1, LineNumber{4}), site(1, LineNumber{4}), site(1, LineNumber{5})});
  provider_line = "x";
  (void)repeated.as_string(true, locations_, ";", cacher);
  (void)repeated.as_string(true, locations_, ";", cacher);
  ASSERT_EQ(provider_calls.size(), 2u);

  file_provider_calls.clear();
  set_source_file_provider(&recording_file_provider);
  const LineCacher files;
  const Callstack stack = stack_of({site(2, LineNumber{1}), site(1, LineNumber{2}), site(1, LineNumber{3}),
                                    site(1, LineNumber{2}), site(1, LineNumber{9})});
  const std::string E = "\u12E4";
  EXPECT_EQ(stack.as_string(true, locations_, ";", files),
            "main.py:1 (<module>);\u2800import" + E + "x;b.py:2 (f);\u2800" + E + E + "second\uFF1B;b.py:3 (f);\u2800third;" +
                "b.py:2 (f);\u2800" + E + E + "second\uFF1B;b.py:9 (f);\u2800");
  (void)stack.as_string(true, locations_, ";", files);
  set_source_file_provider(nullptr);
  EXPECT_EQ(file_provider_calls, (std::vector<std::string>{"/a/main.py", "/a/b.py"}));
  EXPECT_EQ(provider_calls.size(), 2u);  // the line provider is not asked while files are
}

TEST_F(Rendering, UnresolvedFrameIsAnInternalError) {
  try {
    // A frame still holding a BytecodeIndex has not been resolved to a line number, so rendering
    // raises a Panic instead of printing it.
    render(stack_of({site(1, BytecodeIndex{10})}), false);
    FAIL() << "rendered an unresolved frame";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "This should never happen.");
  }
}

// ---- map seeding ----------------------------------------------------------------------------

TEST(HashSeed, ValuesOfPythonHashSeed) {
  const uint64_t max = UINT64_MAX;
  // Unset or "random" means no fixed seed. An integer n gives keys n, n+1, n+2, n+3, wrapping at
  // 2^64, so "-4" (all ones minus 3) ends exactly at the maximum.
  EXPECT_EQ(hash_seed_from_env_value(std::nullopt), std::nullopt);
  EXPECT_EQ(hash_seed_from_env_value("random"), std::nullopt);
  EXPECT_EQ(hash_seed_from_env_value("0"), (HashKeys{0, 1, 2, 3}));
  EXPECT_EQ(hash_seed_from_env_value("+7"), (HashKeys{7, 8, 9, 10}));
  EXPECT_EQ(hash_seed_from_env_value("-4"), (HashKeys{max - 3, max - 2, max - 1, max}));
  EXPECT_EQ(hash_seed_from_env_value("9223372036854775807"),
            (HashKeys{0x7fffffffffffffff, 0x8000000000000000, 0x8000000000000001, 0x8000000000000002}));
  // The lowest signed 64-bit value is read as its two's-complement bits.
  EXPECT_EQ(hash_seed_from_env_value("-9223372036854775808"),
            (HashKeys{0x8000000000000000, 0x8000000000000001, 0x8000000000000002, 0x8000000000000003}));

  // Fatal inputs: -1 to -3 (whose four keys would pass the maximum), the empty text, other
  // spellings of "random", surrounding spaces, hex, decimals, bare or doubled signs, and anything
  // above the largest signed 64-bit value.
  for (const char* fatal : {"-1", "-2", "-3", "", "Random", " 1", "1 ", "0x10", "1.5", "+", "-", "+-1",
                            "9223372036854775808", "18446744073709551615"}) {
    EXPECT_THROW(hash_seed_from_env_value(fatal), Panic) << '"' << fatal << '"';
  }
}

class HashSeedEnv : public ::testing::Test {
 protected:
  // Clears the variable and re-reads it, so later tests start from the unseeded state.
  void TearDown() override {
    unsetenv("PYTHONHASHSEED");
    reinitialize_HASH_SEED_static();
  }
  // Sets (or, for null, unsets) the variable and then re-reads the seed, because maps created
  // afterwards only see what was last read.
  static void use(const char* value) {
    if (value) {
      setenv("PYTHONHASHSEED", value, 1);
    } else {
      unsetenv("PYTHONHASHSEED");
    }
    reinitialize_HASH_SEED_static();
  }
};

TEST_F(HashSeedEnv, FixedSeedGivesEveryMapTheSameKeys) {
  use("0");
  auto a = new_hashmap<Callstack, CallstackId>();
  auto b = new_hashmap<uint64_t, int>();
  EXPECT_EQ(a.hash_function().keys(), (HashKeys{0, 1, 2, 3}));
  EXPECT_EQ(b.hash_function().keys(), (HashKeys{0, 1, 2, 3}));
  // Read once: a later change of the variable does not matter.
  setenv("PYTHONHASHSEED", "5", 1);
  // The variable changed to "5" but was not re-read, so keys still come from seed 0.
  EXPECT_EQ((new_hashmap<int, int>().hash_function().keys()), (HashKeys{0, 1, 2, 3}));
}

TEST_F(HashSeedEnv, UnsetOrRandomGivesIndependentKeysPerMap) {
  for (const char* value : {static_cast<const char*>(nullptr), "random"}) {
    use(value);
    auto a = new_hashmap<int, int>();
    auto b = new_hashmap<int, int>();
    // Without a fixed seed, two maps made one after the other must get different keys.
    EXPECT_NE(a.hash_function().keys(), b.hash_function().keys());
  }
}

TEST_F(HashSeedEnv, UnparsableSeedFailsAtFirstUse) {
  use("abc");
  // use() re-read the seed without throwing; the bad value only raises a Panic when a map first
  // needs keys.
  EXPECT_THROW((new_hashmap<int, int>()), Panic);
}

}  // namespace
}  // namespace kestrivan
