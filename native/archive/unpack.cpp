/*
 * Extracts an encrypted, zstd-compressed tar archive below a directory, using a libarchive loaded
 * at run time. unpack checks the magic. unpack_v1 then decrypts the whole body, extracts the tar
 * into a fresh staging directory inside the target, adds the caller's local files there and moves
 * everything into the target; the staging directory is removed on every return. All placement
 * works relative to open directory descriptors, and one Budget caps what the entries may write.
 * unpack_into_new_or_existing wraps unpack and takes away the directories it created when
 * unpacking fails.
 */
#include "archive/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/archiver.h"
#include "archive/byte_io.h"
#include "archive/encryption.h"
#include "core/private_library.h"

namespace kestrivan::archive {
namespace {

// Every libarchive function this file calls, listed once so KV_PRIVATE_LIBRARY can receive them.
#define KV_ARCHIVE_FUNCTIONS(X)                                                                          \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_filter_zstd) X(archive_read_support_format_tar) \
  X(archive_read_open_memory) X(archive_filter_code) X(archive_read_next_header) X(archive_read_data)             \
  X(archive_error_string) X(archive_entry_pathname) X(archive_entry_hardlink) X(archive_entry_symlink)          \
  X(archive_entry_filetype)

KV_PRIVATE_LIBRARY(LibArchive, KV_ARCHIVE_FUNCTIONS)

const Result<LibArchive>& load_libarchive() {
  // As a function-local static, the load is tried once, on first use, and every later call sees
  // that same success or error.
  static const Result<LibArchive> loaded = LibArchive::load(KESTRIVAN_ARCHIVE_SONAME);
  return loaded;
}

// Only after load_libarchive() succeeded.
const LibArchive& libarchive() { return *load_libarchive(); }

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  // The moved-from object is left at -1, so only one of the two closes the descriptor.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Swapping hands this object's previous descriptor to `other`, which closes it when it is
    // destroyed.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct FreeArchive {
  // Relies on the library being loaded; readers are only created after load_libarchive()
  // succeeded.
  void operator()(struct archive* a) const noexcept { libarchive().archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, FreeArchive>;

Error archive_error(struct archive* a) {
  const char* text = libarchive().archive_error_string(a);
  return Error(fmt::format("Failed to read the archive: {}", text != nullptr ? text : "unknown error"));
}

// The entry's path below the target: empty, "/" and "." components dropped; nullopt when a ".."
// component makes the entry unsafe to place.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  // "/a//./b/c" gives {a, b, c}, since a leading "/" is just an empty component; "a/../b" gives
  // nullopt; an empty name gives an empty vector.
  std::vector<std::string> parts;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Opens (creating if missing) the subdirectory `name` of `parent` without following a symbolic
// link, so nothing already in the target can redirect extraction elsewhere.
Result<UniqueFd> open_subdir(int parent, const std::string& name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // With O_NOFOLLOW, a symbolic link at `name` makes openat fail instead of being followed.
  int fd = ::openat(parent, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is tolerated in case something appeared between the open and the mkdirat; the second
    // openat then decides. The mode 0777 is narrowed by the umask.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_error(fmt::format("Failed to create directory {}", name), errno));
    }
    fd = ::openat(parent, name.c_str(), flags);
  }
  if (fd < 0) return std::unexpected(os_error(fmt::format("Failed to open directory {}", name), errno));
  return UniqueFd(fd);
}

// Opens the directory that holds the last component, creating the ones before it.
Result<UniqueFd> open_parent(int root, std::span<const std::string> dirs) {
  // Works on a duplicate, so the caller can close the returned descriptor without closing `root`;
  // with no dirs, that duplicate is the result.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return std::unexpected(os_error("Failed to open the target directory", errno));
  for (const std::string& d : dirs) {
    auto next = open_subdir(current.get(), d);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  return current;
}

// What the archive may still write; charged before anything reaches the disk.
struct Budget {
  std::uint64_t max;
  std::uint64_t used = 0;

  Result<void> charge(std::uint64_t bytes) {
    // Compares against the room left instead of adding, so used + bytes cannot overflow; with max
    // 1000 and used 600, charging 512 fails since only 400 remain.
    if (bytes > max - used) {
      return fail(fmt::format("the report is larger than the limit of {} bytes; refusing to write more", max));
    }
    used += bytes;
    return {};
  }
};

// Charged once per entry, matching the size of a tar header.
constexpr std::uint64_t kEntryCost = 512;

// Replaces whatever is at `leaf` (a link included) instead of writing through it.
Result<UniqueFd> create_afresh(int parent, const std::string& leaf, std::string_view path) {
  // Removing first means a link or file at `leaf` is replaced, never written through. With flags
  // 0, unlinkat does not remove a directory, so a directory there fails here.
  if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(fmt::format("Failed to replace {}", path), errno));
  }
  // O_EXCL with O_NOFOLLOW fails if anything was recreated at `leaf` after the unlink.
  UniqueFd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(os_error(fmt::format("Failed to create {}", path), errno));
  return out;
}

Result<void> extract_file(struct archive* a, int parent, const std::string& leaf, const std::string& path,
                          Budget& budget) {
  auto created = create_afresh(parent, leaf, path);
  if (!created) return std::unexpected(std::move(created.error()));
  const UniqueFd out = std::move(*created);
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    const la_ssize_t n = libarchive().archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(archive_error(a));
    if (n == 0) return {};
    // Each piece is charged before it is written, so a file crossing the limit stops with an error
    // and no more of it reaches the disk.
    if (auto r = budget.charge(static_cast<std::uint64_t>(n)); !r) return r;
    if (auto r = write_all(out.get(), ByteView(buffer).first(static_cast<std::size_t>(n))); !r) {
      return std::unexpected(std::move(r.error()).context(fmt::format("Failed to write {}", path)));
    }
  }
}

Result<void> extract_entry(struct archive* a, struct archive_entry* entry, int root, Budget& budget) {
  const char* raw_name = libarchive().archive_entry_pathname(entry);
  if (raw_name == nullptr) return fail("Failed to read the archive: entry without a name");
  // Charged before any skip, so entries that are later dropped still count against the limit.
  if (auto r = budget.charge(kEntryCost); !r) return r;
  const auto parts = safe_components(raw_name);
  // Entries with a ".." component or with no components at all are skipped, not reported as
  // errors.
  if (!parts || parts->empty()) return {};
  // Only plain files and directories are ever produced; links could point out of the target.
  if (libarchive().archive_entry_hardlink(entry) != nullptr || libarchive().archive_entry_symlink(entry) != nullptr) return {};
  const auto type = libarchive().archive_entry_filetype(entry);
  if (type != AE_IFDIR && type != AE_IFREG) return {};
  // A directory entry "a/b/" opens or creates a and a/b; a file "a/b/c.txt" creates a and a/b and
  // leaves c.txt to extract_file.
  const std::size_t dirs = type == AE_IFDIR ? parts->size() : parts->size() - 1;
  auto parent = open_parent(root, std::span(*parts).first(dirs));
  if (!parent) return std::unexpected(std::move(parent.error()).context(fmt::format("Failed to extract {}", raw_name)));
  if (type == AE_IFDIR) return {};
  return extract_file(a, parent->get(), parts->back(), raw_name, budget);
}

Result<void> extract_compressed_tar(ByteView compressed, int root, Budget& budget) {
  if (const auto& loaded = load_libarchive(); !loaded) return std::unexpected(loaded.error());
  ArchiveReader a(libarchive().archive_read_new());
  if (!a) return fail("Failed to create the archive reader");
  // Anything but in-process zstd would mean running an external program.
  if (libarchive().archive_read_support_filter_zstd(a.get()) != ARCHIVE_OK || libarchive().archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(a.get()));
  }
  if (libarchive().archive_read_open_memory(a.get(), compressed.data(), compressed.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(a.get()));
  }
  // Filter 0 is the outermost one; requiring zstd there rejects a plain tar that the tar format
  // support alone would accept.
  if (libarchive().archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_ZSTD) {
    return fail("Failed to read the archive: the content is not zstd-compressed");
  }

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = libarchive().archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    // Results at or above ARCHIVE_WARN, ARCHIVE_OK included, go on to extraction; lower ones stop
    // with the reader's error text.
    if (rc < ARCHIVE_WARN) return std::unexpected(archive_error(a.get()));
    if (auto r = extract_entry(a.get(), entry, root, budget); !r) return r;
  }
}

// Runs after the archive's entries, so a local file replaces an entry of the same path. Unlike an
// entry, an unsafe path here is an error, and these bytes are not charged to any Budget.
Result<void> place_local_files(std::span<const LocalFile> files, int root) {
  for (const LocalFile& file : files) {
    const auto parts = safe_components(file.path);
    if (!parts || parts->empty()) return fail(fmt::format("Failed to write {}: not a path inside the report", file.path));
    auto parent = open_parent(root, std::span(*parts).first(parts->size() - 1));
    if (!parent) return std::unexpected(std::move(parent.error()).context(fmt::format("Failed to write {}", file.path)));
    auto out = create_afresh(parent->get(), parts->back(), file.path);
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto r = write_all(out->get(), as_bytes(file.bytes));
        !r) {
      return std::unexpected(std::move(r.error()).context(fmt::format("Failed to write {}", file.path)));
    }
  }
  return {};
}

struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Moves every file of the staging tree to the same place below the target, merging directories;
// a top-level "index.html" goes last, so a page is there only when everything it shows is.
Result<void> move_into_place(int staging, int target, bool top) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and `staging` stays open for fstatat and renameat.
  int listing_fd = ::fcntl(staging, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(os_error("Failed to read the staging directory", errno));
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(listing_fd));
  if (!listing) {
    ::close(listing_fd);
    return std::unexpected(os_error("Failed to read the staging directory", errno));
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  while (struct dirent* e = ::readdir(listing.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW, a link is listed as a non-directory and is renamed, not descended
    // into.
    if (::fstatat(staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(os_error(fmt::format("Failed to read {}", name), errno));
    }
    entries.emplace_back(std::move(name), S_ISDIR(st.st_mode));
  }
  // Sorting by name gives a fixed order; at the top level, the stable partition moves "index.html"
  // behind everything else and keeps the rest sorted.
  std::sort(entries.begin(), entries.end());
  if (top) {
    std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return e.first != "index.html"; });
  }
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      auto from = open_subdir(staging, name);
      if (!from) return std::unexpected(std::move(from.error()));
      auto to = open_subdir(target, name);
      if (!to) return std::unexpected(std::move(to.error()));
      if (auto r = move_into_place(from->get(), to->get(), false); !r) return r;
    } else if (::renameat(staging, name.c_str(), target, name.c_str()) != 0) {
      return std::unexpected(os_error(fmt::format("Failed to move {} into place", name), errno));
    }
  }
  return {};
}

}  // namespace

Result<void> unpack(std::string_view key_text, int fd, const std::filesystem::path& dir, UnpackLimits limits,
                    std::span<const LocalFile> local_files) {
  std::array<std::uint8_t, kMagicV1.size()> magic;
  auto got = read_up_to(fd, magic);
  if (!got) return std::unexpected(std::move(got.error()));
  // A file shorter than the magic fails here, before any decryption.
  if (*got != magic.size()) return fail("Failed to read the archive header: unexpected end of file");
  if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != kMagicV1) {
    return fail("Unrecognizable archive; perhaps it was corrupted somehow?");
  }
  return unpack_v1(key_text, fd, dir, limits, local_files);
}

Result<void> unpack_v1(std::string_view key_text, int fd, const std::filesystem::path& dir, UnpackLimits limits,
                       std::span<const LocalFile> local_files) {
  // The whole body is decrypted and authenticated before anything is created, so a wrong key or an
  // altered archive leaves the disk untouched.
  auto compressed = decrypt_v1(key_text, fd);
  if (!compressed) return std::unexpected(std::move(compressed.error()));

  UniqueFd target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (target.get() < 0) return std::unexpected(os_error(fmt::format("Failed to open {}", dir.string()), errno));
  // Placed inside `dir` so the final renames stay within that directory; mkdtemp fills in the X's
  // in place.
  std::string staging_path = (dir / ".kestrivan-unpack-XXXXXX").string();
  if (::mkdtemp(staging_path.data()) == nullptr) {
    return std::unexpected(os_error(fmt::format("Failed to create a directory in {}", dir.string()), errno));
  }
  // Runs on every return below, success included; after a successful move, only emptied
  // directories remain to remove.
  struct RemoveStaging {
    std::string path;
    ~RemoveStaging() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_staging{staging_path};
  UniqueFd staging(::open(staging_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (staging.get() < 0) return std::unexpected(os_error(fmt::format("Failed to open {}", staging_path), errno));

  // Archive entries and their data all draw on this single budget.
  Budget budget{limits.max_bytes};
  if (auto r = extract_compressed_tar(*compressed, staging.get(), budget); !r) return r;
  if (auto r = place_local_files(local_files, staging.get()); !r) return r;
  return move_into_place(staging.get(), target.get(), true);
}

Result<void> unpack_into_new_or_existing(std::string_view key_text, int fd, const std::filesystem::path& dir,
                                         UnpackLimits limits, std::span<const LocalFile> local_files) {
  namespace fs = std::filesystem;
  // The directories this call creates, outermost first, to take away again on failure.
  std::vector<fs::path> created;
  std::error_code ec;
  // Walks up from `dir` while nothing exists there, inserting each path at the front; for /a/b/c
  // with only /a present this gives {/a/b, /a/b/c}. symlink_status counts a dangling link as
  // existing.
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    created.insert(created.begin(), p);
    // The root is its own parent, so this ends the walk there.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(os_error(fmt::format("Failed to create the directory {}", dir.string()), ec.value()));
  }
  auto unpacked = unpack(key_text, fd, dir, limits, local_files);
  if (!unpacked) {
    // Removes innermost first with rmdir, which removes only empty directories; the first failure
    // stops the loop and leaves that directory and its parents.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      if (::rmdir(it->c_str()) != 0) break;
    }
  }
  return unpacked;
}

}  // namespace kestrivan::archive
