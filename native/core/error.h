// Errors with a chain of causes, displayed outermost first and joined by ": ".
#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer context message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The outermost message only.
  const std::string& message() const noexcept { return chain_.front(); }
  // Outermost first, causes joined by ": ".
  std::string full() const {
    std::string out;
    for (const auto& part : chain_) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }
  const std::vector<std::string>& chain() const noexcept { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// An operating-system error as the rest of the system shows it: "<description> (os error <n>)".
inline Error os_error(int errnum) {
  return Error(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
}

}  // namespace kestrivan
