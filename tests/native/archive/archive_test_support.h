// Scratch directories and files for the archive tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrivan::archive::testing {

// Gives each archive test its own temporary directory, removed with all its contents when the
// ScratchDir goes out of scope, and a file descriptor that closes itself. Whole-file read and
// write helpers sit alongside. tree snapshots a directory's regular files as relative path to
// contents, so a test compares an extracted report with one map.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-archive-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so pattern then holds the created path; on
    // failure it throws rather than keep a path that does not exist.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

class Fd {
 public:
  // By default the file is created or truncated, with owner-only permissions when new; a failed
  // open throws, so no Fd holds a negative descriptor.
  explicit Fd(const std::filesystem::path& p, int flags = O_RDWR | O_CREAT | O_TRUNC) : fd_(::open(p.c_str(), flags, 0600)) {
    if (fd_ < 0) throw std::runtime_error("open failed: " + p.string());
  }
  // Copying is deleted so the descriptor is closed only once.
  Fd(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file below `root` (links not followed), as relative path -> contents.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // symlink_status leaves out links, even links to regular files; the iterator does not descend
    // through linked directories by default.
    if (e.symlink_status().type() == std::filesystem::file_type::regular) {
      out[std::filesystem::relative(e.path(), root).string()] = read_file(e.path());
    }
  }
  return out;
}

// The combined key of bytes 0..38, whose text form was computed independently.
inline constexpr const char* kFixedKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";

}  // namespace kestrivan::archive::testing
