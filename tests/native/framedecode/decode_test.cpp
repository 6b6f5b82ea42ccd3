/*
 * Tests the frame decoder against a synthetic address space. FakeMemory maps one zeroed buffer at
 * a fixed base and refuses any read outside it. Builder lays out str, bytes, code and frame
 * objects in that buffer at the offsets of a test layout, linking them by the addresses that
 * allocate returns. walk runs read_chain and then, only if that succeeds, check_frames. The tests
 * cover layout limits, chain decoding and its depth cap, refusal of malformed chains and objects,
 * str and line table reads, random memory, and the caching readers BlockMemory and Spanning over
 * GatheredMemory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framedecode/decode.h"

namespace kestrivan::framedecode {
namespace {

// Offsets unlike any interpreter's, so that a decoder that ignores the layout is caught.
InterpreterLayout test_layout() {
  // Fields not set here keep InterpreterLayout's defaults; str_kind_shift, str_compact_bit and
  // str_ascii_bit are used that way below.
  InterpreterLayout layout;
  layout.thread_next = 0;
  layout.thread_interp = 8;
  layout.thread_frame_record = 16;
  layout.thread_native_id = 24;
  layout.thread_ident = 32;
  layout.thread_read_size = 40;
  layout.record_current_frame = 8;
  layout.frame_code = 8;
  layout.frame_previous = 0;
  layout.frame_instruction = 24;
  // Written and read as a single byte, so an odd offset is fine.
  layout.frame_is_entry = 33;
  layout.object_type = 8;
  layout.object_size = 16;
  layout.code_filename = 40;
  layout.code_name = 48;
  layout.code_linetable = 56;
  layout.code_first_line = 64;
  layout.code_units = 96;
  layout.inlined_call_skip = 8;
  layout.str_length = 16;
  layout.str_state = 32;
  // -1 leaves the ready check off; the last Str test sets 7 to turn it on.
  layout.str_ready_bit = -1;
  layout.str_ascii_header = 40;
  layout.str_compact_header = 56;
  layout.str_data = 56;
  layout.bytes_data = 32;
  // Three distinct words stored at object_type, so a reader can tell code, str and bytes objects
  // apart.
  layout.code_type = 0x1000;
  layout.str_type = 0x2000;
  layout.bytes_type = 0x3000;
  return layout;
}

// A synthetic address space: [base, base + size) backed by a buffer; anything else is unmapped.
class FakeMemory {
 public:
  // Every mapped address is at or above kBase, so the small addresses 0 and 0x10 used below always
  // fall outside.
  static constexpr uintptr_t kBase = 0x7f0000000000;
  explicit FakeMemory(size_t size = 1 << 20) : bytes_(size, 0) {}

  // The bounds tests subtract instead of adding, so address + size cannot overflow. With the
  // default 1 MiB buffer, kBase + 0xFFFFC with size 8 leaves 4 bytes and is refused, while a read
  // ending exactly at the end passes.
  bool read(uintptr_t address, void* out, size_t size) const noexcept {
    if (address < kBase || address - kBase > bytes_.size() || size > bytes_.size() - (address - kBase)) return false;
    std::memcpy(out, bytes_.data() + (address - kBase), size);
    return true;
  }
  // For BlockMemory: the same, under a reader's name.
  bool read_bytes(uint64_t address, void* out, size_t size) const noexcept { return read(address, out, size); }

  // A fresh 16-aligned block of `size` bytes.
  uintptr_t allocate(size_t size) {
    // Rounds next_ up to a multiple of 16, so 17 becomes 32.
    next_ = (next_ + 15) / 16 * 16;
    const uintptr_t at = kBase + next_;
    next_ += size;
    // The test reports a builder whose objects outgrow the buffer.
    EXPECT_LE(next_, bytes_.size());
    return at;
  }
  template <class T>
  void put(uintptr_t address, T value) {
    // Copies value's bytes in host byte order; the address must come from allocate or lie inside a
    // block it returned.
    std::memcpy(bytes_.data() + (address - kBase), &value, sizeof value);
  }
  void put_bytes(uintptr_t address, const void* data, size_t size) {
    std::memcpy(bytes_.data() + (address - kBase), data, size);
  }
  // Lets the random test write words straight into the buffer.
  std::vector<unsigned char>& raw() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
  size_t next_ = 0;
};

// Each builder method allocates a fresh block and returns its address, and objects refer to each
// other through these addresses.
struct Builder {
  InterpreterLayout layout = test_layout();
  FakeMemory memory;

  // A compact str of `kind`-byte code points.
  uintptr_t str(const std::vector<uint32_t>& points, unsigned kind, bool ascii) {
    // ASCII strs put their text after a shorter header than other compact strs: 40 bytes against
    // 56 in test_layout.
    const size_t header = ascii ? layout.str_ascii_header : layout.str_compact_header;
    const uintptr_t at = memory.allocate(header + points.size() * kind);
    memory.put<uintptr_t>(at + layout.object_type, layout.str_type);
    memory.put<int64_t>(at + layout.str_length, static_cast<int64_t>(points.size()));
    // The state word holds the kind at str_kind_shift, always the compact bit, and the ascii bit
    // when asked for.
    memory.put<uint32_t>(at + layout.str_state, (kind << layout.str_kind_shift) | (1u << layout.str_compact_bit) |
                                                     (ascii ? 1u << layout.str_ascii_bit : 0u));
    // Copying the first kind bytes of the uint32_t gives its low bytes on a little-endian host.
    for (size_t i = 0; i < points.size(); ++i) memory.put_bytes(at + header + i * kind, &points[i], kind);
    return at;
  }
  uintptr_t ascii(const std::string& text) {
    std::vector<uint32_t> points(text.begin(), text.end());
    return str(points, 1, true);
  }
  uintptr_t bytes(const std::vector<uint8_t>& content) {
    const uintptr_t at = memory.allocate(layout.bytes_data + content.size());
    memory.put<uintptr_t>(at + layout.object_type, layout.bytes_type);
    memory.put<int64_t>(at + layout.object_size, static_cast<int64_t>(content.size()));
    memory.put_bytes(at + layout.bytes_data, content.data(), content.size());
    return at;
  }
  uintptr_t code(const std::string& name, int32_t first_line, int64_t units) {
    // Code units are two bytes each, so a code object of 50 units takes code_units + 100 bytes.
    const uintptr_t at = memory.allocate(layout.code_units + static_cast<size_t>(units) * 2);
    memory.put<uintptr_t>(at + layout.object_type, layout.code_type);
    memory.put<int64_t>(at + layout.object_size, units);
    memory.put<uintptr_t>(at + layout.code_filename, ascii("file.py"));
    memory.put<uintptr_t>(at + layout.code_name, ascii(name));
    // Every code object gets the same file name and three-byte line table; only the name and first
    // line differ.
    memory.put<uintptr_t>(at + layout.code_linetable, bytes({0x80, 0x00, 0xd8}));
    memory.put<int32_t>(at + layout.code_first_line, first_line);
    return at;
  }
  // A frame running `code` at `offset` bytes into its code, called by `previous`.
  uintptr_t frame(uintptr_t code, int64_t offset, uintptr_t previous, bool entry) {
    // 40 bytes is enough for the highest field written, the byte at frame_is_entry (33).
    const uintptr_t at = memory.allocate(40);
    memory.put<uintptr_t>(at + layout.frame_code, code);
    memory.put<uintptr_t>(at + layout.frame_previous, previous);
    // The position is absolute: the code's address, plus code_units, plus offset bytes. An offset
    // of 30 is 15 units in, and a negative offset points before the first unit.
    memory.put<uintptr_t>(at + layout.frame_instruction, code + layout.code_units + static_cast<uintptr_t>(offset));
    memory.put<uint8_t>(at + layout.frame_is_entry, entry ? 1 : 0);
    return at;
  }

  // check_frames runs only when read_chain has succeeded, by the && short-circuit.
  bool walk(uintptr_t innermost, std::vector<WalkedFrame>& walked, size_t& length) {
    std::vector<RawFrame> raw;
    CodeHeaders headers(true);
    return read_chain(layout, memory, innermost, raw, length) && check_frames(layout, memory, headers, raw, walked);
  }
};

TEST(Layout, TheTestLayoutIsUsableAndOversizedOnesAreNot) {
  EXPECT_TRUE(layout_is_usable(test_layout()));
  InterpreterLayout big = test_layout();
  // A code header larger than kMaxCodeHeader makes the layout unusable.
  big.code_units = kMaxCodeHeader + 8;
  EXPECT_FALSE(layout_is_usable(big));
  InterpreterLayout outside = test_layout();
  // A header field placed at code_units would overlap the first code unit.
  outside.code_first_line = outside.code_units;
  EXPECT_FALSE(layout_is_usable(outside));
}

// Three frames: the outermost entered from C, the middle one calling the innermost inline (its
// position is then past the call's cache and is moved back to the call).
TEST(Chain, DecodesFramesInnermostFirstWithTheInlinedCallersPositionMovedBack) {
  Builder b;
  const uintptr_t main_code = b.code("main", 1, 50);
  const uintptr_t middle_code = b.code("middle", 10, 40);
  const uintptr_t inner_code = b.code("inner", 20, 30);
  const uintptr_t outer = b.frame(main_code, 12, 0, true);
  const uintptr_t middle = b.frame(middle_code, 30, outer, true);
  // This frame is not an entry frame, so its caller, middle, was calling it inline and middle's
  // position is moved back: 30 - 8 = 22.
  const uintptr_t inner = b.frame(inner_code, -2, middle, false);
  std::vector<WalkedFrame> walked;
  size_t length = 0;
  ASSERT_TRUE(b.walk(inner, walked, length));
  EXPECT_EQ(length, 3u);
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(walked[0].code, inner_code);
  EXPECT_EQ(walked[0].offset, -2);
  EXPECT_EQ(walked[0].key.first_line, 20);
  EXPECT_EQ(walked[1].code, middle_code);
  EXPECT_EQ(walked[1].offset, 30 - b.layout.inlined_call_skip);
  EXPECT_EQ(walked[2].code, main_code);
  EXPECT_EQ(walked[2].offset, 12);  // its callee was entered from C
  EXPECT_EQ(read_str(b.layout, b.memory, walked[1].key.name), "middle");
  EXPECT_EQ(read_str(b.layout, b.memory, walked[2].key.filename), "file.py");
  // The line table is found through the innermost frame's key, and its function line number comes
  // from the code's first line, 20.
  const auto linetable = read_linetable(b.layout, b.memory, walked[0].key);
  ASSERT_TRUE(linetable);
  EXPECT_EQ(linetable->table, (std::vector<uint8_t>{0x80, 0x00, 0xd8}));
  EXPECT_EQ(linetable->function_line_number, 20);
}

TEST(Chain, KeepsTheOutermostFramesOfADeepChainAndCountsThemAll) {
  // 4 MiB holds the deep chain: each frame takes 48 bytes once 40 is rounded up to a multiple of
  // 16.
  Builder b{.memory = FakeMemory(4 << 20)};
  const uintptr_t code = b.code("recurse", 5, 10);
  const size_t depth = kKeptFrames + 500;
  std::vector<uintptr_t> frames;
  uintptr_t previous = 0;
  for (size_t i = 0; i < depth; ++i) {
    // The outermost frame runs at offset 0, the next at 2, ...: positions tell frames apart.
    previous = b.frame(code, static_cast<int64_t>(2 * (i % 10)), previous, true);
    frames.push_back(previous);
  }
  std::vector<RawFrame> raw;
  size_t length = 0;
  ASSERT_TRUE(read_chain(b.layout, b.memory, frames.back(), raw, length));
  // length counts every frame, while raw keeps only kKeptFrames of them.
  EXPECT_EQ(length, depth);
  ASSERT_EQ(raw.size(), kKeptFrames);
  // Innermost first, ending with the outermost frame.
  for (size_t k = 0; k < kKeptFrames; ++k) {
    const size_t i = kKeptFrames - 1 - k;  // index from the outermost
    // raw.back() is the outermost frame, with offset 0; the one before it has offset 2; and so on,
    // repeating every ten frames.
    EXPECT_EQ(raw[k].instruction, code + b.layout.code_units + 2 * (i % 10)) << k;
  }
}

// Every way a chain can be wrong is refused, never followed into a fault.
TEST(Chain, RefusesChainsThatCannotBeTheInterpretersOwn) {
  // Each case builds its own broken chain and returns the address of its innermost frame.
  struct Case {
    const char* name;
    std::function<uintptr_t(Builder&)> make;
  };
  const std::vector<Case> cases = {
      {"a frame that is its own caller",
       [](Builder& b) {
         const uintptr_t f = b.frame(b.code("f", 1, 4), 0, 0, true);
         // The caller link is overwritten after the frame exists, since frame() cannot point at
         // its own address.
         b.memory.put<uintptr_t>(f + b.layout.frame_previous, f);
         return f;
       }},
      {"two frames calling each other",
       [](Builder& b) {
         const uintptr_t code = b.code("f", 1, 4);
         const uintptr_t g = b.frame(code, 0, 0, true);
         const uintptr_t f = b.frame(code, 0, g, true);
         // Rewriting g's caller to f closes a loop of two frames.
         b.memory.put<uintptr_t>(g + b.layout.frame_previous, f);
         return f;
       }},
      {"a misaligned caller",
       [](Builder& b) { return b.frame(b.code("f", 1, 4), 0, b.memory.allocate(64) + 4, true); }},
      {"a caller outside memory", [](Builder& b) { return b.frame(b.code("f", 1, 4), 0, 0x10, true); }},
      {"a caller at the top of the address space",
       [](Builder& b) { return b.frame(b.code("f", 1, 4), 0, UINTPTR_MAX - 7, true); }},
      {"a code object of another type",
       [](Builder& b) {
         const uintptr_t code = b.code("f", 1, 4);
         b.memory.put<uintptr_t>(code + b.layout.object_type, b.layout.str_type);
         return b.frame(code, 0, 0, true);
       }},
      {"a position past the code", [](Builder& b) { return b.frame(b.code("f", 1, 4), 10, 0, true); }},
      {"a position inside a code unit", [](Builder& b) { return b.frame(b.code("f", 1, 4), 3, 0, true); }},
      {"a position before the code", [](Builder& b) { return b.frame(b.code("f", 1, 4), -4, 0, true); }},
      {"a code object with a negative size",
       [](Builder& b) {
         const uintptr_t code = b.code("f", 1, 4);
         b.memory.put<int64_t>(code + b.layout.object_size, -1);
         return b.frame(code, 0, 0, true);
       }},
      {"a code object of absurd size",
       [](Builder& b) {
         const uintptr_t code = b.code("f", 1, 4);
         b.memory.put<int64_t>(code + b.layout.object_size, kMaxCodeUnits + 1);
         return b.frame(code, 0, 0, true);
       }},
      {"a misaligned code object",
       [](Builder& b) { return b.frame(b.code("f", 1, 4) + 4, 0, 0, true); }},
  };
  for (const Case& c : cases) {
    // A fresh builder for each case, so one case's changes cannot affect another.
    Builder b;
    const uintptr_t innermost = c.make(b);
    std::vector<WalkedFrame> walked;
    size_t length = 0;
    EXPECT_FALSE(b.walk(innermost, walked, length)) << c.name;
  }
}

TEST(Str, DecodesEveryWidthAndFormAsUtf8) {
  Builder b;
  EXPECT_EQ(read_str(b.layout, b.memory, b.ascii("module")), "module");
  EXPECT_EQ(read_str(b.layout, b.memory, b.ascii("")), "");
  // Widths 1, 2 and 4 are each read as code points and written out as their UTF-8 encodings.
  EXPECT_EQ(read_str(b.layout, b.memory, b.str({'c', 'a', 'f', 0xE9}, 1, false)), "caf\xc3\xa9");
  EXPECT_EQ(read_str(b.layout, b.memory, b.str({0x20AC, 'x'}, 2, false)), "\xe2\x82\xacx");
  EXPECT_EQ(read_str(b.layout, b.memory, b.str({0x1F600}, 4, false)), "\xf0\x9f\x98\x80");
  // A lone surrogate, as a "replace" encoding gives it; a value past Unicode likewise.
  EXPECT_EQ(read_str(b.layout, b.memory, b.str({'a', 0xD800, 'b'}, 2, false)), "a?b");
  EXPECT_EQ(read_str(b.layout, b.memory, b.str({0x110000}, 4, false)), "?");

  // A str whose text lies elsewhere.
  const uintptr_t text = b.memory.allocate(8);
  b.memory.put_bytes(text, "far", 3);
  // A str that is not compact: its state has kind 1 without the compact bit, and str_data holds a
  // pointer to text stored in another block.
  const uintptr_t legacy = b.memory.allocate(b.layout.str_data + 8);
  b.memory.put<uintptr_t>(legacy + b.layout.object_type, b.layout.str_type);
  b.memory.put<int64_t>(legacy + b.layout.str_length, 3);
  b.memory.put<uint32_t>(legacy + b.layout.str_state, 1u << b.layout.str_kind_shift);
  b.memory.put<uintptr_t>(legacy + b.layout.str_data, text);
  EXPECT_EQ(read_str(b.layout, b.memory, legacy), "far");
}

TEST(Str, RefusesWhatIsNotAReadableStr) {
  Builder b;
  const uintptr_t wrong_type = b.ascii("x");
  b.memory.put<uintptr_t>(wrong_type + b.layout.object_type, b.layout.bytes_type);
  const uintptr_t wrong_kind = b.ascii("x");
  // Kind 3, with the compact bit set, is not one of the widths the reader accepts.
  b.memory.put<uint32_t>(wrong_kind + b.layout.str_state, (3u << b.layout.str_kind_shift) | (1u << b.layout.str_compact_bit));
  const uintptr_t too_long = b.ascii("x");
  b.memory.put<int64_t>(too_long + b.layout.str_length, kMaxStringLength + 1);
  const uintptr_t negative = b.ascii("x");
  b.memory.put<int64_t>(negative + b.layout.str_length, -5);
  const uintptr_t past_memory = b.ascii("x");
  b.memory.put<int64_t>(past_memory + b.layout.str_length, kMaxStringLength);
  // 0 and 0x10 lie outside memory, and wrong_type + 4 is misaligned; each of the others is broken
  // in one field.
  for (uintptr_t address : {uintptr_t{0}, uintptr_t{0x10}, wrong_type + 4, wrong_type, wrong_kind, too_long, negative, past_memory}) {
    EXPECT_FALSE(read_str(b.layout, b.memory, address).has_value()) << std::hex << address;
  }
  // A version with a ready bit refuses strings that are not ready.
  InterpreterLayout with_ready = b.layout;
  with_ready.str_ready_bit = 7;
  EXPECT_FALSE(read_str(with_ready, b.memory, b.ascii("x")).has_value());
}

TEST(Linetable, RefusesWhatIsNotAReadableBytesObject) {
  Builder b;
  // The designated initializer leaves the key's other fields zero.
  CodeKey key{.linetable = b.bytes({1, 2, 3}), .first_line = 7};
  ASSERT_TRUE(read_linetable(b.layout, b.memory, key));
  // Giving the object the str type makes it no longer a bytes object.
  b.memory.put<uintptr_t>(key.linetable + b.layout.object_type, b.layout.str_type);
  EXPECT_FALSE(read_linetable(b.layout, b.memory, key));
  key.linetable = b.bytes({1});
  b.memory.put<int64_t>(key.linetable + b.layout.object_size, kMaxLinetable + 1);
  EXPECT_FALSE(read_linetable(b.layout, b.memory, key));
  // 1 << 20 is the whole default FakeMemory size, so the object's bytes cannot all lie inside it.
  b.memory.put<int64_t>(key.linetable + b.layout.object_size, 1 << 20);  // runs off the memory
  EXPECT_FALSE(read_linetable(b.layout, b.memory, key));
  key.linetable = 0;
  EXPECT_FALSE(read_linetable(b.layout, b.memory, key));
}

// Whatever the memory holds, decoding ends without a fault, and whatever it accepts passed every
// check: the frames' code objects are of the code type and the positions lie inside their code.
TEST(Chain, ArbitraryMemoryIsDecodedSafely) {
  // A fixed seed, so an accepted or faulting round repeats.
  std::mt19937_64 random(12345);
  Builder b;
  const uintptr_t code = b.code("f", 1, 16);
  size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    FakeMemory& memory = b.memory;
    // Scribble over the part of memory after the code object with words that are often pointers
    // into it, the code object or positions in it, null, a type, or noise.
    const size_t begin = static_cast<size_t>(code - FakeMemory::kBase) + 512;
    // Every round rewrites all 512 words of the region, so a round depends on earlier ones only
    // through the random stream.
    for (size_t at = begin; at < begin + 4096; at += 8) {
      const uint64_t pick = random() % 8;
      uint64_t word = random();
      // Addresses inside the region, masked down to multiples of 8.
      if (pick < 2) word = FakeMemory::kBase + begin + (random() % 4096 & ~uint64_t{7});
      if (pick == 2) word = code;
      // Even offsets up to 38 bytes, while the code's 16 units span 32 bytes, so some positions
      // lie past the end.
      if (pick == 3) word = code + b.layout.code_units + 2 * (random() % 20);
      if (pick == 4) word = 0;
      if (pick == 5) word = b.layout.code_type;
      std::memcpy(memory.raw().data() + at, &word, 8);
    }
    const uintptr_t start = FakeMemory::kBase + begin + (random() % 4096 & ~uint64_t{7});
    std::vector<RawFrame> raw;
    std::vector<WalkedFrame> walked;
    size_t length = 0;
    // The CodeHeaders argument alternates between rounds, so both settings are exercised.
    CodeHeaders headers(round % 2 == 0);
    if (read_chain(b.layout, memory, start, raw, length) && check_frames(b.layout, memory, headers, raw, walked)) {
      ++accepted;
      for (const WalkedFrame& frame : walked) {
        CodeHeader header;
        ASSERT_TRUE(read_code(b.layout, memory, frame.code, header));
        // The accepted range runs from -2 up to the end of the code, inclusive: units * 2 bytes.
        EXPECT_GE(frame.offset, -2);
        EXPECT_LE(frame.offset, header.units * 2);
      }
    }
    (void)read_str(b.layout, memory, start);
    (void)read_linetable(b.layout, memory, CodeKey{.linetable = start});
  }
  // Some rounds make chains that pass: the checks were exercised on both sides.
  EXPECT_GT(accepted, 0u);
}

// A reader that cannot read the page before the wanted one (the start of a frame stack chunk).
struct PartlyMapped {
  const FakeMemory& memory;
  uintptr_t unmapped_page;
  // reads counts the calls that reach this reader, so a test can tell when BlockMemory served a
  // read from its cache.
  mutable int reads = 0;
  bool read_bytes(uint64_t address, void* out, size_t size) const noexcept {
    ++reads;
    // Refuses any read that overlaps [unmapped_page, unmapped_page + 4096); for example, page -
    // 100 with size 8 overlaps it.
    if (address < unmapped_page + 4096 && address + size > unmapped_page) return false;
    return memory.read(address, out, size);
  }
};

TEST(BlockMemory, ReadsAPageAtATimeAndCopesWithAnUnmappedPageBefore) {
  FakeMemory memory;
  for (size_t i = 0; i < memory.raw().size(); ++i) memory.raw()[i] = static_cast<unsigned char>(i * 7);
  const uintptr_t page = FakeMemory::kBase + 8 * 4096;
  // The page before page is the unmapped one.
  const PartlyMapped reader{memory, page - 4096};
  const BlockMemory<PartlyMapped> block(reader);
  uint64_t value = 0, expected = 0;
  ASSERT_TRUE(block.read(page + 16, &value, 8));
  ASSERT_TRUE(memory.read(page + 16, &expected, 8));
  EXPECT_EQ(value, expected);
  const int after_first = reader.reads;
  // The rest of the page comes from the block already read.
  ASSERT_TRUE(block.read(page + 4000, &value, 8));
  ASSERT_TRUE(memory.read(page + 4000, &expected, 8));
  EXPECT_EQ(value, expected);
  // An unchanged count shows that the second read came from the block already fetched.
  EXPECT_EQ(reader.reads, after_first);
  // The unmapped page itself stays unreadable; larger reads go to the reader whole.
  EXPECT_FALSE(block.read(page - 100, &value, 8));
  std::vector<unsigned char> big(3 * 4096);
  EXPECT_TRUE(block.read(page, big.data(), big.size()));
  // UINTPTR_MAX - 4 with size 8 would wrap past the top of the address space.
  EXPECT_FALSE(block.read(UINTPTR_MAX - 4, &value, 8));
}

TEST(GatheredMemory, ReadsOnlyWithinWhatWasGathered) {
  const unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The 16 bytes cover [0x1000, 0x1010).
  const GatheredMemory gathered{bytes, 0x1000, sizeof bytes};
  const Spanning<GatheredMemory> spanning{gathered};
  uint64_t value = 0;
  EXPECT_TRUE(spanning.read(0x1008, &value, 8));
  // Address 0x1008 is index 8, which holds 9; it is the low byte of the word on a little-endian
  // host.
  EXPECT_EQ(value & 0xff, 9u);
  // 0x1009 + 8 ends at 0x1011, one byte past the gathered range.
  EXPECT_FALSE(spanning.read(0x1009, &value, 8));
  EXPECT_FALSE(spanning.read(0xff8, &value, 8));
  EXPECT_FALSE(spanning.read(UINTPTR_MAX - 2, &value, 8));
  // After these calls, low and high are the bounds of the one read that succeeded, [0x1008,
  // 0x1010).
  EXPECT_EQ(spanning.low, 0x1008u);
  EXPECT_EQ(spanning.high, 0x1010u);
}

}  // namespace
}  // namespace kestrivan::framedecode
