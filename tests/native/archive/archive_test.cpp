#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/archiver.h"
#include "archive/encryption.h"
#include "archive/tar_writer.h"
#include "archive/unpack.h"
#include "archive_test_support.h"

namespace kestrivan::archive {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::Fd;
using testing::ScratchDir;

Bytes zstd_decompress(const Bytes& in) {
  Bytes out;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::size_t rc = 1;
  while (src.pos < src.size && rc != 0) {
    const std::size_t used = out.size();
    out.resize(used + ZSTD_DStreamOutSize());
    ZSTD_outBuffer dst{out.data() + used, ZSTD_DStreamOutSize(), 0};
    rc = ZSTD_decompressStream(d, &dst, &src);
    out.resize(used + dst.pos);
    if (ZSTD_isError(rc)) break;
  }
  ZSTD_freeDCtx(d);
  EXPECT_EQ(rc, 0u) << "incomplete or corrupt zstd frame";
  return out;
}

// A report with text, binary, empty and multi-chunk files, some in a subdirectory.
std::map<std::string, std::string> sample_report() {
  std::mt19937 rng(7);
  std::string noise(150'000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string svg;
  for (int i = 0; i < 20'000; ++i) svg += "<rect x=\"" + std::to_string(i) + "\" width=\"3\"/>\n";
  return {{"peak-memory.svg", svg},
          {"peak-memory.prof", ""},
          {"performance/thread-1.svg", noise},
          {"performance/nativethreads-1.json", std::string("{\"a\":\0}", 7)},
          {"index.html", "<!DOCTYPE html>\n<p>&amp;</p>\n"}};
}

TEST(Archive, RoundTripsAReportThroughWriteAndUnpack) {
  ScratchDir dir;
  const std::string key = generate_combo_key();
  const auto files = sample_report();
  const auto before = std::chrono::system_clock::now();
  {
    Fd out(dir / "report.vek");
    ASSERT_EQ(::write(out.get(), "prefix", 6), 6);  // the archive goes at the current position
    auto archiver = ArchiverV1::create(out.get(), key);
    ASSERT_TRUE(archiver.has_value()) << archiver.error().full();
    for (const auto& [name, data] : files) {
      auto r = archiver->add_file(name, data);
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().full();
    }
    // A name that does not fit fails without leaving a partial entry behind.
    EXPECT_FALSE(archiver->add_file(std::string(101, 'x'), "lost").has_value());
    auto finished = std::move(*archiver).finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().full();
  }
  const auto after = std::chrono::system_clock::now();
  const std::string raw = testing::read_file(dir / "report.vek");
  ASSERT_EQ(raw.substr(0, 10), "prefixVEK1");
  // Several hundred chunks: the stream really is chunked and every chunk is checked.
  EXPECT_GT(raw.size() - 10, 100 * CHUNK_SIZE);

  // The plaintext is one zstd frame holding the tar stream, entries in order of addition.
  Fd in(dir / "report.vek", O_RDONLY);
  ASSERT_EQ(::lseek(in.get(), 10, SEEK_SET), 10);
  auto compressed = decrypt_v1(key, in.get());
  ASSERT_TRUE(compressed.has_value()) << compressed.error().full();
  const Bytes tar = zstd_decompress(*compressed);
  std::size_t offset = 0;
  for (const auto& [name, data] : files) {
    ASSERT_LE(offset + 512, tar.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&tar[offset])), name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&tar[offset + 100]), 8), std::string(8, '\0')) << "mode";
    const long mtime = std::stol(std::string(reinterpret_cast<const char*>(&tar[offset + 136]), 11), nullptr, 8);
    EXPECT_GE(mtime, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
    EXPECT_LE(mtime, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&tar[offset + 512]), data.size()), data) << name;
    offset += 512 + (data.size() + 511) / 512 * 512;
  }
  ASSERT_EQ(tar.size(), offset + 1024);
  EXPECT_EQ(Bytes(tar.begin() + static_cast<long>(offset), tar.end()), Bytes(1024, 0));

  ASSERT_EQ(::lseek(in.get(), 6, SEEK_SET), 6);
  fs::create_directory(dir / "out");
  auto unpacked = unpack(key, in.get(), dir / "out");
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().full();
  EXPECT_EQ(testing::tree(dir / "out"), files);

  // Extracted files get the permissions of a fresh file, not the archive's zero mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "out" / "index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

TEST(Archive, FinishWithABadKeyWritesNothing) {
  ScratchDir dir;
  Fd out(dir / "a");
  auto archiver = ArchiverV1::create(out.get(), "c2hvcnQ");
  ASSERT_TRUE(archiver.has_value());
  ASSERT_TRUE(archiver->add_file("index.html", "x").has_value());
  auto r = std::move(*archiver).finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "Key is too short");
  EXPECT_EQ(fs::file_size(dir / "a"), 0u);
}

TEST(Compression, WorkersOnlyWhenEachGetsAJobOfAtLeastTheMinimum) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    std::size_t size;
    int cpus;
    int workers;
  };
  for (const Case& c : {Case{0, 8, 0}, Case{8 * MiB - 1, 8, 0}, Case{8 * MiB, 8, 2}, Case{8 * MiB, 1, 0},
                        Case{13 * MiB, 8, 3}, Case{200 * MiB, 2, 2}, Case{200 * MiB, 64, 4}, Case{200 * MiB, 0, 0}}) {
    EXPECT_EQ(ZstdBufferSink::workers_for(c.size, 4 * MiB, c.cpus), c.workers) << c.size << " bytes, " << c.cpus;
  }
  EXPECT_EQ(ZstdBufferSink::workers_for(200 * MiB, 0, 8), 0);

  // Two workers: the first job takes the larger share, so that the second (its share plus the
  // overlap it reads first) is no longer.
  EXPECT_EQ(ZstdBufferSink::job_size_for(22 * MiB, 4 * MiB, 2), 13 * MiB);
  // Whatever the split, every worker gets exactly one job and none does more than the first plus
  // the overlap.
  for (std::size_t size : {8 * MiB, 9 * MiB + 1, 13 * MiB, 22 * MiB, 100 * MiB + 7, 400 * MiB}) {
    const int workers = ZstdBufferSink::workers_for(size, 4 * MiB, 4);
    ASSERT_GE(workers, 2) << size;
    const std::size_t job = ZstdBufferSink::job_size_for(size, 4 * MiB, workers);
    EXPECT_GE(job, 4 * MiB) << size;
    const std::size_t jobs = (size + job - 1) / job;
    EXPECT_EQ(jobs, static_cast<std::size_t>(workers)) << size;
    EXPECT_LE(size - (jobs - 1) * job, job) << size;  // the last job's own share
  }
}

TEST(Compression, LevelFallsWithSizeAndNeverExceedsTheStrongest) {
  constexpr std::size_t KiB = 1024, MiB = KiB * KiB;
  EXPECT_EQ(ZstdBufferSink::level_for(0, kCompressionLevel), kCompressionLevel);
  EXPECT_EQ(ZstdBufferSink::level_for(256 * KiB, kCompressionLevel), kCompressionLevel);
  EXPECT_LT(ZstdBufferSink::level_for(256 * KiB + 1, kCompressionLevel), 16);  // below the slow strategies
  int previous = kCompressionLevel;
  for (std::size_t size : {KiB, MiB, 3 * MiB, 8 * MiB, 16 * MiB, 40 * MiB, 400 * MiB}) {
    const int level = ZstdBufferSink::level_for(size, kCompressionLevel);
    EXPECT_LE(level, previous) << size;
    EXPECT_GE(level, 1) << size;
    EXPECT_EQ(ZstdBufferSink::level_for(size, 2), std::min(level, 2)) << size;
    previous = level;
  }
}

// Large enough to be split among worker threads when the machine has two processors, and (the
// second) to be compressed while it is written: still one frame that gives back every byte, with
// matches across the job boundaries.
TEST(Compression, ALargeInputIsOneFrameWithEveryByte) {
  std::mt19937 rng(11);
  std::string block(64 * 1024, '\0');
  for (char& c : block) c = static_cast<char>('a' + rng() % 16);
  for (const std::size_t size : {std::size_t{9} << 20, ZstdBufferSink::kStreamFrom + (std::size_t{5} << 20)}) {
    std::string input;
    for (int i = 0; input.size() < size; ++i) input += block + std::to_string(i);
    auto sink = ZstdBufferSink::create(kCompressionLevel, 1000);
    ASSERT_TRUE(sink.has_value());
    for (std::size_t at = 0; at < input.size(); at += 1 << 20) {
      ASSERT_TRUE(sink->write(as_bytes(std::string_view(input).substr(at, 1 << 20))).has_value());
    }
    auto compressed = std::move(*sink).finish();
    ASSERT_TRUE(compressed.has_value()) << compressed.error().full();
    EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed->data(), compressed->size()), compressed->size()) << size;
    EXPECT_LT(compressed->size(), 200'000u) << size;  // the repeated block is found again in every job
    const Bytes back = zstd_decompress(*compressed);
    EXPECT_TRUE(back == Bytes(input.begin(), input.end())) << size;
  }
}

// Tar entries crafted by hand, for archives our writer would never produce.
struct RawEntry {
  std::string name;
  std::string data;
  char type = '0';
  std::string link;
  std::string mode;  // left zero when empty
};

Bytes raw_tar(const std::vector<RawEntry>& entries) {
  VectorSink out;
  for (const auto& e : entries) {
    auto h = make_tar_header(e.name, e.data.size(), 0);
    EXPECT_TRUE(h.has_value()) << e.name;
    (*h)[156] = static_cast<std::uint8_t>(e.type);
    std::copy(e.link.begin(), e.link.end(), h->begin() + 157);
    std::copy(e.mode.begin(), e.mode.end(), h->begin() + 100);
    seal_tar_header(*h);
    (void)out.write(*h);
    (void)out.write(as_bytes(e.data));
    (void)out.write(Bytes((512 - e.data.size() % 512) % 512, 0));
  }
  (void)write_tar_end(out);
  return out.bytes;
}

Bytes zstd_compress(const Bytes& plain) {
  Bytes out(ZSTD_compressBound(plain.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

// "VEK1" and the encrypted stream of `plaintext`, written to `path`.
void write_archive(const fs::path& path, const std::string& key, const Bytes& plaintext) {
  VectorSink out;
  (void)out.write(as_bytes(kMagicV1));
  ASSERT_TRUE(encrypt_v1(key, plaintext, out).has_value());
  testing::write_file(path, out.bytes);
}

Result<void> unpack_file(const std::string& key, const fs::path& archive, const fs::path& target) {
  Fd in(archive, O_RDONLY);
  return unpack(key, in.get(), target);
}

TEST(Unpack, HostileEntriesNeverLeaveTheTarget) {
  ScratchDir dir;
  const fs::path target = dir / "target", outside = dir / "outside";
  fs::create_directory(target);
  fs::create_directory(outside);
  const std::string absolute = "/kv-archive-abs-" + std::to_string(::getpid());
  const std::vector<RawEntry> entries = {
      {"../escape.txt", "x"},
      {"sub/../../escape2.txt", "x"},
      {absolute + "/abs.txt", "made relative"},
      {"./dot/./file.txt", "dot"},
      {"link", "", '2', outside.string()},
      {"link/through.txt", "not through the link"},
      {"hard", "", '1', (outside / "victim").string()},
      // Some writers put the file-type bits into the mode; a link must still not pass as a file.
      {"hard2", "", '1', (outside / "victim").string(), "0100644"},
      {"fifo", "", '6'},
      {"device", "", '3'},
      {"emptydir/", "", '5'},
      {"ok.txt", "ok"},
  };
  const std::string key = generate_combo_key();
  write_archive(dir / "a.vek", key, zstd_compress(raw_tar(entries)));
  auto r = unpack_file(key, dir / "a.vek", target);
  ASSERT_TRUE(r.has_value()) << r.error().full();

  const std::map<std::string, std::string> expected = {{absolute.substr(1) + "/abs.txt", "made relative"},
                                                       {"dot/file.txt", "dot"},
                                                       {"link/through.txt", "not through the link"},
                                                       {"ok.txt", "ok"}};
  EXPECT_EQ(testing::tree(target), expected);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "emptydir")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "link")));
  for (const char* absent : {"hard", "hard2", "fifo", "device"}) EXPECT_FALSE(fs::exists(fs::symlink_status(target / absent))) << absent;
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "escape2.txt"));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(Unpack, LinksAlreadyInTheTargetAreNotFollowed) {
  ScratchDir dir;
  const fs::path target = dir / "target", outside = dir / "outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  testing::write_file(outside / "victim.txt", Bytes{'k', 'e', 'e', 'p'});
  fs::create_symlink(outside / "victim.txt", target / "file-link");
  fs::create_directory_symlink(outside, target / "dir-link");

  const std::string key = generate_combo_key();
  write_archive(dir / "a.vek", key,
                zstd_compress(raw_tar({{"file-link", "replaced"}, {"dir-link/planted.txt", "planted"}})));
  auto r = unpack_file(key, dir / "a.vek", target);
  // The directory link blocks its entry from moving into place.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "Failed to open directory dir-link: Not a directory");
  EXPECT_EQ(testing::read_file(outside / "victim.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 2);  // no staging left

  // A file entry replaces a link to a file instead of writing through it.
  write_archive(dir / "b.vek", key, zstd_compress(raw_tar({{"file-link", "replaced"}})));
  ASSERT_TRUE(unpack_file(key, dir / "b.vek", target).has_value());
  EXPECT_EQ(testing::read_file(target / "file-link"), "replaced");
  EXPECT_FALSE(fs::is_symlink(target / "file-link"));
  EXPECT_EQ(testing::read_file(outside / "victim.txt"), "keep");
}

// What only the local copy gets lands with the archive's files, replacing one of the same name;
// a path that would leave the directory fails the whole unpack.
TEST(Unpack, LocalFilesJoinAndReplaceTheArchivesFiles) {
  ScratchDir dir;
  const std::string key = generate_combo_key();
  write_archive(dir / "a.vek", key, zstd_compress(raw_tar({{"index.html", "archived"}, {"data/a.svg", "<svg/>"}})));
  const fs::path target = dir / "target";
  fs::create_directory(target);
  const std::vector<LocalFile> local = {{"index.html", "local"}, {"assets/page.js", "run();"}};
  {
    Fd in(dir / "a.vek", O_RDONLY);
    auto r = unpack(key, in.get(), target, {}, local);
    ASSERT_TRUE(r.has_value()) << r.error().full();
  }
  EXPECT_EQ(testing::read_file(target / "index.html"), "local");
  EXPECT_EQ(testing::read_file(target / "assets" / "page.js"), "run();");
  EXPECT_EQ(testing::read_file(target / "data" / "a.svg"), "<svg/>");

  const fs::path other = dir / "other";
  fs::create_directory(other);
  const std::vector<LocalFile> escaping = {{"../escaped.js", "x"}};
  Fd in(dir / "a.vek", O_RDONLY);
  auto r = unpack(key, in.get(), other, {}, escaping);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "Failed to write ../escaped.js: not a path inside the report");
  EXPECT_FALSE(fs::exists(dir / "escaped.js"));
  EXPECT_TRUE(fs::is_empty(other));
}

// An archive that would write more than the limit stops there and leaves nothing behind, nor does
// any other failure; directories made for it go again.
TEST(Unpack, StopsAtTheLimitAndLeavesNothing) {
  ScratchDir dir;
  const std::string key = generate_combo_key();
  const std::string zeros(4 << 20, '\0');
  write_archive(dir / "bomb.vek", key, zstd_compress(raw_tar({{"small.txt", "s"}, {"big.bin", zeros}, {"index.html", "x"}})));
  const fs::path existing = dir / "existing";
  fs::create_directories(existing);
  testing::write_file(existing / "keep.txt", Bytes{'k'});

  auto unpack_limited = [&](const fs::path& target, std::uint64_t limit) {
    int fd = ::open((dir / "bomb.vek").c_str(), O_RDONLY | O_CLOEXEC);
    auto r = unpack_into_new_or_existing(key, fd, target, {limit});
    ::close(fd);
    return r;
  };
  auto stopped = unpack_limited(existing, 1 << 20);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().full(), "the report is larger than the limit of 1048576 bytes; refusing to write more");
  EXPECT_EQ(testing::tree(existing), (std::map<std::string, std::string>{{"keep.txt", "k"}}));

  auto fresh = unpack_limited(dir / "new" / "deeper", 1 << 20);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_FALSE(fs::exists(dir / "new"));

  // Headers count too: a limit below one entry's header admits nothing.
  EXPECT_FALSE(unpack_limited(dir / "tiny", 511).has_value());

  auto fits = unpack_limited(dir / "roomy", 8 << 20);
  ASSERT_TRUE(fits.has_value()) << fits.error().full();
  EXPECT_EQ(fs::file_size(dir / "roomy" / "big.bin"), zeros.size());
}

TEST(Unpack, FailuresAreReportedAndDamagedArchivesExtractNothing) {
  ScratchDir dir;
  const std::string key = generate_combo_key();
  std::mt19937 rng(3);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // Incompressible, so the stream has several chunks.
  const Bytes good_plain = zstd_compress(raw_tar({{"index.html", noise}, {"b.svg", "b"}}));
  VectorSink good;
  ASSERT_TRUE(encrypt_v1(key, good_plain, good).has_value());
  ASSERT_GT(good.bytes.size(), 2 * CHUNK_SIZE);
  auto with = [](std::string head, const Bytes& body) {
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  Bytes flipped = good.bytes;
  flipped[flipped.size() / 2] ^= 0x80;
  VectorSink not_zstd, not_tar;
  ASSERT_TRUE(encrypt_v1(key, raw_tar({{"a", "b"}}), not_zstd).has_value());
  ASSERT_TRUE(encrypt_v1(key, zstd_compress(Bytes(3000, 'q')), not_tar).has_value());
  Bytes cut_tar = raw_tar({{"index.html", std::string(5000, 'h')}});
  cut_tar.resize(2048);
  VectorSink truncated_tar;
  ASSERT_TRUE(encrypt_v1(key, zstd_compress(cut_tar), truncated_tar).has_value());

  struct Case {
    const char* what;
    Bytes file;
    std::string key;
    std::string error;  // exact text, or empty for "some error"
  };
  const Case cases[] = {
      {"other magic", with("VEK2", good.bytes), key, "Unrecognizable archive; perhaps it was corrupted somehow?"},
      {"shorter than the magic", with("VE", {}), key, "Failed to read the archive header: unexpected end of file"},
      {"damaged chunk", with("VEK1", flipped), key, "decryption failure"},
      {"truncated", with("VEK1", Bytes(good.bytes.begin(), good.bytes.end() - 1)), key, "decryption failure, last chunk"},
      {"magic only", with("VEK1", {}), key, "decryption failure, last chunk"},
      {"wrong key", with("VEK1", good.bytes), generate_combo_key(), "decryption failure"},
      {"uncompressed content", with("VEK1", not_zstd.bytes), key,
       "Failed to read the archive: the content is not zstd-compressed"},
      // The reader library's own texts.
      {"compressed non-tar content", with("VEK1", not_tar.bytes), key, ""},
      {"tar cut inside an entry", with("VEK1", truncated_tar.bytes), key, ""},
  };
  for (const auto& c : cases) {
    const fs::path target = dir / c.what;
    fs::create_directory(target);
    testing::write_file(dir / "a.vek", c.file);
    auto r = unpack_file(c.key, dir / "a.vek", target);
    ASSERT_FALSE(r.has_value()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().full(), c.error) << c.what;
      // Authentication and format checks come before any extraction.
      EXPECT_TRUE(fs::is_empty(target)) << c.what;
    } else {
      EXPECT_TRUE(r.error().full().starts_with("Failed to read the archive: ")) << c.what << ": " << r.error().full();
    }
  }

  // The intact archive, for contrast, unpacks; a missing target directory is an error.
  testing::write_file(dir / "a.vek", with("VEK1", good.bytes));
  EXPECT_FALSE(unpack_file(key, dir / "a.vek", dir / "fine").has_value());
  fs::create_directory(dir / "fine");
  auto ok = unpack_file(key, dir / "a.vek", dir / "fine");
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  EXPECT_EQ(testing::tree(dir / "fine").size(), 2u);
}

}  // namespace
}  // namespace kestrivan::archive

namespace kestrivan::archive {
namespace {

// Authenticated but malformed content (as from a key holder with a broken or hostile writer):
// random damage to names, types and sizes, with valid checksums so the reader looks deeper.
TEST(Unpack, MangledTarHeadersStayInsideTheTarget) {
  ScratchDir dir;
  const std::string key = generate_combo_key();
  const Bytes base = raw_tar({{"a/b/c.txt", std::string(700, 'c')}, {"d/", "", '5'}, {"e.svg", "e"}, {"f", std::string(40, 'f')}});
  const std::string alphabet = std::string("./ab\0" "05\x80\xff", 9);
  std::mt19937 rng(11);
  int extracted = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes tar = base;
    const std::size_t headers[] = {0, 1024 + 512, 2048, 2560};
    for (int m = 0; m < 4; ++m) {
      const std::size_t h = headers[rng() % 4];
      const std::size_t field_starts[] = {0, 100, 124, 156, 157};
      const std::size_t pos = h + field_starts[rng() % 5] + rng() % 12;
      tar[pos] = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
      TarHeader header;
      std::copy_n(tar.begin() + static_cast<long>(h), 512, header.begin());
      seal_tar_header(header);
      std::copy(header.begin(), header.end(), tar.begin() + static_cast<long>(h));
    }
    const fs::path target = dir / "t" / std::to_string(round);
    fs::create_directories(target);
    write_archive(dir / "a.vek", key, zstd_compress(tar));
    // Success or error are both fine; only where files land matters.
    ++(unpack_file(key, dir / "a.vek", target).has_value() ? extracted : refused);
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const std::string rel = fs::relative(e.path(), dir.path()).string();
      ASSERT_TRUE(rel == "a.vek" || rel == "t" || rel.starts_with("t/")) << "round " << round << ": " << rel;
      EXPECT_FALSE(e.is_symlink()) << rel;
    }
    fs::remove_all(target);
  }
  // The damage reached both the extraction and the error paths.
  EXPECT_GT(extracted, 30);
  EXPECT_GT(refused, 30);
}

}  // namespace
}  // namespace kestrivan::archive
