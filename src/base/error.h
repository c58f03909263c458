#pragma once
// Failures are values: an Error carries a message and optional causes. Two
// errors are the "same" error (is()) only when one was copied from the other,
// so sentinel errors are declared once and compared by identity.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class Error {
public:
  explicit Error(std::string message);
  Error(std::string message, std::vector<Error> causes);

  const std::string& message() const { return impl_->message; }
  const std::string& str() const { return impl_->message; }
  const std::vector<Error>& causes() const { return impl_->causes; }

  // True when this error or anything in its cause chain is `target`.
  bool is(const Error& target) const;
  bool sameAs(const Error& other) const { return impl_ == other.impl_; }

private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
  };
  std::shared_ptr<const Impl> impl_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace velmora
