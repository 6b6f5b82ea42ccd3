/*
 * Tests building tar headers and writing tar streams. make_tar_header fills name, size, mtime,
 * magic and checksum into a 512-byte block, and seal_tar_header recomputes the checksum.
 * write_tar_entry and write_tar_end emit padded entries and the closing zero blocks. The last test
 * writes a real archive and reads it back with the system tar binary through popen.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/tar_writer.h"
#include "archive_test_support.h"

namespace kestrivan::archive {
namespace {

// Copies a raw field with its NULs included, so expectations compare exact bytes.
std::string field(const TarHeader& h, std::size_t offset, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(h.data()) + offset, len);
}

TEST(TarHeader, KnownEntryHasHandCheckedBytes) {
  auto h = make_tar_header("performance/thread-1.svg", 1234, 1'700'000'000);
  ASSERT_TRUE(h.has_value()) << h.error().full();

  // Every byte not set below must be zero, including mode, owner and the type flag, whose NUL tar
  // reads as a regular file.
  TarHeader expected{};
  const std::string name = "performance/thread-1.svg";
  std::copy(name.begin(), name.end(), expected.begin());
  auto put = [&](std::size_t offset, std::string_view text) { std::copy(text.begin(), text.end(), expected.begin() + offset); };
  put(124, std::string_view("00000002322\0", 12));  // 1234 in octal
  put(136, std::string_view("14524770400\0", 12));  // 1700000000 in octal
  // The checksum field is six octal digits, a NUL and a space.
  put(148, std::string_view("010317\0 ", 8));       // sum of all bytes with the field as spaces: 4303
  put(257, std::string_view("ustar  \0", 8));
  EXPECT_EQ(*h, expected);
}

TEST(TarHeader, NumericFieldEdges) {
  struct Case {
    std::uint64_t size;
    std::int64_t mtime;
    std::string size_field, mtime_field;
  };
  using namespace std::string_literals;
  // (1<<33) - 1 = 8589934591 is the largest value eleven octal digits hold. 1<<33 = 2 x 256^4, so
  // in base-256 the first byte is the 0x80 marker and 0x02 sits four bytes from the end.
  const Case cases[] = {
      {0, -5, "00000000000\0"s, "00000000000\0"s},  // negative time becomes 0
      {(1ull << 33) - 1, 0, "77777777777\0"s, "00000000000\0"s},
      // Past eleven octal digits the size switches to base-256.
      {1ull << 33, 0, "\x80\0\0\0\0\0\0\x02\0\0\0\0"s, "00000000000\0"s},
  };
  for (const auto& c : cases) {
    auto h = make_tar_header("f", c.size, c.mtime);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(field(*h, 124, 12), c.size_field) << c.size;
    EXPECT_EQ(field(*h, 136, 12), c.mtime_field) << c.mtime;
    // Whatever the fields, the checksum must match the header.
    TarHeader resealed = *h;
    // Resealing a finished header must change nothing, which shows make_tar_header already sealed
    // it.
    seal_tar_header(resealed);
    EXPECT_EQ(resealed, *h);
  }
}

TEST(TarHeader, RejectsNamesThatDoNotFit) {
  // A 100-byte name fills the whole name field, leaving no room for a terminating NUL.
  EXPECT_TRUE(make_tar_header(std::string(100, 'a'), 1, 0).has_value());
  // Rejected names: one byte over the field, an empty name, and a name with an embedded NUL.
  const std::string bad[] = {std::string(101, 'a'), "", std::string("a\0b", 3)};
  for (const auto& name : bad) EXPECT_FALSE(make_tar_header(name, 1, 0).has_value()) << name.size();
}

TEST(TarWriter, PadsEntriesAndEndsWithTwoZeroBlocks) {
  VectorSink out;
  ASSERT_TRUE(write_tar_entry(out, "a", as_bytes(std::string(513, 'x')), 0).has_value());
  ASSERT_TRUE(write_tar_entry(out, "b", as_bytes(std::string(512, 'y')), 0).has_value());
  ASSERT_TRUE(write_tar_end(out).has_value());
  // Entry a takes a header plus 2 data blocks for 513 bytes, entry b a header plus 1 block for
  // exactly 512 bytes, and then come 2 zero end blocks.
  ASSERT_EQ(out.bytes.size(), 512u * (1 + 2 + 1 + 1 + 2));
  // Offset 1024 is the start of a's second data block, which holds its 513th byte.
  EXPECT_EQ(out.bytes[512 + 512], 'x');
  EXPECT_EQ(out.bytes[512 + 513], 0);  // padding
  // Block 3 is b's header, which begins with its name.
  EXPECT_EQ(out.bytes[3 * 512], 'b');
  for (std::size_t i = 5 * 512; i < out.bytes.size(); ++i) ASSERT_EQ(out.bytes[i], 0) << i;
}

// Runs a shell command and returns its output; a nonzero pclose status is appended, so a failing
// tar shows up in the mismatch.
std::string run(const std::string& command) {
  std::string output;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) output += "\n[exit status " + std::to_string(status) + "]";
  return output;
}

TEST(TarWriter, StreamIsReadByTheSystemTar) {
  testing::ScratchDir dir;
  std::string binary(1500, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  // The entries cover text, binary bytes, an empty file, a size of exactly one block, and a
  // 100-character name that fills the field.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<html>\n</html>\n"},
      {"performance/thread-1.svg", binary},
      {"empty.prof", ""},
      {"block.txt", std::string(512, 'z')},
      {std::string(96, 'n') + ".txt", "a full-width name"},
  };
  VectorSink out;
  for (const auto& [name, data] : files) ASSERT_TRUE(write_tar_entry(out, name, as_bytes(data), 1'700'000'000).has_value());
  ASSERT_TRUE(write_tar_end(out).has_value());
  const auto tar_path = dir / "report.tar";
  testing::write_file(tar_path, out.bytes);

  // Names, in order, with no complaint from tar on stderr.
  std::string expected_list;
  for (const auto& f : files) expected_list += f.first + "\n";
  // Each command merges stderr into the captured text, so any tar warning breaks the equality.
  EXPECT_EQ(run("tar -tf '" + tar_path.string() + "' 2>&1"), expected_list);
  // Sizes and times as tar understands them; the type is a regular file.
  const std::string verbose = run("TZ=UTC tar -tvf '" + tar_path.string() + "' 2>&1");
  // TZ=UTC makes the time printed for 1700000000 independent of the host's zone.
  EXPECT_NE(verbose.find("1500 2023-11-14 22:13 performance/thread-1.svg"), std::string::npos) << verbose;
  // The first character of the verbose listing is the type of the first entry.
  EXPECT_EQ(verbose.substr(0, 1), "-") << verbose;
  for (const auto& [name, data] : files) {
    // -O writes the extracted file to stdout, so the content comparison is byte-exact.
    EXPECT_EQ(run("tar -xOf '" + tar_path.string() + "' '" + name + "' 2>&1"), data) << name;
  }
}

}  // namespace
}  // namespace kestrivan::archive
