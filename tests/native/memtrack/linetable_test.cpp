#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "memtrack/linetable.h"

namespace kestrivan {
namespace {

// ---- real code --------------------------------------------------------------------------------
//
// dump_linetables.py compiles standard-library modules (and a module generated to need long-form
// entries and large line jumps) with the CPython 3.11 found as $KESTRIVAN_TEST_PYTHON or python3,
// and writes each code object's co_linetable and co_firstlineno with the line co_positions() gives
// every code unit (checked there against co_lines()).
//
// The correspondence tested, for a code object of N code units, u the unit an offset names:
//   R(u) = the line co_positions() gives unit u, or, where it gives none (a no-location entry),
//          R(u - 1); R(-1) = co_firstlineno. A no-location entry keeps the line reached so far.
//   get_line_number(o) for o <= 0 (-2: a frame that has not started) is R(0);
//   for even o in 2 .. 2N it is R(o/2 - 1): an offset on the boundary between two entries gets the
//   earlier entry's line, so an instruction at an entry's first unit reports the line of the unit
//   before it, where CPython (whose ranges are half-open) reports its own;
//   for o past the table, R(N - 1), the last line reached.

struct CodeObject {
  std::string name;
  Linetable linetable;
  std::vector<std::optional<int32_t>> unit_lines;  // CPython's line per code unit

  // R(u) above.
  std::vector<int32_t> running_lines() const {
    std::vector<int32_t> out;
    int32_t line = linetable.function_line_number;
    for (const auto& unit_line : unit_lines) {
      if (unit_line) line = *unit_line;
      out.push_back(line);
    }
    return out;
  }
};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

class RealCode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* python = std::getenv("KESTRIVAN_TEST_PYTHON");
    const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "dump_linetables.py";
    char out_path[] = "/tmp/kv_linetables_XXXXXX";
    int fd = mkstemp(out_path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string command = shell_quote(python ? python : "python3") + " " + shell_quote(script.string()) + " " +
                                shell_quote(out_path);
    const int status = std::system(command.c_str());
    std::ifstream in(out_path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      CodeObject code;
      std::string hex, unit;
      fields >> code.name >> code.linetable.function_line_number >> hex;
      code.linetable.table = from_hex(hex);
      while (fields >> unit) code.unit_lines.push_back(unit == "-" ? std::nullopt : std::optional<int32_t>(std::stoi(unit)));
      codes_->push_back(std::move(code));
    }
    std::remove(out_path);
    ASSERT_EQ(status, 0) << "running " << command << " failed; set KESTRIVAN_TEST_PYTHON to a CPython 3.11";
  }

  static const std::vector<CodeObject>& codes() { return *codes_; }

 private:
  static inline std::vector<CodeObject>* codes_ = new std::vector<CodeObject>();
};

TEST_F(RealCode, LineAtEveryOffsetAgreesWithCPython) {
  ASSERT_GT(codes().size(), 1000u);
  size_t no_location_units = 0, long_jumps = 0;
  for (const CodeObject& code : codes()) {
    ASSERT_FALSE(code.unit_lines.empty()) << code.name;
    const std::vector<int32_t> running = code.running_lines();
    const auto n = static_cast<int32_t>(running.size());
    const Linetable& table = code.linetable;
    for (int32_t o = 0; o <= 2 * n; o += 2) {
      const int32_t expected = o == 0 ? running[0] : running[o / 2 - 1];
      ASSERT_EQ(table.get_line_number(o), expected) << code.name << " offset " << o;
    }
    ASSERT_EQ(table.get_line_number(-2), running[0]) << code.name;
    ASSERT_EQ(table.get_line_number(2 * n + 1000), running.back()) << code.name;
    ASSERT_EQ(table.get_line_number(INT32_MAX), running.back()) << code.name;
    for (size_t u = 0; u < code.unit_lines.size(); ++u) {
      if (!code.unit_lines[u]) ++no_location_units;
      if (u > 0 && std::abs(running[u] - running[u - 1]) > 4096) ++long_jumps;
    }
  }
  // The rarer forms really were exercised.
  EXPECT_GT(no_location_units, 0u);
  EXPECT_GT(long_jumps, 0u);
}

// Entry starts are the bytes with bit 7 set (CPython marks them so to scan tables backwards).
// A table cut at an entry start must agree with the whole table up to where it ends; one cut inside
// a long-form or no-column entry (inside a varint) must give absent from that entry on, and none may
// read past its end (checked by the sanitizer build).
TEST_F(RealCode, CutTablesAgreeUpToTheCutAndNeverReadPastIt) {
  size_t cut_inside_varints = 0;
  for (const CodeObject& code : codes()) {
    const std::vector<uint8_t>& bytes = code.linetable.table;
    if (bytes.size() > 400) continue;  // quadratic; the small tables have every entry form
    int32_t units_before = 0;  // covered by the entries before the one the cut falls in
    size_t entry_start = 0;
    for (size_t cut = 1; cut <= bytes.size(); ++cut) {
      const Linetable prefix{std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)),
                             code.linetable.function_line_number};
      const auto full = [&](int32_t o) { return code.linetable.get_line_number(o); };
      const int kind = (bytes[entry_start] >> 3) & 15;
      const int32_t entry_units = (bytes[entry_start] & 7) + 1;
      if (cut == bytes.size() || (bytes[cut] & 0x80)) {
        units_before += entry_units;
        entry_start = cut;
        const int32_t end = 2 * units_before;
        for (int32_t o : {-2, 0, end - 2, end}) {
          EXPECT_EQ(prefix.get_line_number(o), full(o)) << code.name << " cut " << cut << " offset " << o;
        }
        EXPECT_EQ(prefix.get_line_number(end + 2), full(end)) << code.name << " cut " << cut;
      } else if (kind == 13 || kind == 14) {
        ++cut_inside_varints;
        EXPECT_EQ(prefix.get_line_number(2 * units_before + 2), std::nullopt) << code.name << " cut " << cut;
        EXPECT_EQ(prefix.get_line_number(INT32_MAX), std::nullopt) << code.name << " cut " << cut;
      } else {
        // Column bytes are skipped, not read: the entry still decides its line.
        const int32_t inside = 2 * units_before + 2;
        EXPECT_EQ(prefix.get_line_number(inside), full(inside)) << code.name << " cut " << cut;
        EXPECT_EQ(prefix.get_line_number(INT32_MAX), full(inside)) << code.name << " cut " << cut;
      }
    }
  }
  EXPECT_GT(cut_inside_varints, 0u);
}

// ---- hand-made tables ----------------------------------------------------------------------

// Entry encoders, as CPython 3.11 writes them: first byte 0x80 | kind << 3 | (units - 1).
struct TableBuilder {
  std::vector<uint8_t> bytes;

  TableBuilder& varint(uint64_t v) {
    while (v >= 64) {
      bytes.push_back(static_cast<uint8_t>(64 | (v & 63)));
      v >>= 6;
    }
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  TableBuilder& signed_varint(int64_t v) {
    return varint(v < 0 ? (static_cast<uint64_t>(-v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
  }
  TableBuilder& head(int kind, int units) {
    bytes.push_back(static_cast<uint8_t>(0x80 | kind << 3 | (units - 1)));
    return *this;
  }
  TableBuilder& short_form(int units) { return head(3, units).raw({0x25}); }
  TableBuilder& one_line(int delta, int units) { return head(10 + delta, units).raw({4, 9}); }
  TableBuilder& no_columns(int64_t delta, int units) { return head(13, units).signed_varint(delta); }
  TableBuilder& long_form(int64_t delta, int units) { return head(14, units).signed_varint(delta).varint(2).varint(5).varint(9); }
  TableBuilder& no_location(int units) { return head(15, units); }
  TableBuilder& raw(std::initializer_list<uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return *this;
  }
  // Exactly sized, so that the sanitizer sees any read past the end.
  Linetable build(int32_t first_line) const { return Linetable{std::vector<uint8_t>(bytes.begin(), bytes.end()), first_line}; }
};

TEST(Linetable, EntryFormsBoundariesAndTheEnd) {
  const Linetable table = TableBuilder()
                              .one_line(1, 2)        // bytes [0, 4): line 11
                              .long_form(-3, 1)      // [4, 6): 8, a long form moving the line back
                              .no_location(3)        // [6, 12): still 8
                              .no_columns(5000, 1)   // [12, 14): 5008, a three-byte varint
                              .short_form(8)         // [14, 30): 5008
                              .long_form(-4000, 8)   // [30, 46): 1008
                              .build(10);
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {-2, 11}, {0, 11}, {2, 11}, {4, 11},  // the end of the first entry is still the first entry
      {5, 8},   {6, 8},  {8, 8},  {12, 8},  {13, 5008}, {14, 5008}, {30, 5008}, {31, 1008},
      {46, 1008}, {INT32_MAX, 1008}, {INT32_MIN, 11},
  };
  for (auto [offset, line] : cases) EXPECT_EQ(table.get_line_number(offset), line) << "offset " << offset;
}

TEST(Linetable, EmptyTableGivesTheFirstLine) {
  EXPECT_EQ(Linetable().get_line_number(0), 0);
  EXPECT_EQ(Linetable().get_line_number(-2), 0);
  EXPECT_EQ((Linetable{{}, 42}).get_line_number(100), 42);
}

TEST(Linetable, MalformedTablesGiveAbsent) {
  struct Case {
    const char* what;
    Linetable table;
    int32_t offset;
    std::optional<int32_t> line;
  };
  const Case cases[] = {
      {"no-column entry, varint cut", TableBuilder().head(13, 1).raw({0x40}).build(1), 0, std::nullopt},
      {"no-column entry, varint missing", TableBuilder().head(13, 1).build(1), 0, std::nullopt},
      {"long form, delta cut", TableBuilder().head(14, 1).raw({0x42}).build(1), 0, std::nullopt},
      {"long form, end-line missing", TableBuilder().head(14, 1).signed_varint(1).build(1), 0, std::nullopt},
      {"long form, end column missing", TableBuilder().head(14, 1).signed_varint(1).varint(0).varint(3).build(1), 0,
       std::nullopt},
      {"long form, end column cut", TableBuilder().head(14, 1).signed_varint(1).varint(0).varint(3).raw({0x7f}).build(1), 0,
       std::nullopt},
      {"bad entry after the deciding one", TableBuilder().one_line(1, 1).head(13, 1).build(1), 2, 2},
      {"bad entry before the offset's", TableBuilder().one_line(1, 1).head(13, 1).build(1), 4, std::nullopt},
      {"varint past 64 bits", TableBuilder().head(13, 1).raw({0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x50}).build(1),
       0, std::nullopt},
      {"varint of 12 bytes", TableBuilder().head(13, 1).raw({0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x00}).build(1),
       0, std::nullopt},
      {"delta beyond 32 bits", TableBuilder().no_columns(int64_t{1} << 31, 1).build(0), 0, std::nullopt},
      {"delta far below 32 bits", TableBuilder().no_columns(-(int64_t{1} << 40), 1).build(0), 0, std::nullopt},
      {"line past the top", TableBuilder().one_line(1, 1).build(INT32_MAX), 0, std::nullopt},
      {"line past the bottom", TableBuilder().no_columns(-2, 1).build(INT32_MIN + 1), 0, std::nullopt},
      {"lowest line", TableBuilder().no_columns(-1, 1).build(INT32_MIN + 1), 0, INT32_MIN},
      // Skipped column bytes are not read, so their absence decides nothing.
      {"short form without its column byte", TableBuilder().head(2, 1).build(7), 0, 7},
      {"one-line form without column bytes", TableBuilder().head(12, 1).raw({1}).build(7), 100, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(c.table.get_line_number(c.offset), c.line) << c.what;
}

TEST(Linetable, CodeEndPastTheIntegerRangeGivesAbsent) {
  // 2^27 no-location entries of 8 units reach exactly 2^31 bytes of code: one past INT32_MAX.
  Linetable table{std::vector<uint8_t>(size_t{1} << 27, 0xff), 3};
  EXPECT_EQ(table.get_line_number(INT32_MAX - 16), 3);
  EXPECT_EQ(table.get_line_number(INT32_MAX), std::nullopt);
}

TEST(Varint, Decoding) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> value;
    size_t pos_after;  // when present
  };
  const std::vector<uint8_t> ten_full(10, 0x7f);
  auto with = [](std::vector<uint8_t> v, std::initializer_list<uint8_t> more) {
    v.insert(v.end(), more);
    return v;
  };
  const Case cases[] = {
      {{0x05, 0x99}, 5, 1},
      {{0x45, 0x01}, 69, 2},
      {{0x7f, 0x7f, 0x03}, 16383, 3},
      {{0x40, 0x00}, 0, 2},  // a redundant continuation byte
      {with(ten_full, {0x0f}), UINT64_MAX, 11},
      {with(ten_full, {0x10}), std::nullopt, 0},  // bit 64
      {with(std::vector<uint8_t>(11, 0x40), {0x00}), std::nullopt, 0},
      {{0x40}, std::nullopt, 0},
      {{}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    size_t pos = 0;
    EXPECT_EQ(read_varint(exact, pos), c.value) << fmt::format("{:02x}", fmt::join(c.bytes, " "));
    if (c.value) {
      EXPECT_EQ(pos, c.pos_after);
    }
  }
  size_t pos = 2;
  EXPECT_EQ(read_varint(std::vector<uint8_t>{1, 2}, pos), std::nullopt);
}

TEST(Varint, SignIsTheLowestBit) {
  const std::vector<uint8_t> ten_full(10, 0x7f);
  struct Case {
    std::vector<uint8_t> bytes;
    int64_t value;
  };
  std::vector<uint8_t> largest = ten_full, smallest = ten_full;
  largest.push_back(0x0f);   // 2^64 - 1
  smallest.push_back(0x0f);
  largest[0] = 0x7e;         // 2^64 - 2
  const Case cases[] = {
      {{0x00}, 0}, {{0x01}, 0}, {{0x02}, 1}, {{0x03}, -1}, {{0x46, 0x01}, 35}, {{0x47, 0x01}, -35},
      {largest, INT64_MAX}, {smallest, -INT64_MAX},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(read_signed_varint(c.bytes, pos), c.value) << fmt::format("{:02x}", fmt::join(c.bytes, " "));
  }
  size_t pos = 0;
  EXPECT_EQ(read_signed_varint(std::vector<uint8_t>{0x41}, pos), std::nullopt);
}

TEST(Linetable, DebugText) {
  EXPECT_EQ(fmt::format("{}", Linetable{{1, 200}, -3}), "Linetable { table: [1, 200], function_line_number: -3 }");
  EXPECT_EQ(fmt::format("{}", Linetable()), "Linetable { table: [], function_line_number: 0 }");
}

}  // namespace
}  // namespace kestrivan
