/*
 * Finds, reads and writes the service credentials. Both environment variables set together take
 * precedence; otherwise a TOML file with an api_token table is read from under XDG_CONFIG_HOME, or
 * from ~/.config. Storing writes a temporary file, renames it into place, then reads it back and
 * panics if the round trip differs. configured_credentials caches the first successful find in the
 * Configuration, under its mutex.
 */
#include "config/credentials.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>
#include <vector>

#include "core/env.h"
#include "core/log.h"
#include "core/panic.h"

namespace kestrivan {

namespace fs = std::filesystem;

namespace {

// A non-empty HOME wins. Otherwise the passwd entry is looked up with the reentrant getpwuid_r in
// a 16 KiB buffer; a failed lookup or an empty home field gives nullopt.
std::optional<fs::path> home_directory() {
  if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home);
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != 0)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// Reads to end of file in 4 KiB chunks and retries reads interrupted by signals. errno is saved
// before close, which may overwrite it.
Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return std::unexpected(os_error(saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Replaces the file atomically with one that only its owner can read: the secret never sits in
// a file with wider permissions, not even for a moment.
Result<void> write_private_file(const fs::path& path, const std::string& contents) {
  // The pid suffix keeps writers in different processes off each other's temporary file, e.g.
  // access_token.toml.tmp-1234.
  fs::path temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid());
  // The open mode only applies when the file is newly created, and umask can narrow it. The
  // following fchmod therefore sets exactly 0600, even on a temporary file left over with wider
  // permissions. O_NOFOLLOW refuses a symlink at the temporary name.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::fchmod(fd, 0600);
  size_t written = 0;
  // Loops over partial writes until every byte is written; any failure removes the temporary file.
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(os_error(saved));
    }
    written += static_cast<size_t>(n);
  }
  // fsync comes before rename, so the name never points at a file whose contents are not yet on
  // disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(saved));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(saved));
  }
  return {};
}

}  // namespace

Result<fs::path> get_api_token_filepath() {
  fs::path config_dir;
  // A relative XDG_CONFIG_HOME is ignored, and the home directory is used instead.
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    config_dir = *xdg;
  } else if (auto home = home_directory()) {
    config_dir = *home / ".config";
  } else {
    return fail("Failed to figure out location of config directory.");
  }
  return config_dir / "kestrivan" / "access_token.toml";
}

Result<Credentials> load_unvalidated_api_token(const char* key_variable, const char* secret_variable) {
  auto key = env_var(key_variable);
  // Both variables must be present, though either may be empty.
  if (!key) return fail("You didn't set the KESTRIVAN_ACCESS_KEY environment variable.");
  auto secret = env_var(secret_variable);
  if (!secret) return fail("You didn't set the KESTRIVAN_ACCESS_SECRET environment variable.");
  return Credentials{std::move(*key), std::move(*secret)};
}

Result<Credentials> load_unvalidated_api_token_from_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  toml::table document;
  // Parse failures become an error text with the parser's description and start line and column.
  try {
    document = toml::parse(*text, path.native());
  } catch (const toml::parse_error& e) {
    std::ostringstream message;
    message << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
    return fail(message.str());
  }
  // A missing key or a value of another type yields null here, and value<std::string> yields
  // nullopt for non-strings, so each absence gets its own message.
  const toml::table* table = document["api_token"].as_table();
  if (table == nullptr) return fail("missing table `api_token`");
  std::string where = " (table at line " + std::to_string(table->source().begin.line) + ")";
  auto key = (*table)["access_key"].value<std::string>();
  if (!key) return fail("missing string `access_key` in table `api_token`" + where);
  auto secret = (*table)["access_secret"].value<std::string>();
  if (!secret) return fail("missing string `access_secret` in table `api_token`" + where);
  return Credentials{std::move(*key), std::move(*secret)};
}

Result<Credentials> load_api_token() {
  // The environment pair is used only when both variables are set; otherwise its error is dropped
  // and the file path or file error is returned.
  if (auto from_env = load_unvalidated_api_token("KESTRIVAN_ACCESS_KEY", "KESTRIVAN_ACCESS_SECRET")) return from_env;
  auto path = get_api_token_filepath();
  if (!path) return std::unexpected(std::move(path.error()));
  return load_unvalidated_api_token_from_file(*path);
}

Result<void> store_api_token_in_file(const fs::path& path, const std::string& access_key,
                                     const std::string& access_secret) {
  std::error_code ec;
  fs::path directory = path.parent_path();
  // If the existence check itself fails, existed is false, and create_directories reports the real
  // cause.
  bool existed = fs::exists(directory, ec);
  if (!existed) {
    fs::create_directories(directory, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  // The directory holding the secret is ours alone, also when an older one was left open.
  if (::chmod(directory.c_str(), 0700) != 0) return std::unexpected(os_error(errno));

  toml::table document{{"api_token", toml::table{{"access_key", access_key}, {"access_secret", access_secret}}}};
  std::ostringstream pretty;
  pretty << document << "\n";
  if (auto written = write_private_file(path, pretty.str()); !written) return written;

  // The file is parsed back with the same reader used for loading, so what was stored is known to
  // load.
  auto back = load_unvalidated_api_token_from_file(path);
  if (!back) return std::unexpected(std::move(back.error()));
  if (back->access_key != access_key || back->access_secret != access_secret) {
    // A mismatch panics rather than returning an error; the Python binding turns that panic into
    // RuntimeError.
    panic("The credentials read back from the file differ from those written.");
  }
  return {};
}

Result<std::optional<Credentials>> find_api_token() {
  if (auto from_env = load_unvalidated_api_token("KESTRIVAN_ACCESS_KEY", "KESTRIVAN_ACCESS_SECRET")) return from_env;
  auto path = get_api_token_filepath();
  if (!path) return std::nullopt;
  struct stat st;
  // Only a missing file counts as "none configured"; any other stat failure falls through to
  // loading, which reports it.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto loaded = load_unvalidated_api_token_from_file(*path);
  if (!loaded) return std::unexpected(std::move(loaded.error()).context("The credentials file " + path->string() + " cannot be used"));
  // The 077 mask tests the group and other bits, e.g. mode 0644 warns and shows 0644.
  if ((st.st_mode & 077) != 0) {
    KV_WARN("kestrivan::credentials",
            "The credentials file {} can be read by other users (mode {:04o}); make it private with: chmod 600 {}",
            path->string(), st.st_mode & 07777, path->string());
  }
  return loaded;
}

// The lock is held across the lookup, so simultaneous first calls read the file once. Only a found
// pair is cached; "none" and errors are looked up again on the next call.
Result<std::optional<Credentials>> configured_credentials(Configuration& configuration) {
  std::lock_guard lock(*configuration.credentials_mutex);
  if (*configuration.credentials) return **configuration.credentials;
  auto found = find_api_token();
  if (found && *found) *configuration.credentials = **found;
  return found;
}

}  // namespace kestrivan
